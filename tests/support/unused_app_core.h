/*
 * Every override here ends in NotUsed, which hands one fixed message to Fail. A fake derived from
 * this class overrides just the calls its code under test is expected to make. Any other call then
 * ends in Fail rather than returning a made-up value.
 */
#pragma once

// A node core whose every operation fails: fakes of tests and fuzz targets derive from it and
// override only the operations that the code under test may call.

#include "common/app_intf.h"
#include "common/app_types.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_types.h"

namespace veltra::test {

class TUnusedAppCore : public IAppCore {
 public:
  void Stop() override { NotUsed(); }
  void Reset() override { NotUsed(); }
  // Here and in each override with a return type, no return statement follows the call: NotUsed is
  // declared noreturn, so control is never meant to reach the end of the body.
  std::string GetAddress() override { NotUsed(); }
  void GenNewKeys(std::string&, std::string&, std::string&, std::string&) override { NotUsed(); }
  std::string DoRecoverKeys(const std::string&, std::string&, std::string&, std::string&) override {
    NotUsed();
  }
  void ChangePrivateKey(const std::string&) override { NotUsed(); }
  uint64_t CalculateFee(uint64_t) override { NotUsed(); }
  uint64_t CalculateMaxSendValue(uint64_t) override { NotUsed(); }
  int32_t Valid4RecordsCount() override { NotUsed(); }
  int64_t RecordsHeld() override { NotUsed(); }
  int64_t BlocksHeld() override { NotUsed(); }
  void UpdateLedgerState() override { NotUsed(); }
  // Even the call that submits a raw batch fails unless a fake overrides it, so a test cannot feed
  // records through this core by accident.
  TBytes DoTransaction(const TBytes&) override { NotUsed(); }
  std::string DoMineBlock(const TBlockData&) override { NotUsed(); }
  std::string DoTokenMint(const std::string&, const std::string&, const std::string&, uint8_t, uint64_t,
                          uint64_t, const TBytes&, const std::string&) override {
    NotUsed();
  }
  std::string DoTokenBurn(uint64_t, const std::string&, const std::string&) override { NotUsed(); }
  std::string DoTokenTransfer(const std::string&, const std::string&, uint64_t, const std::string&,
                              uint64_t) override {
    NotUsed();
  }
  std::string DoTokenTransfers(const std::string&, const std::vector<TTransferTo>&,
                               const std::string&) override {
    NotUsed();
  }
  std::string DoTokenMigrate(const std::string&, const std::string&, uint64_t, const std::string&) override {
    NotUsed();
  }
  std::string DoTokenStake(const std::string&, uint64_t, const std::string&) override { NotUsed(); }
  std::string DoTokenUnstake(const std::string&, uint64_t, const std::string&) override { NotUsed(); }
  std::string DoValidate40(const std::string&, const std::string&, const std::vector<TRewardInfo>&,
                           const std::string&) override {
    NotUsed();
  }
  std::string DoSignedTransfer(const std::string&, const std::string&, uint64_t,
                               const std::string&) override {
    NotUsed();
  }
  std::string DoSendRawTransaction(const std::string&) override { NotUsed(); }
  uint64_t GetTokenBalance(const std::string&, uint64_t) override { NotUsed(); }
  TToken GetTokenData(const std::string&, bool) override { NotUsed(); }
  std::vector<TToken> GetTokensData() override { NotUsed(); }
  uint64_t GetStakingBalance(const std::string&) override { NotUsed(); }
  uint64_t GetRewardBalance(const std::string&) override { NotUsed(); }
  TStakingInfo GetStakingInfo(const std::string&) override { NotUsed(); }
  std::vector<TTransactionInfo> GetUserLastTransactions(const std::string&, int64_t, int64_t,
                                                        const std::string&) override {
    NotUsed();
  }
  std::vector<TTransactionInfo> GetLastTransactions(int64_t, int64_t) override { NotUsed(); }
  TTransactionInfo GetTransactionInfo(int64_t) override { NotUsed(); }
  // The two GetTransactionInfo overloads are separate virtuals. A fake that overrides only one
  // still fails on the other. Under C++ name lookup, its override also hides the other overload
  // for calls made through the derived type, unless a using declaration brings it back.
  TTransactionInfo GetTransactionInfo(const std::string&) override { NotUsed(); }
  TBlockInfo GetBlockInfo(const std::string&) override { NotUsed(); }
  std::vector<TBlockInfo> GetLastBlocksInfo(int64_t, int64_t) override { NotUsed(); }
  // EnumTxns returns nothing, yet it fails too rather than quietly enumerating no transactions, so
  // an empty result cannot pass for a real one.
  void EnumTxns(const TTxFilterPredicate&) override { NotUsed(); }
  TAppStates GetAppStates() override { NotUsed(); }
  TNetStatistics GetNetStats() override { NotUsed(); }
  std::string GetAppVersionText() override { NotUsed(); }
  // Lifecycle calls such as Start, Stop and Reset fail as well, so a fake must override them
  // wherever the code under test starts or stops the core.
  void Start() override { NotUsed(); }

 protected:
  // Static and protected, so derived fakes can call it from their own overrides to rule out
  // further operations. The message is the same for every operation and does not name which call
  // was made.
  [[noreturn]] static void NotUsed() { Fail("not used by the code under test"); }
};

}  // namespace veltra::test
