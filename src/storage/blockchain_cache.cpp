/*
 * Implements TCache's construction, its destructor and its read-only queries, plus the balance
 * arithmetic of TBalancesCache. Queries read through Find, so a missing key gives 0, -1 or an
 * empty value and inserts nothing. SetNo, IncNo and the balance helpers go through Get, which
 * creates a missing entry. SetNo and IncNo also set FChanged so that Close saves the new numbers.
 */
#include "storage/blockchain_cache.h"

#include <thread>

#include "common/app_logs.h"

namespace veltra {

// ---- TBalancesCache ---------------------------------------------------------------------

uint64_t TCache::TBalancesCache::IncTokenBalance(uint64_t ATokenId, const TAddress& AAddress,
                                                 uint64_t Amount) {
  // Get creates a missing pair at 0, so a first credit of 5 returns 5.
  uint64_t* balance = Get(TTokenAddressPair::Create(ATokenId, AAddress));
  *balance += Amount;
  return *balance;
}

uint64_t TCache::TBalancesCache::DecTokenBalance(uint64_t ATokenId, const TAddress& AAddress,
                                                 uint64_t Amount) {
  // No lower bound: debiting 1 from a missing pair returns 2^64 - 1.
  uint64_t* balance = Get(TTokenAddressPair::Create(ATokenId, AAddress));
  *balance -= Amount;
  return *balance;
}

uint64_t TCache::TBalancesCache::Balance(uint64_t ATokenId, const TAddress& AAddress) const {
  const uint64_t* balance = Find(TTokenAddressPair::Create(ATokenId, AAddress));
  return balance ? *balance : 0;
}

// ---- construction -----------------------------------------------------------------------

TCache::TCache(TDatabase* DataBase)
    : FDatabase(DataBase),
      FBalances(5000),
      FAssets(5000),
      FTokens(10),
      FHashes(100000),
      FWorkerCount(std::max(1u, std::thread::hardware_concurrency())),
      FRandom(std::random_device{}()) {
  // Refuses a null store before GetActualCacheFilename reads the store's folder.
  Require(FDatabase != nullptr, "no record store");
  FCacheFileName = GetActualCacheFilename();
}

TCache::~TCache() {
  // A destructor must not throw, so a failing save is only logged.
  try {
    Close();
  } catch (const std::exception& e) {
    Log(std::string("Cache.Close failed: ") + e.what(), TLevel::ERROR);
  } catch (...) {
    Log("Cache.Close failed", TLevel::ERROR);
  }
}

// ---- queries ----------------------------------------------------------------------------

uint64_t TCache::GetBalance(const TAddress& Address, uint64_t TokenId) const {
  return FBalances.Balance(TokenId, Address);
}

uint64_t TCache::GetStakingBalance(const TAddress& Address) const {
  const TAssets* assets = FAssets.Find(Address);
  return assets ? assets->Staking : 0;
}

uint64_t TCache::GetAvailableBalance(const TAddress& Address) const {
  // Unsigned subtraction: a balance of 10 with 15 staked gives 2^64 - 5.
  return FBalances.Balance(0, Address) - GetStakingBalance(Address);
}

uint64_t TCache::GetRewardBalance(const TAddress& Address) const {
  const TAssets* assets = FAssets.Find(Address);
  return assets ? assets->Reward : 0;
}

TUnixTimestamp TCache::GetStakingDate(const TAddress& Address) const {
  const TAssets* assets = FAssets.Find(Address);
  return assets ? assets->FirstStaking : 0;
}

uint32_t TCache::GetNo(const TAddress& Address) const {
  const TAssets* assets = FAssets.Find(Address);
  return assets ? assets->No : 0;
}

void TCache::SetNo(const TAddress& Address, uint32_t No) {
  // Marked before the change so that Close saves the new number.
  FChanged = true;
  FAssets.Get(Address)->SetNo(No);
}

uint32_t TCache::IncNo(const TAddress& Address) {
  FChanged = true;
  return FAssets.Get(Address)->IncNo();
}

TToken TCache::GetTokenData(const std::string& Ticker, bool Required) const {
  const TToken* token = FTokens.Find(Ticker);
  if (token) return *token;
  // Raises only when Required; otherwise the all-zero token below is returned.
  Require(!Required, "unknown token");
  return TToken{};
}

std::vector<TToken> TCache::GetTokens() const {
  std::vector<TToken> result;
  result.reserve(static_cast<size_t>(FTokens.Count()));
  for (const auto& slot : FTokens) result.push_back(slot.Value);
  return result;
}

std::string TCache::GetTokenTicker(uint64_t id) const {
  // Reads FTokenTickers, which is only as current as the last IndexTokenIds call after FTokens
  // changed.
  const auto it = FTokenTickers.find(id);
  return it == FTokenTickers.end() ? std::string() : it->second;
}

void TCache::IndexTokenIds() {
  FTokenTickers.clear();
  // emplace keeps an existing key, so among tokens sharing an id the first in slot order wins.
  for (const auto& slot : FTokens) FTokenTickers.emplace(slot.Value.Id, slot.Key);
}

// The release store pairs with the acquire load in BlocksHeld, so a reader sees the applied
// records the count covers.
void TCache::PublishBlocks() noexcept { FBlocksHeld.store(FBlocks.Count(), std::memory_order_release); }

bool TCache::TokenExists(const std::string& Ticker) const { return FTokens.ContainsKey(Ticker); }

int64_t TCache::GetTransactionIndexByHash(const THashValue& TxHash) const {
  const int64_t* index = FHashes.Find(TxHash);
  return index ? *index : -1;
}

}  // namespace veltra
