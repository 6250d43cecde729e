#include "storage/blockchain_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/app_date_utils.h"
#include "common/app_intf.h"
#include "common/app_logs.h"
#include "common/app_measure.h"
#include "common/app_paths.h"
#include "ledger/blockchain_transactions.h"
#include "ledger/icon_utils.h"
#include "storage/blockchain_cache.h"
#include "storage/database_core.h"

namespace veltra {

namespace {

TBytes HashBytes(const THashValue& hash) { return hash.ToBytes(); }

}  // namespace

// ---- construction --------------------------------------------------------------------------

TBlockchainCore::TBlockchainCore() : TBlockchainCore(ProgramFolder().string()) {}

TBlockchainCore::TBlockchainCore(const std::string& PathToData) {
  Log("prepare to start ...", TLevel::INFO);
  const std::string dataPath = (std::filesystem::path(PathToData) / "data").string();
  std::string stateFile;  // the state file before the start saves one
  try {
    FDatabase = std::make_unique<TDatabase>(dataPath);
    FDatabase->SetIndexIn(TIndexIn::Disk);
    FCache = std::make_unique<TCache>(FDatabase.get());
    // Every check of the start comes before anything in the data folder is written: the
    // store's open is decided (a record that no entry acknowledges is kept only when it is
    // a whole record whose signature verifies; an acknowledged one need only be whole, as a
    // follower stores its upstream's records unchecked; the saved state acknowledges what it
    // counts, and one that counts more records than the data files lead to stops the start),
    // then the state is loaded or replayed on those records. Only then does the store write
    // its mends, and then the state its file.
    // A record that proves itself also ends where its fields end: one whose length prefix
    // took bytes of the next record is no record an append wrote.
    const auto check = [](std::span<const uint8_t> payload, TDatabase::TRecordProof proof) {
      const bool proven = proof == TDatabase::TRecordProof::Proven;
      CheckRecord(payload, proven);
      if (proven) CheckRecordEndsWithItsFields(payload);
    };
    FDatabase->DecideOpen(
        check, static_cast<int64_t>(std::min<uint64_t>(FCache->SavedCount(), static_cast<uint64_t>(INT64_MAX))),
        FCache->CacheFileName());
    FCache->Load();
    // What the state counts acknowledges those records: it must count them where they are.
    if (!FCache->SavedStateOutOfPlace().empty())
      throw Exception("Record store: " + FCache->SavedStateOutOfPlace() + "; no file was changed");
    stateFile = FCache->CacheFileName();
    FDatabase->Mend();
    try {
      FCache->SaveLoaded();
      TDatabase::MendStepDone("state written");
    } catch (const EStateFileNoRoom& e) {
      // The records are in place and the state in memory is whole: the node runs on it.
      // The save left no part of a file, and the earlier state files are as they were.
      FSaveTries = 1;
      Log(fmt::format("The state file could not be saved in {} ({}); the node runs on the state in memory "
                      "({} records applied) and tries the save again every {} s",
                      dataPath, e.what(), FCache->CacheIndex(), StateSaveRetryInterval.count()),
          TLevel::ERROR);
    }
  } catch (const std::exception& e) {
    // A start that stopped saves no state.
    if (FCache) FCache->ForgetUnsaved();
    std::string changed = FDatabase ? FDatabase->Mended() : std::string();
    if (FCache && !stateFile.empty() && FCache->CacheFileName() != stateFile)
      changed += (changed.empty() ? "" : "; ") + std::string("wrote the state file ") + FCache->CacheFileName();
    const std::string unmended = FDatabase ? FDatabase->Unmended() : std::string();
    FCache.reset();
    FDatabase.reset();
    if (changed.empty()) {
      if (!unmended.empty())
        Log("Record store: the start stopped before the store was mended (" + unmended + "); every file in " +
                dataPath + " is as it was",
            TLevel::ERROR);
      throw;
    }
    const std::string said = "the start had changed the data folder " + dataPath + ": " + changed +
                             (unmended.empty() ? "" : "; not done: " + unmended);
    Log("Record store: " + said, TLevel::ERROR);
    throw Exception(std::string(e.what()) + " (" + said + ")");
  }
  if (FCache->SaveDue()) FSaveRetries = std::thread([this] { RetryStateSaveLoop(); });
  Log("TBlockchainCore.Create Ok", TLevel::DEBUG);
}

TBlockchainCore::~TBlockchainCore() {
  StopStateSaveRetries();
  FCache.reset();
  FDatabase.reset();
}

// ---- the state file's save after a start that found no room ---------------------------------

bool TBlockchainCore::StateSaveDue() {
  auto guard = Enter();
  return FCache->SaveDue();
}

bool TBlockchainCore::RetryStateSave() {
  const TLongHold hold(*this);
  auto guard = Enter();
  if (!FCache->SaveDue()) return true;
  // A state behind its store is not saved (it would be refused); it is tried again once the
  // state has been brought up.
  if (FCache->UpdateFailed()) return false;
  try {
    FCache->SaveLoaded();
  } catch (const std::exception& e) {
    ++FSaveTries;
    const bool forRoom = dynamic_cast<const EStateFileNoRoom*>(&e) != nullptr;
    if (forRoom != FSaveFailedForRoom)
      Log(fmt::format("The state file could not be saved again ({}); tried {} times, the next try in {} s",
                      e.what(), FSaveTries, StateSaveRetryInterval.count()),
          TLevel::ERROR);
    FSaveFailedForRoom = forRoom;
    return false;
  }
  Log(fmt::format("The state file was saved: {} ({} records applied), after {} tries that found no room",
                  FCache->CacheFileName(), FCache->CacheIndex(), FSaveTries),
      TLevel::INFO);
  return true;
}

void TBlockchainCore::RetryStateSaveLoop() {
  std::unique_lock lock(FSaveRetryLock);
  while (!FSaveRetryWake.wait_for(lock, StateSaveRetryInterval, [this] { return FSaveRetryStop; })) {
    lock.unlock();
    bool saved = false;
    try {
      saved = RetryStateSave();
    } catch (const std::exception& e) {
      Log(std::string("The state file's save failed: ") + e.what(), TLevel::ERROR);
    }
    lock.lock();
    if (saved) return;
  }
}

void TBlockchainCore::StopStateSaveRetries() {
  if (!FSaveRetries.joinable()) return;
  {
    std::lock_guard guard(FSaveRetryLock);
    FSaveRetryStop = true;
  }
  FSaveRetryWake.notify_all();
  FSaveRetries.join();
}

// ---- forwarders ------------------------------------------------------------------------------

uint64_t TBlockchainCore::Balance(const TAddress& Address, uint64_t TokenId) {
  auto guard = Enter();
  return FCache->GetBalance(Address, TokenId);
}

uint64_t TBlockchainCore::StakingBalance(const TAddress& Address) {
  auto guard = Enter();
  return FCache->GetStakingBalance(Address);
}

uint64_t TBlockchainCore::AvailableBalance(const TAddress& Address) {
  auto guard = Enter();
  return FCache->GetAvailableBalance(Address);
}

TToken TBlockchainCore::GetTokenData(const std::string& Name, bool Required) {
  auto guard = Enter();
  return FCache->GetTokenData(Name, Required);
}

std::vector<TToken> TBlockchainCore::GetTokensData() {
  auto guard = Enter();
  return FCache->GetTokens();
}

uint32_t TBlockchainCore::GetNo(const TAddress& Address) {
  auto guard = Enter();
  return FCache->GetNo(Address);
}

uint32_t TBlockchainCore::IncNo(const TAddress& Address) {
  auto guard = Enter();
  return FCache->IncNo(Address);
}

uint64_t TBlockchainCore::GetRewardBalance(const TAddress& AAddress) {
  auto guard = Enter();
  return FCache->GetRewardBalance(AAddress);
}

int64_t TBlockchainCore::RecordsCount() {
  auto guard = Enter();
  return FDatabase->Count();
}

int64_t TBlockchainCore::RecordsHeld() const noexcept { return FDatabase->HeldCount(); }

int64_t TBlockchainCore::BlocksHeld() const noexcept { return FCache->BlocksHeld(); }

int32_t TBlockchainCore::Valid4RecordsCount() {
  auto guard = Enter();
  return FCache->Valid4TxCount();
}

void TBlockchainCore::WriteData(const TBytes& Data) {
  auto guard = Enter();
  FDatabase->AppendData({Data});
}

std::vector<TBytes> TBlockchainCore::ReadData(uint64_t Index, uint64_t Count) {
  auto guard = Enter();
  return FDatabase->ReadData(static_cast<int64_t>(Index), static_cast<int64_t>(Count));
}

TBytes TBlockchainCore::ReadRawData(int64_t StartIndex) {
  auto guard = Enter();
  return FDatabase->ReadRawSize(StartIndex, RAW_DATA_ANSWER_SIZE);
}

TBytes TBlockchainCore::ReadRawData(uint64_t Index, uint64_t Count) {
  auto guard = Enter();
  return FDatabase->ReadRawData(static_cast<int64_t>(Index), static_cast<int64_t>(Count));
}

void TBlockchainCore::EnumTxns(const TTxFilterPredicate& Proc) {
  const TLongHold hold(*this);
  auto guard = Enter();
  FCache->EnumTxns(Proc);
}

void TBlockchainCore::EnumTxnsInSteps(const TTxFilterPredicate& Proc, const TRecordFilter& Filter) {
  // Records are only ever appended: the ones below the count taken here stay as they are,
  // so each step can take up where the last one ended, and read without the monitor.
  int64_t end = 0;
  {
    auto guard = Enter();
    end = FDatabase->Count();
  }
  constexpr int64_t FirstStepSize = 32;
  int64_t step = FirstStepSize;
  bool doContinue = true;
  std::vector<size_t> offsets;  // of each record of the step in raw
  std::vector<size_t> wanted;   // positions in the step of the records to view, newest first
  std::vector<TTransactionInfo> views;
  auto passes = [&Filter](std::span<const uint8_t> payload) {
    if (!Filter) return true;
    try {
      return Filter(payload);
    } catch (const std::exception&) {
      return true;  // the view raises what there is to raise
    }
  };
  while (end > 0 && doContinue) {
    if (CancelRequested()) throw EServiceUnavailable("Request cancelled");
    const int64_t start = std::max<int64_t>(0, end - step);
    const TBytes raw = FDatabase->ReadRawData(start, end - start);
    offsets.clear();
    for (size_t pos = 0; pos < raw.size();) {
      if (raw.size() - pos < RAW_LENGTH_SIZE) throw ERangeError("record store: a record cut short");
      uint32_t length;
      std::memcpy(&length, raw.data() + pos, sizeof(length));
      if (length > raw.size() - pos - RAW_LENGTH_SIZE) throw ERangeError("record store: a record cut short");
      offsets.push_back(pos);
      pos += RAW_LENGTH_SIZE + length;
    }
    auto payloadAt = [&](size_t i) {
      uint32_t length;
      std::memcpy(&length, raw.data() + offsets[i], sizeof(length));
      return std::span<const uint8_t>(raw).subspan(offsets[i] + RAW_LENGTH_SIZE, length);
    };
    wanted.clear();
    for (size_t i = offsets.size(); i-- > 0;)
      if (passes(payloadAt(i))) wanted.push_back(i);
    views.clear();
    if (!wanted.empty()) {
      const TLongHold hold(*this);
      auto guard = Enter();
      views.reserve(wanted.size());
      for (const size_t i : wanted) {
        TTransactionInfo info = FCache->ToTransactionInfo(static_cast<uint64_t>(start) + i, payloadAt(i));
        if (!info.TxType.empty()) views.push_back(std::move(info));
      }
    }
    for (size_t i = 0; i < views.size() && doContinue; ++i) Proc(views[i], doContinue);
    end = start;
    step = std::min(step * 2, TCache::EnumChunkSize);
  }
}

TTransactionInfo TBlockchainCore::GetTransactionInfo(int64_t Index) {
  auto guard = Enter();
  return FCache->GetTransactionInfo(Index);
}

TTransactionInfo TBlockchainCore::GetTransactionInfo(const THashValue& TxHash) {
  auto guard = Enter();
  return FCache->GetTransactionInfo(TxHash);
}

TBlockInfo TBlockchainCore::GetBlockInfo(const THashValue& Hash) {
  auto guard = Enter();
  return FCache->GetBlockInfo(Hash);
}

std::vector<TBlockInfo> TBlockchainCore::GetLastBlocksInfo(int64_t Skip, int64_t Count) {
  // Stored records never change: the monitor is held only while the block list is copied;
  // the records are read and viewed outside it, so that lists built at once do not wait for
  // one another.
  std::vector<int64_t> indexes;
  {
    const TLongHold hold(*this);
    auto guard = Enter();
    indexes = FCache->LastBlockIndexes(Skip, Count);
  }
  const std::vector<TBytes> records = FDatabase->ReadRecords(indexes);
  std::vector<TBlockInfo> result;
  result.reserve(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i)
    result.push_back(FCache->ToBlockInfo(static_cast<uint64_t>(indexes[i]), records[i]));
  return result;
}

THashValue TBlockchainCore::GetLastBlockHash() {
  auto guard = Enter();
  return FCache->GetLastBlockHash();
}

TBlock TBlockchainCore::GetLastBlock() {
  auto guard = Enter();
  return FCache->GetLastBlock();
}

int64_t TBlockchainCore::GetIndexOf(const THashValue& TxHash) {
  auto guard = Enter();
  return FCache->GetTransactionIndexByHash(TxHash);
}

// ---- own logic ---------------------------------------------------------------------------------

TStakingInfo TBlockchainCore::GetStakingInfo(const TAddress& AAddress) {
  auto guard = Enter();
  TStakingInfo Result;
  const TUnixTimestamp First = FCache->GetStakingDate(AAddress);
  if (First != 0) {
    // Whole days between the two local times, counted in milliseconds so the truncation
    // is exact.
    const double first = UnixTimestamp::ToDateTime(First, false);
    const double now = UnixTimestamp::LocalNow();
    const double ms = std::round(std::fabs(now - first) * MSecsPerDay);
    Result.Days = static_cast<int32_t>(std::min(ms / MSecsPerDay, 2147483647.0));
  }
  return Result;
}

TBytes TBlockchainCore::DoTransaction(const TBytes& Bytes) {
  // Batch validation takes the monitor itself, after the batch's pure checks.
  TMeasure M = TMeasure::Start();
  int32_t Count = 0;
  TBytes Result;

  const TUpdateProc updateProc = [this, &Bytes, &M](const TBytes& B) {
    try {
      M.Step("Validate: %dms");
      Log("FDatabase.AppendRawData " + std::to_string(Bytes.size()), TLevel::DEBUG);
      FDatabase->AppendRawData(B);
      M.Step("Save: %dms");
      Log("FCache.Update", TLevel::DEBUG);
      FCache->Update();
      M.Step("CacheUpdate: %dms");
    } catch (const std::exception& e) {
      Log(std::string("Error in UpdateProc: ") + e.what(), TLevel::ERROR);
      throw;
    }
  };
  const TNoUpdateDataProc iconProc = [](const TBytes& Icon, const std::string& Name) {
    try {
      SaveIcon(Icon, Name);
    } catch (const std::exception& e) {
      Log(std::string("Error in NoUpdateDataProc: ") + e.what(), TLevel::ERROR);
      throw;
    }
  };

  try {
    const TValidateOptions options{TValidateOption::SkipSign, TValidateOption::SetTime,
                                   TValidateOption::CheckStakeAmount, TValidateOption::CheckValidateReward};
    Result = HashBytes(DoValidateTransactions(Bytes, Count, options, updateProc, iconProc, false));
  } catch (const std::exception& e) {
    Log(std::string("Error in TBlockchainCore.DoTransaction: ") + e.what(), TLevel::ERROR);
    throw;
  }
  Log(fmt::format("Execute {} transactions ({} bytes) in time: {}ms", Count, Bytes.size(), M.Elapsed()),
      TLevel::INFO);
  Log(M.ToString(), TLevel::INFO);
  Log("Hash: " + THashValue(Result).ToText(), TLevel::INFO);
  return Result;
}

TBytes TBlockchainCore::DoValidation(const TBytes& Bytes) {
  // Batch validation takes the monitor itself, after the batch's pure checks.
  TMeasure M = TMeasure::Start();
  int32_t Count = 0;
  const TBytes Result =
      HashBytes(DoValidateTransactions(Bytes, Count, TValidateOptions(), nullptr, nullptr, false));
  M.Step("Validate: %dms");
  Log(fmt::format("Validate {} transactions ({} bytes) in time: {}ms", Count, Bytes.size(), M.Elapsed()),
      TLevel::INFO);
  Log("Hash: " + THashValue(Result).ToText(), TLevel::INFO);
  return Result;
}

void TBlockchainCore::SetCacheUpdateHook(TProc Hook) {
  auto guard = Enter();
  FCacheUpdateHook = std::move(Hook);
}

void TBlockchainCore::UpdateCache() {
  try {
    if (FCacheUpdateHook) FCacheUpdateHook();
    FCache->Update();
  } catch (const std::exception& e) {
    Log(std::string("cache update exception ") + e.what(), TLevel::ERROR);
    throw EStateBehind(fmt::format("{} of {} stored records applied: {}", FCache->CacheIndex(),
                                   FDatabase->Count(), e.what()));
  }
}

bool TBlockchainCore::StateBehind() {
  auto guard = Enter();
  return static_cast<int64_t>(FCache->CacheIndex()) < FDatabase->Count();
}

void TBlockchainCore::UpdateState() {
  const TLongHold hold(*this);
  auto guard = Enter();
  if (!StateBehind()) return;
  Log(fmt::format("Bringing the ledger state up to its store: {} of {} records applied", FCache->CacheIndex(),
                  FDatabase->Count()),
      TLevel::INFO);
  UpdateCache();
}

std::unique_lock<std::recursive_mutex> TBlockchainCore::Enter() {
  if (!InShortReadScope()) return Lock(*this);
  std::unique_lock<std::recursive_mutex> guard = TryLockForShortRead();
  if (!guard.owns_lock()) throw ELedgerBusy("The ledger is busy");
  return guard;
}

std::unique_lock<std::recursive_mutex> TBlockchainCore::TryLockForShortRead() {
  // Bounded in tries, never a yield nor a sleep: the caller serves other connections. The
  // tries are spaced by a processor pause, so that together they outlast another short read
  // (a socket thread's request is handed to a worker only when the monitor stays taken).
  for (int tries = 0; tries < ShortReadSpins; ++tries) {
    if (FLongHolds.load() > 0) return {};
    std::unique_lock<std::recursive_mutex> guard = TryLock(*this);
    if (guard.owns_lock()) return guard;
    CpuRelax();
  }
  return {};
}

void TBlockchainCore::WriteRawData(const TBytes& Data) {
  const TLongHold hold(*this);
  auto guard = Enter();
  int32_t Count = 0;
  // Records are judged against the state: it must hold every stored record first.
  UpdateState();

  // Called once per piece. The checks have proved that the state takes every record of
  // the piece, so a failure here is one of the store or of reading it back.
  const TUpdateProc updateProc = [this](const TBytes& B) {
    try {
      FDatabase->AppendRawData(B);
    } catch (const std::exception& e) {
      Log(std::string("write data exception ") + e.what(), TLevel::ERROR);
      throw;
    }
    UpdateCache();
  };

  const TValidateOptions options{TValidateOption::SkipSign, TValidateOption::SkipBalances};
  DoValidateTransactions(Data, Count, options, updateProc, nullptr, true);
  Log(fmt::format("Raw data saved: {} records ({} bytes)", Count, Data.size()), TLevel::INFO);
}

}  // namespace veltra
