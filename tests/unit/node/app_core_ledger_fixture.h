#pragma once

// A started node core on a temporary program folder whose own key is the genesis owner's,
// with helpers to put records on its ledger and to read built raw records back.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/app_paths.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "ledger/blockchain_types.h"
#include "node/app_core.h"
#include "node/app_keystore.h"
#include "node_test_support.h"
#include "storage/blockchain_core.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"

namespace veltra::test {

inline const TAccount& NodeOwner() {
  static const TAccount a(0x2001);
  return a;
}
inline const TAccount& Alice() {
  static const TAccount a(0x2002);
  return a;
}
inline const TAccount& Bob() {
  static const TAccount a(0x2003);
  return a;
}
inline const TAccount& Carol() {
  static const TAccount a(0x2004);
  return a;
}

inline std::string KeyText(const TAccount& a) { return a.Key.ToText(); }
inline std::string AddressText(const TAccount& a) { return a.Address.ToString(); }

inline std::string UpperHex(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// One built raw record taken apart: its prefix must count the bytes after it.
struct TBuilt {
  uint16_t TypeCode = 0;
  TBytes Body;

  explicit TBuilt(const TBytes& raw) {
    EXPECT_GE(raw.size(), RAW_HEADER_SIZE);
    if (raw.size() < RAW_HEADER_SIZE) return;
    uint32_t length = 0;
    std::memcpy(&length, raw.data(), sizeof(length));
    EXPECT_EQ(length, raw.size() - RAW_LENGTH_SIZE);
    std::memcpy(&TypeCode, raw.data() + RAW_LENGTH_SIZE, sizeof(TypeCode));
    Body.assign(raw.begin() + RAW_HEADER_SIZE, raw.end());
  }
  template <typename T>
  T As() const {
    return T::From(Body);
  }
};

// Genesis owner's native coin for everyone else.
inline constexpr uint64_t GENESIS_AMOUNT = 1000000000000000ULL;
inline constexpr uint64_t FUNDS = 1000000000000ULL;

class AppCoreLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FOldFolder = ProgramFolder();
    SetProgramFolder(FDir.Path());
    SetUI(FUI);
    // The node's own key is the genesis owner's.
    TKeystore(FDir.Path()).ChangePrivateKey(KeyText(NodeOwner()));
    std::ofstream(FDir / "settings.ini", std::ios::binary | std::ios::trunc)
        << "[http]\nenabled=n\n[miner]\nenabled=n\n[connections]\nnodes=\nlisten_to=\n"
        << "[settings]\nauto_update=n\naddress=" << AddressText(NodeOwner()) << "\n";
    Open();
  }
  void TearDown() override {
    FCore.reset();
    ReleaseAppInterfaces();
    SetProgramFolder(FOldFolder);
  }

  void Open() {
    FCore = std::make_unique<TAppCore>();
    FCore->Start();
    ASSERT_EQ(FCore->GetAddress(), AddressText(NodeOwner()));
  }
  // Frees the core (its state goes to the cache file) and builds it again.
  void Reopen() {
    FCore.reset();
    Open();
  }

  TAppCore& Core() { return *FCore; }
  TBlockchainCore& Ledger() { return FCore->BlockchainCore(); }

  // Validates, stores and applies a batch.
  void Put(const TBytes& batch) { Core().DoTransaction(batch); }

  // The genesis mint of "VLT" and the native coin for Alice, Bob and Carol.
  void Genesis() {
    TMintFields s;
    s.No = 0;
    s.Name = "VLT";
    s.Ticker = "VLT";
    s.Digits = 8;
    s.Amount = GENESIS_AMOUNT;
    s.Fee = 0;
    s.Description = "Native coin";
    Put(MintRecord(NodeOwner(), s));
    for (const TAccount* a : {&Alice(), &Bob(), &Carol()})
      Put(Core().CreateTransferRawTransaction(AddressText(NodeOwner()), AddressText(*a), FUNDS,
                                              KeyText(NodeOwner()), 0));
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

  TTempDir FDir{"veltra-core-ledger"};
  std::filesystem::path FOldFolder;
  std::shared_ptr<TRecordingUI> FUI = std::make_shared<TRecordingUI>();
  std::unique_ptr<TAppCore> FCore;
};

}  // namespace veltra::test
