#pragma once

// Record builders and a store-plus-cache fixture for the state cache tests. Records are
// not signed: the cache checks no signature, and each record's hash still differs by its
// fields.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_intf.h"
#include "common/app_logs.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "storage/blockchain_cache.h"
#include "storage/database_core.h"
#include "support/temp_dir.h"

namespace veltra::test::cache {

inline TAddress Addr(uint8_t n) {
  TAddress a;
  std::memset(a.Data, n, sizeof(a.Data));
  return a;
}

inline THashValue HashOf(uint8_t n) {
  THashValue h;
  std::memset(h.Data, n, sizeof(h.Data));
  return h;
}

inline TBytes Payload(uint16_t typeCode, const TBytes& body) {
  TBytes p;
  TCode::Append(p, typeCode);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

template <typename R>
TBytes Payload(const R& record) {
  return Payload(R::TypeCode, record.ToBytes());
}

inline TMint Mint(const TAddress& from, const std::string& ticker, uint64_t amount, uint64_t fee, uint32_t no,
                  uint8_t digits = 8, const std::string& name = "Name") {
  TMint m;
  m.SenderAddress = from;
  m.No = no;
  m.Name = name;
  m.Ticker = ticker;
  m.Digits = digits;
  m.Amount = amount;
  m.Fee = fee;
  m.Description = "Description of " + ticker;
  m.IconURL = "https://icons/" + ticker;
  m.Date = 1700000000000 + no;
  return m;
}

inline TLiquidityMint LiquidityMint(const TAddress& from, const std::string& ticker, uint64_t amount,
                                    uint8_t digits, uint64_t liquidity, uint64_t fee, uint32_t no) {
  TLiquidityMint m;
  m.SenderAddress = from;
  m.No = no;
  m.Name = "Liquid " + ticker;
  m.Ticker = ticker;
  m.Digits = digits;
  m.Amount = amount;
  m.Liquidity = liquidity;
  m.Fee = fee;
  m.Description = "liquid";
  m.IconURL = "";
  m.Date = 1700000001000 + no;
  return m;
}

inline TBurn Burn(const TAddress& from, uint64_t tokenId, uint64_t amount, uint64_t fee, uint32_t no) {
  TBurn b;
  b.SenderAddress = from;
  b.No = no;
  b.TokenId = tokenId;
  b.Amount = amount;
  b.Fee = fee;
  b.Date = 1700000002000 + no;
  return b;
}

inline TTransfer Transfer(const TAddress& from, const TAddress& to, uint64_t tokenId, uint64_t amount,
                          uint64_t fee, uint32_t no) {
  TTransfer t;
  t.SenderAddress = from;
  t.Data.No = no;
  t.Data.TokenId = tokenId;
  t.Data.To = to;
  t.Data.Amount = amount;
  t.Data.Fee = fee;
  t.Date = 1700000003000 + no;
  return t;
}

template <typename R = TStake>
R Stake(const TAddress& from, uint64_t amount, uint64_t fee, uint32_t no, TUnixTimestamp date) {
  R s;
  s.SenderAddress = from;
  s.Data.No = no;
  s.Data.Amount = amount;
  s.Data.Fee = fee;
  s.Date = date;
  return s;
}

inline TMigrate Migrate(const TAddress& from, const TAddress& to, uint64_t amount, uint32_t no) {
  TMigrate m;
  m.SenderAddress = from;
  m.Data.No = no;
  m.Data.To = to;
  m.Data.Amount = amount;
  m.Date = 1700000004000 + no;
  return m;
}

inline TValidateReward Reward(uint8_t kind, const TAddress& to, uint64_t amount) {
  TValidateReward r;
  r.Kind = kind;
  r.Date = 1700000005000;
  r.Address = to;
  r.Amount = amount;
  return r;
}

inline TValidate40 Validate40(const TAddress& from, const TValidateReward& reward, uint32_t no) {
  TValidate40 v;
  v.SenderAddress = from;
  v.Data.No = no;
  v.Data.TxHash = HashOf(0x40);
  v.Data.Reward = reward;
  v.Date = 1700000006000 + no;
  return v;
}

inline TValidate40x4 Validate4(const TAddress& from, const std::array<TValidateReward, 4>& rewards,
                               uint32_t no) {
  TValidate40x4 v;
  v.SenderAddress = from;
  v.Data.No = no;
  v.Data.TxHash = HashOf(0x44);
  for (size_t i = 0; i < 4; ++i) v.Data.Rewards[i] = rewards[i];
  v.Date = 1700000007000 + no;
  return v;
}

inline TValidate FeeValidate(const TAddress& from, uint64_t reward, uint32_t no) {
  TValidate v;
  v.SenderAddress = from;
  v.Data.No = no;
  v.Data.ToHash = HashOf(0x99);
  v.Data.Reward = reward;
  v.Date = 1700000008000 + no;
  return v;
}

inline TBlock Block(const TAddress& miner, const THashValue& hash, const THashValue& prev, uint64_t indexTo,
                    uint64_t reward) {
  TBlock b;
  b.SenderAddress = miner;
  b.Data.Nonce = 77;
  b.Data.Hash = hash;
  b.Data.PrevBlockHash = prev;
  b.Data.IndexTo = indexTo;
  b.Data.StakeAmount = 123456;
  b.Data.Reward = reward;
  b.Date = 1700000009000;
  return b;
}

inline TBytes IconPayload(const TBytes& png = {}) {
  TIconData icon;
  icon.Bytes = png;
  return Payload(icon);
}

// Collects the lines the log hands to the front end.
class TCaptureUI : public IUI {
 public:
  void Run() override {}
  void DoTerminate() override {}
  void DoMessage(const std::string& AMessage) override {
    std::lock_guard lock(FMutex);
    FLines.push_back(AMessage);
  }
  void ShowMessage(const std::string&, TProc) override {}
  void ShowException(const std::string&, TProc) override {}
  void ShowWarning(const std::string&, TProc) override {}
  void DoSynchronize(uint64_t, uint64_t) override {}
  void DataChange() override {}
  void DoConnectionFailed(const std::string&) override {}

  std::vector<std::string> Lines() {
    std::lock_guard lock(FMutex);
    return FLines;
  }
  void Clear() {
    std::lock_guard lock(FMutex);
    FLines.clear();
  }

 private:
  std::mutex FMutex;
  std::vector<std::string> FLines;
};

// A record store in a temporary folder, a log the test can read, and state caches on it.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FUI = std::make_shared<TCaptureUI>();
    SetUI(FUI);
    SetLogs(std::make_shared<TLog>(TLogLevel::LOG_TRACE, (FDir / "logs").string()));
    FDb = std::make_unique<TDatabase>(DataPath());
    FDb->Open();
  }

