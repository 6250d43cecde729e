// The node core puts transactions on the network: it builds the raw record, checks it
// against its own copy of the ledger with the full validation, and sends it upstream as a
// Transaction request; the upstream node answers with the transaction's hash. Nothing is
// appended locally: the record comes back through synchronisation. In the other direction
// it validates batches of downstream nodes and adds its own fee validation record.

#include <cstring>
#include <string>
#include <string_view>

#include "common/app_exceptions.h"
#include "common/app_logs.h"
#include "common/app_text.h"
#include "crypto/crypto.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_types.h"
#include "net/net_core.h"
#include "net/net_custom_handler.h"
#include "net/net_intf.h"
#include "node/app_core.h"
#include "storage/blockchain_core.h"

namespace veltra {

namespace {

// The bytes of a hex text given from outside: an even number of hex digits of either
// case and nothing else.
TBytes RawTransactionBytes(std::string_view text) {
  if (text.size() % 2 != 0) Fail("invalid raw transaction: odd number of hex digits");
  TBytes bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexDigitValue(text[2 * i]);
    const int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      Fail("invalid raw transaction: '" + std::string(text.substr(2 * i, 2)) + "' at position " +
           std::to_string(2 * i) + " is not a hex byte");
    bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return bytes;
}

// The empty token icon record follows every mint: u32 length 6 + L, u16 type 16, i32 L,
// then the L icon bytes.
TBytes IconRecord(const TBytes& IconBytes) {
  TIconData icon;
  icon.Bytes = IconBytes;
  return ToRawRecord(icon);
}

}  // namespace

void TAppCore::SetNetCore(std::shared_ptr<INetCore> NetCore) { FNetCoreOverride = std::move(NetCore); }

INetCore* TAppCore::NetCoreIntf() {
  return FNetCoreOverride ? FNetCoreOverride.get() : static_cast<INetCore*>(FNetCore.get());
}

std::string TAppCore::SendTransaction(const TBytes& Bytes, TPacketType PacketType) {
  INetCore* net = NetCoreIntf();
  if (!net) Fail("No connected clients");
  const TBytes answer = net->SendRequestToAnyServer(PacketType, Bytes);
  const std::string hex = BytesToHex(answer);
  Log("response = [" + hex + "]", TLevel::INFO);
  Log("Incoming hash = " + hex, TLevel::INFO);
  Require(answer.size() == THashValue::Size, "Invalid tx hash size in server`s answer.");
  return LowerCaseAscii(hex);
}

std::string TAppCore::Submit(const TBytes& Raw) {
  // An empty batch would travel upstream for nothing (an empty hex text, for one).
  if (Raw.empty()) throw EValidError("empty batch: there is no transaction to send");
  FBlockchainCore->DoValidation(Raw);  // a batch that breaks a rule raises here, unsent
  return SendTransaction(Raw, TPacketType::Transaction);
}

TBytes TAppCore::DoValidation(const TBytes& Bytes) {
  const TBytes firstHash = FBlockchainCore->DoValidation(Bytes);
  const TBytes validation = CreateValidateRawTransaction(Bytes, THashValue(firstHash));
  TBytes result = Bytes;
  result.insert(result.end(), validation.begin(), validation.end());
  return result;
}

std::string TAppCore::DoMineBlock(const TBlockData& BlockData) {
  return Submit(CreateMineBlockRawTransaction(BlockData));
}

std::string TAppCore::DoTokenMint(const std::string& Name, const std::string& Ticker,
                                  const std::string& Description, uint8_t Digits, uint64_t AAmount,
                                  uint64_t ALiquidity, const TBytes& IconBytes, const std::string& APrKey) {
  const bool isIconDefault = IconBytes.empty();
  TBytes raw = ALiquidity == 0 ? CreateMintRawTransaction(Name, Ticker, Description, Digits, AAmount,
                                                          isIconDefault, APrKey)
                               : CreateMintLiquidityRawTransaction(Name, Ticker, Description, Digits, AAmount,
                                                                   ALiquidity, isIconDefault, APrKey);
  const TBytes icon = IconRecord(IconBytes);
  raw.insert(raw.end(), icon.begin(), icon.end());
  return Submit(raw);
}

std::string TAppCore::DoTokenBurn(uint64_t AAmount, const std::string& ATicker, const std::string& APrKey) {
  const TToken token = GetTokenData(ATicker, true);  // "unknown token" before anything is built
  return Submit(CreateBurnRawTransaction(AAmount, token.Id, APrKey));
}

std::string TAppCore::DoTokenTransfer(const std::string& AAddrFrom, const std::string& AAddrTo,
                                      uint64_t AAmount, const std::string& APrKey, uint64_t TokenId) {
  return Submit(CreateTransferRawTransaction(AAddrFrom, AAddrTo, AAmount, APrKey, TokenId));
}

std::string TAppCore::DoTokenTransfers(const std::string& AAddrFrom, const std::vector<TTransferTo>& ATo,
                                       const std::string& APrKey) {
  if (ATo.empty()) throw EValidError("empty batch: the list of receivers is empty");
  TBytes raw;
  for (const TTransferTo& to : ATo) {
    const TBytes one = CreateTransferRawTransaction(AAddrFrom, to.Address, to.Amount, APrKey, 0);
    raw.insert(raw.end(), one.begin(), one.end());
  }
  // One validation of the whole batch: balances are tested against the sum of all entries.
  return Submit(raw);
}

std::string TAppCore::DoTokenMigrate(const std::string& AAddrFrom, const std::string& AAddrTo,
                                     uint64_t AAmount, const std::string& APrKey) {
  return Submit(CreateMigrateRawTransaction(AAddrFrom, AAddrTo, AAmount, APrKey));
}

std::string TAppCore::DoTokenStake(const std::string& AAddr, uint64_t AAmount, const std::string& APrKey) {
  return Submit(CreateStakeRawTransaction(AAddr, AAmount, APrKey));
}

std::string TAppCore::DoTokenUnstake(const std::string& AAddr, uint64_t AAmount, const std::string& APrKey) {
  return Submit(CreateUnstakeRawTransaction(AAddr, AAmount, APrKey));
}

std::string TAppCore::DoValidate40(const std::string& AAddr, const std::string& TxHash,
                                   const std::vector<TRewardInfo>& Rewards, const std::string& APrKey) {
  return Submit(CreateValidate40RawTransaction(AAddr, TxHash, Rewards, APrKey));
}

std::string TAppCore::DoSignedTransfer(const std::string& AAddrFrom, const std::string& AAddrTo,
                                       uint64_t AAmount, const std::string& APrKey) {
  const TBytes raw = CreateTransferRawTransaction(AAddrFrom, AAddrTo, AAmount, APrKey, 0);
  FBlockchainCore->DoValidation(raw);
  // Not sent: the sequence number is used up all the same.
  return LowerCaseAscii(BytesToHex(raw));
}

std::string TAppCore::DoSendRawTransaction(const std::string& ATxHexBytes) {
  return Submit(RawTransactionBytes(ATxHexBytes));
}

}  // namespace veltra
