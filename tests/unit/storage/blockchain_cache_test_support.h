/*
 * Builds unsigned records for the state cache tests and a fixture that holds a record store plus a
 * cache on it. Each builder fills a record through the shared builders and sends it from a given
 * address. The date is a per-type base plus the record number. Payload puts the type code ahead of
 * a record's bytes, which is the form the store appends. CacheTest opens the store in SetUp, and a
 * test must call OpenCache before Apply, because Apply updates FCache. TearDown drops the cache
 * before the store, then clears the logs and the UI.
 */
#pragma once

// Unsigned records and a store-plus-cache fixture for the state cache tests. Records are
// not signed: the cache checks no signature, and each record's hash still differs by its
// fields. The records come from the shared builders, each type with a date of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/app_intf.h"
#include "common/app_logs.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "storage/blockchain_cache.h"
#include "storage/database_core.h"
#include "support/capture_ui.h"
#include "support/ledger_builders.h"
#include "support/temp_dir.h"

namespace veltra::test::cache {

// The accounts the cache tests move coins between.
inline const TAddress S = AddressFilled(0x51);
inline const TAddress R = AddressFilled(0x52);
inline const TAddress V1 = AddressFilled(0x61);
inline const TAddress V2 = AddressFilled(0x62);

// A payload: type code and body, as the store keeps a record.
inline TBytes Payload(uint16_t typeCode, const TBytes& body) {
  TBytes p;
  TCode::Append(p, typeCode);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

template <typename R>
TBytes Payload(const R& record) {
  // Takes the code from the record type's own TypeCode, so the payload names the type its bytes
  // were written from.
  return Payload(R::TypeCode, record.ToBytes());
}

inline TMint Mint(const TAddress& from, const std::string& ticker, uint64_t amount, uint64_t fee, uint32_t no,
                  uint8_t digits = 8, const std::string& name = "Name") {
  TMintFields s;
  s.No = no;
  s.Name = name;
  s.Ticker = ticker;
  s.Digits = digits;
  s.Amount = amount;
  s.Fee = fee;
  s.Description = "Description of " + ticker;
  s.IconURL = "https://icons/" + ticker;
  // The date is 1700000000000 plus no, so no 3 is dated 1700000000003 and mints with different
  // numbers never share a date.
  return SentBy(MintOf(s), from, 1700000000000 + no);
}

inline TLiquidityMint LiquidityMint(const TAddress& from, const std::string& ticker, uint64_t amount,
                                    uint8_t digits, uint64_t liquidity, uint64_t fee, uint32_t no) {
  TMintFields s;
  s.No = no;
  s.Name = "Liquid " + ticker;
  s.Ticker = ticker;
  s.Digits = digits;
  s.Amount = amount;
  s.Fee = fee;
  s.Description = "liquid";
  s.IconURL = "";
  s.Liquidity = liquidity;
  // Liquidity is set only here, and the date base is 1700000001000, which keeps liquidity mints
  // apart from plain mints with the same number.
  return SentBy(MintOf<TLiquidityMint>(s), from, 1700000001000 + no);
}

inline TBurn Burn(const TAddress& from, uint64_t tokenId, uint64_t amount, uint64_t fee, uint32_t no) {
  return SentBy(BurnOf(no, tokenId, amount, fee), from, 1700000002000 + no);
}

inline TTransfer Transfer(const TAddress& from, const TAddress& to, uint64_t tokenId, uint64_t amount,
                          uint64_t fee, uint32_t no) {
  return SentBy(TransferOf(no, to, amount, fee, tokenId), from, 1700000003000 + no);
}

template <typename R = TStake>
R Stake(const TAddress& from, uint64_t amount, uint64_t fee, uint32_t no, TUnixTimestamp date) {
  // Unlike the other builders, the caller supplies the date, so a test can place a stake at a
  // chosen time; R picks TStake or TUnstake.
  return SentBy(StakeOf<R>(no, amount, fee), from, date);
}

inline TMigrate Migrate(const TAddress& from, const TAddress& to, uint64_t amount, uint32_t no) {
  return SentBy(MigrateOf(no, to, amount), from, 1700000004000 + no);
}

inline TValidateReward Reward(uint8_t kind, const TAddress& to, uint64_t amount) {
  // A reward is not sent by anyone, so it carries the fixed date 1700000005000 instead of a
  // per-number one.
  TValidateReward r = RewardTo(to, amount);
  r.Kind = kind;
  r.Date = 1700000005000;
  return r;
}

inline TValidate40 Validate40(const TAddress& from, const TValidateReward& reward, uint32_t no) {
  return SentBy(Validate40Of(no, HashFilled(0x40), reward), from, 1700000006000 + no);
}

inline TValidate40x4 Validate4(const TAddress& from, const std::array<TValidateReward, 4>& rewards,
                               uint32_t no) {
  return SentBy(Validate40x4Of(no, HashFilled(0x44), rewards), from, 1700000007000 + no);
}

inline TValidate FeeValidate(const TAddress& from, uint64_t reward, uint32_t no) {
  return SentBy(ValidateOf(no, HashFilled(0x99), reward), from, 1700000008000 + no);
}

inline TBlock Block(const TAddress& miner, const THashValue& hash, const THashValue& prev, uint64_t indexTo,
                    uint64_t reward) {
  TBlockData d;
  d.Nonce = 77;
  d.Hash = hash;
  d.PrevBlockHash = prev;
  d.IndexTo = indexTo;
  d.StakeAmount = 123456;
  d.Reward = reward;
  return SentBy(BlockOf(d), miner, 1700000009000);
}

inline TBytes IconPayload(const TBytes& png = {}) { return Payload(IconOf(png)); }

// A record store in a temporary folder, a log the test can read, and state caches on it.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FUI is kept so tests can read back the lines written to the UI.
    FUI = std::make_shared<TCaptureUI>();
    SetUI(FUI);
    SetLogs(std::make_shared<TLog>(TLogLevel::LOG_TRACE, (FDir / "logs").string()));
    // The store sits in the data subfolder and is opened here, before any cache, because OpenCache
    // hands FDb.get() to the cache.
    FDb = std::make_unique<TDatabase>(DataPath());
    FDb->Open();
  }

