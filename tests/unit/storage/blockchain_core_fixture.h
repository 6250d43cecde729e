#pragma once

// A ledger facade on a temporary folder with a log whose lines the test can read, and a
// base ledger built through DoTransaction:
//   0  genesis mint "VLT" by Owner (fee 0, 10^15 units)
//   1-3  Owner sends 10^12 to A, B and C (Owner's numbers 1-3)
//   4  A mints "GOLD" (no liquidity, 1000 units, token id 4)
//   5  B mints "SLV" with liquidity (1000 units, Digits 2, Liquidity 5*10^8: ExRate 0.5, id 5)
//   6-9  C sends 1 unit to Owner four times (C's numbers 1-4)
//   10 A stakes 2*10^11 (A's number 2)

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/app_intf.h"
#include "common/app_logs.h"
#include "common/app_paths.h"
#include "storage/blockchain_core.h"
#include "support/capture_ui.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"

namespace veltra::test {

inline const TAccount& Owner() {
  static const TAccount a(0x1001);
  return a;
}
inline const TAccount& A() {
  static const TAccount a(0x1002);
  return a;
}
inline const TAccount& B() {
  static const TAccount a(0x1003);
  return a;
}
inline const TAccount& C() {
  static const TAccount a(0x1004);
  return a;
}
inline const TAccount& Miner() {
  static const TAccount a(0x1005);
  return a;
}
inline const TAccount& Stranger() {
  static const TAccount a(0x1006);
  return a;
}

inline constexpr uint64_t GOLD_ID = 4;
inline constexpr uint64_t SLV_ID = 5;
inline constexpr uint64_t A_STAKE = 200000000000ULL;
inline constexpr uint64_t FUNDING = 1000000000000ULL;

inline TMintFields SilverMint() {
  TMintFields s;
  s.Name = "Silver";
  s.Ticker = "SLV";
  s.Liquidity = 500000000;
  return s;
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolder(FDir.Path());
    FUI = std::make_shared<TCaptureUI>();
    SetUI(FUI);
    SetLogs(std::make_shared<TLog>(TLogLevel::LOG_TRACE, (FDir / "logs").string()));
    FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
  }

  void TearDown() override {
    FCore.reset();
    SetLogs(nullptr);
    SetUI(nullptr);
  }

  TBlockchainCore& Core() { return *FCore; }

  void BuildBase() {
    Core().DoTransaction(MintRecord(Owner(), GenesisMint()));
    Core().DoTransaction(Concat({TransferRecord(Owner(), 1, A().Address, FUNDING),
                                 TransferRecord(Owner(), 2, B().Address, FUNDING),
                                 TransferRecord(Owner(), 3, C().Address, FUNDING)}));
    TBytes batch = Concat({MintRecord(A(), TMintFields{}), LiquidityMintRecord(B(), SilverMint())});
    for (uint32_t no = 1; no <= 4; ++no) Append(batch, TransferRecord(C(), no, Owner().Address, 1));
    Append(batch, StakeRecord(A(), 2, A_STAKE));
    Core().DoTransaction(batch);
    ASSERT_EQ(Core().RecordsCount(), 11);
    FUI->Clear();
  }

  // Reopens the facade on the same folder (the cache is saved and loaded again).
  void Reopen() {
    FCore.reset();
    FCore = std::make_unique<TBlockchainCore>(FDir.Path().string());
  }

  // The message of the exception that fn raises, or "" when it raises none.
  template <typename Fn>
  static std::string ErrorOf(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // True when a logged line ends with text after its level marker (" - " or " ! ").
  bool Logged(const std::string& text, bool error = false) {
    const std::string tail = (error ? " ! " : " - ") + text;
    for (const auto& line : FUI->Lines())
      if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    return false;
  }

  TTempDir FDir{"veltra-ledger"};
  std::shared_ptr<TCaptureUI> FUI;
  std::unique_ptr<TBlockchainCore> FCore;
};

}  // namespace veltra::test
