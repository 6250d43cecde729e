#include "node/miner_core.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <random>

#include "common/app_intf.h"
#include "common/app_logs.h"
#include "crypto/crypto_types.h"
#include "ledger/blockchain_data.h"
#include "storage/blockchain_core.h"
#include "storage/blockchain_pow.h"

namespace veltra {

namespace {

// Two draws from 0 to 2^31 - 2, multiplied: the first nonce lies below 2^62.
uint64_t RandomStartNonce() {
  std::mt19937_64 generator(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      static_cast<uint64_t>(std::random_device{}()));
  std::uniform_int_distribution<int64_t> draw(0, 2147483646);
  const int64_t a = draw(generator);
  const int64_t b = draw(generator);
  return static_cast<uint64_t>(a * b);
}

// "none" for no block yet, else the first 40 of the 64 hex digits of its hash and "...".
std::string LastBlockText(const THashValue& Prev) {
  if (Prev.IsEmpty()) return "none";
  return Prev.ToText().substr(0, 40) + "...";
}

}  // namespace

std::chrono::milliseconds NextMinerPause(std::chrono::milliseconds Current, const TMinerPauses& Pauses) {
  if (Current.count() <= 0) return std::min(Pauses.First, Pauses.Longest);
  return Current >= Pauses.Longest / 2 ? Pauses.Longest : Current * 2;
}

std::vector<std::string> TRepeatedLine::Note(const std::string& Text, TClock::time_point Now) {
  if (Text != FText) {
    std::vector<std::string> lines = End();
    lines.push_back(Text);
    FText = Text;
    FLastLine = Now;
    return lines;
  }
  ++FRepeats;
  if (Now - FLastLine < FInterval) return {};
  FLastLine = Now;
  return End(false);
}

std::vector<std::string> TRepeatedLine::End(bool Forget) {
  std::vector<std::string> lines;
  if (FRepeats > 0)
    lines.push_back(FText + " (repeated " + std::to_string(FRepeats) + (FRepeats == 1 ? " time)" : " times)"));
  FRepeats = 0;
  if (Forget) FText.clear();
  return lines;
}

TMinerCore::TMinerCore(TBlockchainCore& BlockchainCore, TMinerPauses Pauses)
    : FBlockchainCore(BlockchainCore), FNonce(RandomStartNonce()), FPauses(Pauses) {}

TMinerCore::~TMinerCore() { Stop(); }

void TMinerCore::Start() {
  if (FTask.joinable()) {
    if (FActive.load()) return;
    FTask.join();  // a terminated thread that was not joined yet
  }
  {
    std::lock_guard lock(FMutex);
    FSignalled = false;  // the first pass waits for the first DataChange
  }
  FActive.store(true);
  FTask = std::thread([this] { Mine(); });
}

void TMinerCore::Terminate() {
  FActive.store(false);
  Resume();  // a sleeping thread wakes, sees the miner inactive and ends
}

void TMinerCore::Stop() {
  Terminate();
  if (FTask.joinable()) FTask.join();
}

void TMinerCore::DataChange() {
  if (FActive.load()) Resume();
}

bool TMinerCore::WaitForPasses(uint64_t Count, uint32_t TimeoutMs) {
  std::unique_lock lock(FPassMutex);
  return FPassEvent.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                             [&] { return FPasses.load() >= Count; });
}

void TMinerCore::Suspend(bool Always) {
  std::lock_guard lock(FMutex);
  // A wake that came while this pass ran asks for another pass: it is not lost.
  if (Always || FWakes == FPassWakes) FSignalled = false;
}

void TMinerCore::Resume() {
  {
    std::lock_guard lock(FMutex);
    FSignalled = true;
    ++FWakes;
  }
  FEvent.notify_all();
}

bool TMinerCore::WaitForResume() {
  std::unique_lock lock(FMutex);
  FEvent.wait(lock, [&] { return FSignalled; });
  FPassWakes = FWakes;
  return true;
}

