/*
 * Each handler reads its fields from the JSON body or the query, calls the core, and writes a JSON
 * reply. The write routes (mint, burn, transfer) reply with HashToJSON of the hash the core
 * returns. The read routes build their object here. Burn, transfer, balance and info upper-case
 * the ticker with UpperTicker first. Transfer and balance then resolve the ticker to a token
 * through GetTokenData and hand the core the token's Id. Burn passes the ticker itself, and mint
 * forwards its fields as given.
 */
#include "http/web_token.h"

#include "crypto/crypto.h"

namespace veltra {

// Digits is widened to a 32-bit integer for the reply, and the owner address goes out as its text
// form.
TJSONReply TokenToJSON(const TToken& Token) {
  TJSONReply obj = TJSONReply::object();
  obj["id"] = Token.Id;
  obj["name"] = Token.Name;
  obj["ticker"] = Token.Ticker;
  obj["description"] = Token.Description;
  obj["iconURL"] = Token.IconURL;
  obj["ownerAddress"] = Token.AddressOwner.ToText();
  obj["decimals"] = static_cast<int32_t>(Token.Digits);
  return obj;
}

void TTokenEndpoints::DoTokenMint(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const std::string name = ReadText(body, "name");
  const std::string ticker = ReadText(body, "ticker");
  const std::string description = ReadText(body, "description");
  const uint8_t decimals = ReadUInt8(body, "decimals");
  const uint64_t amount = ReadUInt64(body, "amount");
  // Only liquidity and icon are read with a fallback value; every other field here is read without
  // one.
  const uint64_t liquidity = ReadUInt64(body, "liquidity", 0);
  const std::string icon = ReadText(body, "icon", "");
  const std::string prKey = ReadText(body, "private_key");
  // The icon arrives as hex text and reaches the core as raw bytes.
  const TBytes iconBytes = HexToBytes(icon);
  // The ticker goes to the core without UpperTicker; the mint builder upper-cases it before
  // storing.
  Response.SetJsonContent(HashToJSON(
      Core()->DoTokenMint(name, ticker, description, decimals, amount, liquidity, iconBytes, prKey)));
}

void TTokenEndpoints::DoTokenBurn(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const uint64_t amount = ReadUInt64(body, "amount");
  const std::string ticker = ReadText(body, "ticker");
  const std::string prKey = ReadText(body, "private_key");
  // Burn hands the core the upper-cased ticker and leaves the token look-up to it, whereas
  // transfer resolves the token here.
  Response.SetJsonContent(HashToJSON(Core()->DoTokenBurn(amount, UpperTicker(ticker), prKey)));
}

void TTokenEndpoints::DoTokenTransfer(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const std::string from = ReadText(body, "from");
  const std::string to = ReadText(body, "to");
  const std::string prKey = ReadText(body, "private_key");
  const uint64_t amount = ReadUInt64(body, "amount");
  const std::string ticker = ReadText(body, "ticker");
  auto core = Core();
  // The token is looked up before the transfer so the core call can be addressed by token Id
  // rather than by ticker.
  const TToken token = core->GetTokenData(UpperTicker(ticker), true);
  Response.SetJsonContent(HashToJSON(core->DoTokenTransfer(from, to, amount, prKey, token.Id)));
}

void TTokenEndpoints::GetTokenBalance(const TRequest& Request, TResponse& Response) {
  const std::string address = RequiredParam(Request, "address");
  const std::string ticker = QueryParam(Request, "ticker");
  auto core = Core();
  // The balance is asked for by token Id, found from the upper-cased ticker in the same way as in
  // transfer.
  const TToken token = core->GetTokenData(UpperTicker(ticker), true);
  TJSONReply obj = TJSONReply::object();
  obj["balance"] = core->GetTokenBalance(address, token.Id);
  Response.SetJsonContent(JSONToBytes(obj));
}

void TTokenEndpoints::GetTokenInfo(const TRequest& Request, TResponse& Response) {
  const std::string ticker = QueryParam(Request, "ticker");
  Response.SetJsonContent(JSONToBytes(TokenToJSON(Core()->GetTokenData(UpperTicker(ticker), true))));
}

}  // namespace veltra
