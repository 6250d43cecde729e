/*
 * Lets HTTP tests drive routes against an IAppCore whose answers and failures they set. Most
 * operations append one line naming the call and its arguments, then invoke Raise, so a call that
 * throws is still recorded. Four ledger reads go through EnterLedger first: RecordsCount,
 * GetTokenBalance, GetTokenData and GetStakingBalance. EnterLedger calls OnEnter, then takes the
 * Ledger monitor, so a test holding that monitor can watch a read wait or be refused as busy.
 * Calls() copies the record under a mutex, so it can be read while server threads keep calling.
 */
#pragma once

// A node core for the HTTP tests: records every call with its arguments as one line of
// text, answers with the values set in its fields, and raises what Raise raises.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_intf.h"
#include "ledger/blockchain_types.h"

namespace veltra::test {

class TFakeAppCore : public IAppCore {
 public:
  // Answers.
  TAppStates States{1};  // Synchronized
  TNetStatistics Net;
  std::string VersionText = "1.0.0 Beta";
  // Returned by both RecordsCount and RecordsHeld, so one value sets both the count and the bound
  // on lists.
  int64_t Records = 0;
  // Read only by BlocksHeld.
  int64_t BlocksTotal = 0;
  // Returned by every token operation and by DoSendRawTransaction as the transaction hash; 64 'a'
  // digits unless a test replaces it.
  std::string Hash = std::string(64, 'a');
  // Value DoSignedTransfer returns as the signed transaction's hex.
  std::string SignedTx = "0102";
  uint64_t Balance = 0;
  uint64_t Staking = 0;
  TTransactionInfo Tx;
  std::vector<TTransactionInfo> Txs;
  TBlockInfo Block;
  std::vector<TBlockInfo> Blocks;
  TToken Token;
  // Called at the start of every operation a route uses; may raise.
  std::function<void()> Raise;
  // The ledger's monitor: the ledger reads (records count, balances, tokens) wait for it, as
  // the node's do; a test holds it to stand for a long write.
  TLockable Ledger;
  // Called as each ledger read begins, before it enters the monitor.
  std::function<void()> OnEnter;

  // Returns a copy taken under FMutex, so the caller can inspect it while other threads keep
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard guard(FMutex);
    return FCalls;
  }

