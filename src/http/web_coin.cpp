/*
 * Answers the coin, transaction-history and block routes of TCoinEndpoints. Each handler reads
 * query parameters or a parsed JSON body, makes one call on Core(), and sets the JSON answer on
 * Response. Single records go through TransactionInfoToJSON or BlockInfoToJSON and then
 * JSONToBytes. Lists go through ReplyList, which writes the list text one item at a time. Block
 * rows are written straight as text by AppendBlockInfoJSON, so it must keep the members and order
 * of BlockInfoToJSON for both forms of /blocks to give the same shape.
 */
#include "http/web_coin.h"

#include "common/app_date_utils.h"

namespace veltra {

namespace {

constexpr int32_t DEFAULT_SKIP = 0;

// A missing "rows" gives HTTP_DEFAULT_LIST_ROWS. No upper bound is applied here; DoRequest refuses
// more than HTTP_MAX_LIST_ROWS before any list handler runs.
int64_t Rows(const TRequest& Request) { return IntParam(Request, "rows", HTTP_DEFAULT_LIST_ROWS); }
// A missing "skip" starts the list at its first record. The value goes to the ledger calls
// unchecked, so a negative skip is passed on as given.
int64_t Skip(const TRequest& Request) { return IntParam(Request, "skip", DEFAULT_SKIP); }

// {"<Name>":[...]} written one item at a time by Write(Out, Item), as JSONToBytes writes the
// whole list: a long list never exists as a JSON tree beside its text. The text is given room
// for RowBytes per item at once (it grows beyond only for longer items), and each record's
// texts are freed once it is written.
template <typename TInfo, typename TWrite>
void ReplyList(std::string_view Name, std::vector<TInfo> List, size_t RowBytes, TWrite Write,
               TResponse& Response) {
  const std::string head = "{\"" + std::string(Name) + "\":[";
  static constexpr std::string_view Tail = "]}";
  TBytes out;
  // Reserves room for the head, every item and the tail. For example, "blocks" with 3 items at 400
  // bytes reserves 11 + 1200 + 2 = 1213 bytes. The commas between items are not counted, so they
  // use up the per-item room.
  out.reserve(head.size() + List.size() * RowBytes + Tail.size());
  out.assign(head.begin(), head.end());
  for (size_t i = 0; i < List.size(); ++i) {
    // A comma goes before every item but the first, so an empty list gives {"<Name>":[]}.
    if (i > 0) out.push_back(',');
    Write(out, List[i]);
    List[i] = TInfo{};
  }
  out.insert(out.end(), Tail.begin(), Tail.end());
  // Releases the vector's own storage as well as its emptied items, before the response takes the
  // text.
  List = {};
  Response.SetJsonContent(std::move(out));
}

// A row written through its JSON tree.
void AppendTransactionInfo(TBytes& Out, const TTransactionInfo& Info) {
  const std::string item =
      TransactionInfoToJSON(Info).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  const auto* text = reinterpret_cast<const uint8_t*>(item.data());  // a block copy, not a loop of chars
  Out.insert(Out.end(), text, text + item.size());
}

void AppendText(TBytes& Out, std::string_view Text) { Out.insert(Out.end(), Text.begin(), Text.end()); }

// Room for the JSON text of one listed block.
constexpr size_t BLOCK_TEXT_BYTES = 400;

}  // namespace

// The reward list appears under "transactions" only when Rewards is non-empty. A record without
// rewards has no such key at all, not an empty array.
TJSONReply TransactionInfoToJSON(const TTransactionInfo& Info) {
  TJSONReply obj = TJSONReply::object();
  obj["block"] = Info.Id;
  obj["hash"] = Info.Hash;
  obj["type"] = Info.TxType;
  obj["no"] = Info.No;
  // Dates are sent as Unix seconds, in the same way as in both block writers.
  obj["date"] = UnixTimestamp::ToSeconds(Info.DateTime);
  obj["address_from"] = Info.AddressFrom;
  obj["address_to"] = Info.AddressTo;
  obj["amount"] = Info.Amount;
  obj["fee"] = Info.Fee;
  if (!Info.Rewards.empty()) {
    TJSONReply list = TJSONReply::array();
    for (const auto& r : Info.Rewards) {
      TJSONReply item = TJSONReply::object();
      item["type"] = r.TypeName;
      item["address"] = r.Address;
      item["amount"] = r.Amount;
      list.push_back(std::move(item));
    }
    obj["transactions"] = std::move(list);
  }
  return obj;
}

// A change to any member here must be made in BlockInfoToJSON too. GetBlockInfo answers a hash
// lookup with that tree and a block list with this text.
void AppendBlockInfoJSON(TBytes& Out, const TBlockInfo& Info) {
  // The members of BlockInfoToJSON, in its order.
  AppendText(Out, "{\"id\":");
  AppendJSONNumber(Out, Info.Id);
  AppendText(Out, ",\"hash\":");
  AppendJSONString(Out, Info.Hash);
  AppendText(Out, ",\"prev_hash\":");
  AppendJSONString(Out, Info.PrevHash);
  AppendText(Out, ",\"nonce\":");
  AppendJSONNumber(Out, Info.Nonce);
  AppendText(Out, ",\"index_to\":");
  AppendJSONNumber(Out, Info.IndexTo);
  AppendText(Out, ",\"date\":");
  AppendJSONNumber(Out, UnixTimestamp::ToSeconds(Info.DateTime));
  AppendText(Out, ",\"miner\":");
  AppendJSONString(Out, Info.Address);
  AppendText(Out, ",\"reward\":");
  AppendJSONNumber(Out, Info.Reward);
  AppendText(Out, ",\"stake\":");
  AppendJSONNumber(Out, Info.StakeAmount);
  Out.push_back('}');
}

TJSONReply BlockInfoToJSON(const TBlockInfo& Info) {
  TJSONReply obj = TJSONReply::object();
  obj["id"] = Info.Id;
  obj["hash"] = Info.Hash;
  obj["prev_hash"] = Info.PrevHash;
  obj["nonce"] = Info.Nonce;
  obj["index_to"] = Info.IndexTo;
  obj["date"] = UnixTimestamp::ToSeconds(Info.DateTime);
  obj["miner"] = Info.Address;
  obj["reward"] = Info.Reward;
  obj["stake"] = Info.StakeAmount;
  return obj;
}

// A non-empty hash takes precedence and id is then ignored. Otherwise id is read as a number, so a
// request with neither passes empty text to StrToInt64.
void TCoinEndpoints::GetCoinTransferInfo(const TRequest& Request, TResponse& Response) {
  const std::string id = QueryParam(Request, "id");
  const std::string hash = QueryParam(Request, "hash");
  const TTransactionInfo info =
      !hash.empty() ? Core()->GetTransactionInfo(hash) : Core()->GetTransactionInfo(StrToInt64(id));
  Response.SetJsonContent(JSONToBytes(TransactionInfoToJSON(info)));
}

void TCoinEndpoints::DoCoinTransfer(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const TJSONObject& to = ReadValue(body, "to");
  std::string hash;
  // The list form builds one receiver per item, in order. An item that is not an object still adds
  // a receiver, with its default fields. Inside an object, a missing "address" or "amount" becomes
  // "" or 0 instead of failing.
  if (to.is_array()) {
    std::vector<TTransferTo> receivers;
    receivers.reserve(to.size());
    for (const auto& item : to) {
      TTransferTo r;
      if (item.is_object()) {
        r.Address = ReadText(item, "address", "");
        r.Amount = ReadUInt64(item, "amount", 0);
      }
      receivers.push_back(std::move(r));
    }
    // In the list form, "from" and "private_key" are read only after every receiver has been
    // built. A top-level "amount" is never read here.
    const std::string from = ReadText(body, "from");
    const std::string prKey = ReadText(body, "private_key");
    hash = Core()->DoTokenTransfers(from, receivers, prKey);
  } else {
    // In the single form, "to" is itself the receiving address as text, and "amount" is read from
    // the body.
    const std::string from = ReadText(body, "from");
    const std::string toText = TextOf(to, "to");
    const uint64_t amount = ReadUInt64(body, "amount");
    const std::string prKey = ReadText(body, "private_key");
    hash = Core()->DoTokenTransfer(from, toText, amount, prKey, 0);
  }
  Response.SetJsonContent(HashToJSON(hash));
}

void TCoinEndpoints::DoCoinStake(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const std::string address = ReadText(body, "address");
  const uint64_t amount = ReadUInt64(body, "amount");
  const std::string prKey = ReadText(body, "private_key");
  Response.SetJsonContent(HashToJSON(Core()->DoTokenStake(address, amount, prKey)));
}

void TCoinEndpoints::GetCoinStake(const TRequest& Request, TResponse& Response) {
  const std::string address = RequiredParam(Request, "address");
  TJSONReply obj = TJSONReply::object();
  // Answered under "staking_balance", separate from the "balance" that GetCoinBalance answers.
  obj["staking_balance"] = Core()->GetStakingBalance(address);
  Response.SetJsonContent(JSONToBytes(obj));
}

void TCoinEndpoints::DoCoinUnstake(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const std::string address = ReadText(body, "address");
  const uint64_t amount = ReadUInt64(body, "amount");
  const std::string prKey = ReadText(body, "private_key");
  Response.SetJsonContent(HashToJSON(Core()->DoTokenUnstake(address, amount, prKey)));
}

void TCoinEndpoints::DoMigrate(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const std::string from = ReadText(body, "from");
  const std::string to = ReadText(body, "to");
  const uint64_t amount = ReadUInt64(body, "amount");
  const std::string prKey = ReadText(body, "private_key");
  Response.SetJsonContent(HashToJSON(Core()->DoTokenMigrate(from, to, amount, prKey)));
}

void TCoinEndpoints::GetCoinBalance(const TRequest& Request, TResponse& Response) {
  const std::string address = RequiredParam(Request, "address");
  TJSONReply obj = TJSONReply::object();
  obj["balance"] = Core()->GetTokenBalance(address, 0);
  Response.SetJsonContent(JSONToBytes(obj));
}

void TCoinEndpoints::CreateSignedTx(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const std::string from = ReadText(body, "from");
  const std::string to = ReadText(body, "to");
  const uint64_t amount = ReadUInt64(body, "amount");
  const std::string prKey = ReadText(body, "private_key");
  // Answers the signed transaction text instead of a hash. That text is what DoCoinSignedTransfer
  // reads from "signed_tx" and sends with DoSendRawTransaction.
  Response.SetJsonContent(PairToJSON("signed_tx", Core()->DoSignedTransfer(from, to, amount, prKey)));
}

void TCoinEndpoints::DoCoinSignedTransfer(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const std::string signedTx = ReadText(body, "signed_tx");
  Response.SetJsonContent(HashToJSON(Core()->DoSendRawTransaction(signedTx)));
}

void TCoinEndpoints::GetCoinTransferHistory(const TRequest& Request, TResponse& Response) {
  const int64_t rows = Rows(Request);
  const int64_t skip = Skip(Request);
  // The skip and rows values go to the ledger in that order. Each row is written through its JSON
  // tree with HTTP_TRANSFER_TEXT_BYTES of room.
  ReplyList("transactions", Core()->GetLastTransactions(skip, rows), HTTP_TRANSFER_TEXT_BYTES,
            AppendTransactionInfo, Response);
}

void TCoinEndpoints::GetCoinTransferHistoryUser(const TRequest& Request, TResponse& Response) {
  const std::string address = QueryParam(Request, "address");
  const int64_t rows = Rows(Request);
  const int64_t skip = Skip(Request);
  // The address comes from QueryParam, and the list is built in the same way as the full history.
  ReplyList("transactions", Core()->GetUserLastTransactions(address, skip, rows, "VLT"),
            HTTP_TRANSFER_TEXT_BYTES, AppendTransactionInfo, Response);
}

void TCoinEndpoints::GetBlockInfo(const TRequest& Request, TResponse& Response) {
  const std::string hash = QueryParam(Request, "hash");
  // A hash gives one bare block object, not wrapped in "blocks". ListedRows counts 0 rows for this
  // form, so no row limit or bulk routing applies to it.
  if (!hash.empty()) {
    Response.SetJsonContent(JSONToBytes(BlockInfoToJSON(Core()->GetBlockInfo(hash))));
    return;
  }
  const int64_t rows = Rows(Request);
  const int64_t skip = Skip(Request);
  // Without a hash, the blocks are listed with BLOCK_TEXT_BYTES of room per row and written as
  // direct text, with no JSON tree.
  ReplyList("blocks", Core()->GetLastBlocksInfo(skip, rows), BLOCK_TEXT_BYTES, AppendBlockInfoJSON, Response);
}

}  // namespace veltra