  void TearDown() override {
    FCache.reset();
    FDb.reset();
    SetLogs(nullptr);
    SetUI(nullptr);
  }

  std::string DataPath() const { return (FDir / "data").string(); }

  void Append(const std::vector<TBytes>& payloads) { FDb->AppendData(payloads); }

  // A new cache on the store, opened (the previous one is closed first).
  TCache& OpenCache(unsigned workers = 0) {
    FCache.reset();
    FCache = std::make_unique<TCache>(FDb.get());
    if (workers) FCache->SetWorkerCount(workers);
    FCache->Open();
    return *FCache;
  }

  // Appends and applies.
  void Apply(const std::vector<TBytes>& payloads) {
    Append(payloads);
    FCache->Update();
  }

  std::vector<std::string> Lines() { return FUI->Lines(); }
  size_t CountLines(const std::string& text) {
    const auto lines = Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  // Names of the files of the store's folder that begin with prefix, sorted.
  std::vector<std::string> Files(const std::string& prefix = "cache") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(DataPath())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void RemoveCacheFiles() const {
    for (const std::string& name : Files("cache")) std::filesystem::remove(std::filesystem::path(DataPath()) / name);
  }

  TTempDir FDir{"veltra-cache"};
  std::shared_ptr<TCaptureUI> FUI;
  std::unique_ptr<TDatabase> FDb;
  std::unique_ptr<TCache> FCache;
};

}  // namespace veltra::test::cache