  void Start() override {}
  void Stop() override {}
  void Reset() override {}
  std::string GetPrKey() override { return {}; }
  std::string GetPubKey() override { return {}; }
  std::string GetAddress() override { return {}; }
  // Fills every output with fixed, recognisable text: a twelve-word phrase, 64 '1' digits, "04"
  // plus 128 '2' digits, and "0x" plus 40 '3' digits.
  void GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                  std::string& AAddress) override {
    Record("GenNewKeys");
    ASeedPhrase = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12";
    APrKey = std::string(64, '1');
    APubKey = "04" + std::string(128, '2');
    AAddress = "0x" + std::string(40, '3');
  }
  // The seed goes into the record. The outputs get digits distinct from GenNewKeys' so a test can
  // tell recovered keys from generated ones, and the text "ignored" is returned beside them.
  std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                            std::string& AAddress) override {
    Record("DoRecoverKeys(" + ASeed + ")");
    APrKey = std::string(64, '4');
    APubKey = "04" + std::string(128, '5');
    AAddress = "0x" + std::string(40, '6');
    return "ignored";
  }
  void ChangePrivateKey(const std::string&) override {}
  uint64_t CalculateFee(uint64_t) override { return 0; }
  uint64_t CalculateMaxSendValue(uint64_t) override { return 0; }
  int64_t RecordsCount() override {
    // Enters the monitor before recording, so no line appears while a test holds Ledger; the guard
    // releases the monitor on return.
    auto guard = EnterLedger();
    Record("RecordsCount");
    return Records;
  }
  // Not recorded, and read without the ledger's monitor, as the node's are: the server asks
  // them to bound lists, beside the route's own calls.
  int64_t RecordsHeld() override { return Records; }
  int64_t BlocksHeld() override { return BlocksTotal; }
  int32_t Valid4RecordsCount() override { return 0; }
  TBytes ReadRawData(int64_t) override { return {}; }
  void WriteRawData(const TBytes&) override {}
  void UpdateLedgerState() override {}
  TBytes DoTransaction(const TBytes&) override { return {}; }
  TBytes DoValidation(const TBytes&) override { return {}; }
  std::string DoMineBlock(const TBlockData&) override { return {}; }
  std::string DoTokenMint(const std::string& Name, const std::string& Ticker, const std::string& Description,
                          uint8_t Digits, uint64_t AAmount, uint64_t ALiquidity, const TBytes& IconBytes,
                          const std::string& APrKey) override {
    // Records the icon bytes as upper-case hex inside brackets, so bytes 0A FF give "[0AFF]" and a
    // test can check the decoded icon.
    std::string icon;
    static const char* hex = "0123456789ABCDEF";
    for (uint8_t b : IconBytes) {
      icon += hex[b >> 4];
      icon += hex[b & 15];
    }
    Record("DoTokenMint(" + Name + "," + Ticker + "," + Description + "," + std::to_string(Digits) + "," +
           std::to_string(AAmount) + "," + std::to_string(ALiquidity) + ",[" + icon + "]," + APrKey + ")");
    return Hash;
  }
  std::string DoTokenBurn(uint64_t AAmount, const std::string& ATicker, const std::string& APrKey) override {
    Record("DoTokenBurn(" + std::to_string(AAmount) + "," + ATicker + "," + APrKey + ")");
    return Hash;
  }
  std::string DoTokenTransfer(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                              const std::string& APrKey, uint64_t TokenId) override {
    Record("DoTokenTransfer(" + AAddrFrom + "," + AAddrTo + "," + std::to_string(AAmount) + "," + APrKey +
           "," + std::to_string(TokenId) + ")");
    return Hash;
  }
  std::string DoTokenTransfers(const std::string& AAddrFrom, const std::vector<TTransferTo>& ATo,
                               const std::string& APrKey) override {
    std::string list;
    // Joins recipients as address:amount pairs separated by ';', so two recipients give something
    // like "[x:5;y:7]".
    for (const auto& t : ATo) list += (list.empty() ? "" : ";") + t.Address + ":" + std::to_string(t.Amount);
    Record("DoTokenTransfers(" + AAddrFrom + ",[" + list + "]," + APrKey + ")");
    return Hash;
  }
  std::string DoTokenMigrate(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                             const std::string& APrKey) override {
    Record("DoTokenMigrate(" + AAddrFrom + "," + AAddrTo + "," + std::to_string(AAmount) + "," + APrKey +
           ")");
    return Hash;
  }
  std::string DoTokenStake(const std::string& AAddr, uint64_t AAmount, const std::string& APrKey) override {
    Record("DoTokenStake(" + AAddr + "," + std::to_string(AAmount) + "," + APrKey + ")");
    return Hash;
  }
  std::string DoTokenUnstake(const std::string& AAddr, uint64_t AAmount, const std::string& APrKey) override {
    Record("DoTokenUnstake(" + AAddr + "," + std::to_string(AAmount) + "," + APrKey + ")");
    return Hash;
  }
  std::string DoValidate40(const std::string&, const std::string&, const std::vector<TRewardInfo>&,
                           const std::string&) override {
    return {};
  }
  std::string DoSignedTransfer(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                               const std::string& APrKey) override {
    Record("DoSignedTransfer(" + AAddrFrom + "," + AAddrTo + "," + std::to_string(AAmount) + "," + APrKey +
           ")");
    return SignedTx;
  }
  std::string DoSendRawTransaction(const std::string& ATxHexBytes) override {
    Record("DoSendRawTransaction(" + ATxHexBytes + ")");
    return Hash;
  }
  uint64_t GetTokenBalance(const std::string& AAddress, uint64_t TokenId) override {
    auto guard = EnterLedger();
    Record("GetTokenBalance(" + AAddress + "," + std::to_string(TokenId) + ")");
    return Balance;
  }
  TToken GetTokenData(const std::string& Name, bool Required) override {
    auto guard = EnterLedger();
    // The bool is recorded as 1 or 0 by std::to_string.
    Record("GetTokenData(" + Name + "," + std::to_string(Required) + ")");
    return Token;
  }
  std::vector<TToken> GetTokensData() override { return {}; }
  uint64_t GetStakingBalance(const std::string& AAddress) override {
    auto guard = EnterLedger();
    Record("GetStakingBalance(" + AAddress + ")");
    return Staking;
  }
  uint64_t GetRewardBalance(const std::string&) override { return 0; }
  TStakingInfo GetStakingInfo(const std::string&) override { return {}; }
  std::vector<TTransactionInfo> GetUserLastTransactions(const std::string& AAddress, int64_t Skip,
                                                        int64_t Count, const std::string& Ticker) override {
    Record("GetUserLastTransactions(" + AAddress + "," + std::to_string(Skip) + "," + std::to_string(Count) +
           "," + Ticker + ")");
    return Txs;
  }
  std::vector<TTransactionInfo> GetLastTransactions(int64_t Skip, int64_t Count) override {
    Record("GetLastTransactions(" + std::to_string(Skip) + "," + std::to_string(Count) + ")");
    return Txs;
  }
  TTransactionInfo GetTransactionInfo(int64_t Index) override {
    // The two overloads share a name in the record and differ only in their argument's text, an
    // index or a hash.
    Record("GetTransactionInfo(" + std::to_string(Index) + ")");
    return Tx;
  }
  TTransactionInfo GetTransactionInfo(const std::string& TxHash) override {
    Record("GetTransactionInfo(" + TxHash + ")");
    return Tx;
  }
  TBlockInfo GetBlockInfo(const std::string& Hash) override {
    Record("GetBlockInfo(" + Hash + ")");
    return Block;
  }
  std::vector<TBlockInfo> GetLastBlocksInfo(int64_t Skip, int64_t Count) override {
    Record("GetLastBlocksInfo(" + std::to_string(Skip) + "," + std::to_string(Count) + ")");
    return Blocks;
  }
  void EnumTxns(const TTxFilterPredicate&) override {}
  void SetBlockchainSynchronized(bool) override {}
  void DoHalt(const std::string&) override {}
  TAppStates GetAppStates() override { return States; }
  TNetStatistics GetNetStats() override {
    // Recorded, unlike GetAppStates, so a test can see the route asked for statistics.
    Record("GetNetStats");
    return Net;
  }
  std::string GetAppVersion() override { return "1.0.0.0"; }
  std::string GetAppVersionText() override {
    Record("GetAppVersionText");
    return VersionText;
  }
  void StartUpdate() override {}

  // Enters the ledger's monitor for one read, as the node's ledger does (inside a short-read
  // scope only when that needs no wait).
  std::unique_lock<std::recursive_mutex> EnterLedger() {
    // OnEnter runs before any locking, so a test learns a read began even while it holds the
    // monitor.
    if (OnEnter) OnEnter();
    // Outside a short-read scope the read waits for the monitor as long as that takes.
    if (!InShortReadScope()) return Lock(Ledger);
    auto guard = TryLock(Ledger);
    // Inside a short-read scope a held monitor makes the read fail at once with ELedgerBusy.
    // Otherwise the returned guard keeps the monitor until the caller's scope ends.
    if (!guard.owns_lock()) throw ELedgerBusy("The ledger is busy");
    return guard;
  }

 private:
  // Appends under FMutex and releases it before Raise, so the line is already recorded and no lock
  // is held if Raise blocks or throws.
  void Record(std::string line) {
    {
      std::lock_guard guard(FMutex);
      FCalls.push_back(std::move(line));
    }
    if (Raise) Raise();
  }

  // Guards only FCalls. Ledger is a separate lock, and FMutex is never held while EnterLedger
  // waits for Ledger.
  std::mutex FMutex;
  std::vector<std::string> FCalls;
};

}  // namespace veltra::test