void TMinerCore::Mine() {
  const auto write = [](const std::vector<std::string>& lines) {
    for (const auto& line : lines) Log(line, TLevel::ERROR);
  };
  while (WaitForResume() && FActive.load()) {
    const int64_t count = LedgerCount();
    bool failed = false;
    try {
      Pass();
      FPause = std::chrono::milliseconds(0);
      write(FFailures.End());
    } catch (const std::exception& e) {
      failed = true;
      write(FFailures.Note(std::string("Mine exception: ") + e.what(), TRepeatedLine::TClock::now()));
    }
    {
      std::lock_guard lock(FPassMutex);
      FPasses.fetch_add(1);
    }
    FPassEvent.notify_all();
    if (failed && FActive.load()) {
      // The next pass begins after the pause, with the nonce carried on.
      FPause = NextMinerPause(FPause, FPauses);
      PauseAfterFailure(count);
      Resume();
    }
  }
  write(FFailures.End());
}

int64_t TMinerCore::LedgerCount() {
  try {
    return FBlockchainCore.RecordsCount();
  } catch (const std::exception&) {
    return -1;  // a ledger that cannot say: the pass that reads it fails and says why
  }
}

void TMinerCore::PauseAfterFailure(int64_t Count) {
  const auto until = std::chrono::steady_clock::now() + FPause;
  std::unique_lock lock(FMutex);
  for (;;) {
    // Wakes are counted from before the ledger is read: one that comes during the read is
    // looked at again. The ledger is read without the miner's lock, which guards its fields.
    const uint64_t wakes = FWakes;
    lock.unlock();
    const bool grown = LedgerCount() != Count;
    lock.lock();
    if (grown) {
      FPause = std::chrono::milliseconds(0);
      return;
    }
    if (!FEvent.wait_until(lock, until, [&] { return !FActive.load() || FWakes != wakes; })) return;
    if (!FActive.load()) return;
  }
}

void TMinerCore::Pass() {
  // The core goes away only after this thread was joined; an empty view means shutdown
  // (or a miner used without a core): nothing to mine.
  const auto core = AppCore();
  if (!core) {
    Suspend();
    return;
  }
  const TAddress address(core->GetAddress());
  if (FBlockchainCore.StakingBalance(address) < MIN_MINING_STAKE) {
    Suspend();
    return;
  }
  const int64_t count = FBlockchainCore.RecordsCount();
  if (count <= 0) {
    Suspend();
    return;
  }

  const TBlock last = FBlockchainCore.GetLastBlock();
  const THashValue prev = last.Data.Hash;
  const uint64_t start = NextBlockStart(prev.IsEmpty(), last.Data.IndexTo);
  Log("Mining... (Last block: " + LastBlockText(prev) + ")", TLevel::INFO);

  // The window: at most MINER_WINDOW records from start, none when start lies past the last
  // record (a last block that claims records the ledger does not hold yet).
  const uint64_t records = static_cast<uint64_t>(count);
  const uint64_t end = start < records ? std::min(records - 1, start + (MINER_WINDOW - 1)) : start;
  const uint64_t stakeAmount = FBlockchainCore.StakingBalance(TAddress(core->GetAddress()));
  TBytes covered;
  if (start < records) covered = FBlockchainCore.ReadRawData(start, end - start + 1);
  const uint64_t reward = FBlockchainCore.SumFee(covered);
  const uint64_t target = GetTarget(stakeAmount);
  if (reward == 0) {
    Suspend();
    Log("Mining suspended: No transactions", TLevel::INFO);
    return;
  }

  while (FActive.load()) {
    // The ledger changed under the search: the next pass starts at once with fresh data.
    if (FBlockchainCore.RecordsCount() != count) return;
    if (!(FBlockchainCore.GetLastBlockHash() == prev)) {
      Log("Mining canceled: Last block changed", TLevel::INFO);
      return;
    }
    const uint64_t nonce = FNonce;
    const TBytes hash = GetMiningHash(nonce, covered);
    ++FNonce;
    if (FNonce == std::numeric_limits<uint64_t>::max()) FNonce = 0;
    FNoncesTried.fetch_add(1, std::memory_order_relaxed);
    if (HashToUInt64(hash) < target) {
      // The search checked the ledger before every nonce: a wake during it brings nothing
      // the block does not cover.
      Suspend(true);
      TBlockData data;
      data.Nonce = nonce;
      data.Hash = THashValue(hash);
      data.PrevBlockHash = prev;
      data.IndexTo = end;
      data.StakeAmount = stakeAmount;
      data.Reward = reward;
      const std::string result = core->DoMineBlock(data);
      Log("Mine success: " + result, TLevel::INFO);
      return;
    }
  }
}

}  // namespace veltra