  void TearDown() override {
    // The cache holds a raw pointer to the store, so it is released first.
    FCache.reset();
    FDb.reset();
    SetLogs(nullptr);
    SetUI(nullptr);
  }

  std::string DataPath() const { return (FDir / "data").string(); }

  void Append(const std::vector<TBytes>& payloads) { FDb->AppendData(payloads); }

  // A new cache on the store, opened (the previous one is closed first).
  TCache& OpenCache(unsigned workers = 0) {
    // The old cache is closed before the new one opens on the same folder.
    FCache.reset();
    FCache = std::make_unique<TCache>(FDb.get());
    // Zero leaves the cache's own worker count in place.
    if (workers) FCache->SetWorkerCount(workers);
    FCache->Open();
    return *FCache;
  }

  // Appends and applies.
  void Apply(const std::vector<TBytes>& payloads) {
    Append(payloads);
    // This needs a cache from OpenCache; FCache is null until then.
    FCache->Update();
  }

  std::vector<std::string> Lines() { return FUI->Lines(); }
  size_t CountLines(const std::string& text) {
    const auto lines = Lines();
    // Counts lines that contain text, not how many times it occurs.
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  // Names of the files of the store's folder that begin with prefix, sorted.
  std::vector<std::string> Files(const std::string& prefix = "cache") const {
    std::vector<std::string> names;
    // directory_iterator gives no order, hence the sort below.
    for (const auto& entry : std::filesystem::directory_iterator(DataPath())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void RemoveCacheFiles() const {
    // Deletes every file whose name starts with cache, so the next OpenCache finds none to load.
    for (const std::string& name : Files("cache"))
      std::filesystem::remove(std::filesystem::path(DataPath()) / name);
  }

  // Declared first, so it is destroyed last and the folder outlives the store and cache members.
  TTempDir FDir{"veltra-cache"};
  std::shared_ptr<TCaptureUI> FUI;
  std::unique_ptr<TDatabase> FDb;
  std::unique_ptr<TCache> FCache;
};

}  // namespace veltra::test::cache
