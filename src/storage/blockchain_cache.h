#pragma once

// TCache: the ledger state that follows from the records of the record store: balances
// of every (token, address) pair, the staking, reward and sequence-number state of every
// address, the tokens by ticker, the record index of every transaction hash, the block
// list, the hash of the latest block and the number of validate4 records.
//
// The cache has no lock of its own: the ledger facade calls it inside its monitor.
//
// Source files by concern: blockchain_cache.cpp (construction, queries),
// blockchain_cache_file.cpp (the cache file), blockchain_cache_update.cpp (applying
// records), blockchain_cache_views.cpp (transaction and block views).

#include <atomic>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/app_types.h"
#include "crypto/crypto_types.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_types.h"
#include "storage/cache_data.h"
#include "storage/cache_dictionary.h"
#include "storage/database_core.h"

namespace veltra {

// Stream a cache file in and out (blockchain_cache_file.cpp).
class TCacheFileReader;
class TCacheFileWriter;

// A save of the state file that failed for lack of room on its disk (no space left, or
// the disk quota reached): the state in memory is whole, and a later save may succeed.
class EStateFileNoRoom : public Exception {
  using Exception::Exception;
};

class TCache {
 public:
  // Version byte of the cache file format.
  static constexpr uint8_t CacheFileVersion = 5;
  // Size of a cache file of the empty state.
  static constexpr size_t EmptyCacheFileSize = 65;
  // Bytes of a cache file read at a time while it is checked or loaded.
  static constexpr size_t CacheFileReadBufferSize = 1 << 16;
  // Bytes of a cache file gathered before they are written while it is saved.
  static constexpr size_t CacheFileWriteBufferSize = 1 << 20;
  // Records read from the store with one read while the state is brought up to it.
  static constexpr int64_t UpdateChunkSize = 1000;
  // Records read from the store with one read while transactions are enumerated.
  static constexpr int64_t EnumChunkSize = 1000;
  // Fewer pending records than this are hashed on the calling thread alone.
  static constexpr int64_t ParallelUpdateThreshold = 256;

  // (token id, address) -> balance.
  class TBalancesCache : public TDictionary<TTokenAddressPair, uint64_t> {
   public:
    using TDictionary::TDictionary;
    // Adds Amount to the balance (a missing pair starts at 0), wrapping modulo 2^64;
    // returns the new balance.
    uint64_t IncTokenBalance(uint64_t ATokenId, const TAddress& AAddress, uint64_t Amount);
    // Subtracts Amount, wrapping modulo 2^64; returns the new balance.
    uint64_t DecTokenBalance(uint64_t ATokenId, const TAddress& AAddress, uint64_t Amount);
    // The balance of the pair, 0 when absent; inserts nothing.
    uint64_t Balance(uint64_t ATokenId, const TAddress& AAddress) const;
    // Section of the cache file: count, then (pair image, balance) entries.
    void FromFile(TCacheFileReader& Reader);
    void ToFile(TCacheFileWriter& Writer) const;
  };

  // address -> TAssets.
  class TAssetsCache : public TDictionary<TAddress, TAssets> {
   public:
    using TDictionary::TDictionary;
    void FromFile(TCacheFileReader& Reader);
    void ToFile(TCacheFileWriter& Writer) const;
  };

  // ticker (exact, case-sensitive) -> token.
  class TTokensCache : public TDictionary<std::string, TToken> {
   public:
    using TDictionary::TDictionary;
    void FromFile(TCacheFileReader& Reader);
    void ToFile(TCacheFileWriter& Writer) const;
  };

  // transaction hash -> record index.
  class THashesCache : public TDictionary<THashValue, int64_t> {
   public:
    using TDictionary::TDictionary;
    void FromFile(TCacheFileReader& Reader);
    void ToFile(TCacheFileWriter& Writer) const;
  };

  // Record indexes of the block records, ascending (the order applied).
  class TBlocksCache {
   public:
    void Add(int64_t Index) { FItems.push_back(Index); }
    int64_t Count() const { return static_cast<int64_t>(FItems.size()); }
    int64_t operator[](size_t i) const { return FItems[i]; }
    const std::vector<int64_t>& Items() const { return FItems; }
    void Clear() { FItems.clear(); }
    // Appends the entries of the section.
    void FromFile(TCacheFileReader& Reader);
    void ToFile(TCacheFileWriter& Writer) const;

   private:
    std::vector<int64_t> FItems;
  };

  // DataBase: the record store, not owned; it must outlive the cache. Chooses the cache
  // file to load; reads no record.
  explicit TCache(TDatabase* DataBase);
  // Saves the state to a new cache file (Close) when it was opened and is complete.
  ~TCache();
  TCache(const TCache&) = delete;
  TCache& operator=(const TCache&) = delete;

  // ---- queries (none of them changes the state) ----------------------------------------
  uint64_t GetBalance(const TAddress& Address, uint64_t TokenId) const;
  uint64_t GetStakingBalance(const TAddress& Address) const;
  // Balance of token 0 minus Staking, unsigned and wrapping.
  uint64_t GetAvailableBalance(const TAddress& Address) const;
  uint64_t GetRewardBalance(const TAddress& Address) const;
  TUnixTimestamp GetStakingDate(const TAddress& Address) const;
  uint32_t GetNo(const TAddress& Address) const;
  // The token with exactly that ticker. Missing: ERequireException "unknown token" when
  // Required, else the all-zero token.
  TToken GetTokenData(const std::string& Ticker, bool Required) const;
  // Every token, in the dictionary's slot order.
  std::vector<TToken> GetTokens() const;
  // The ticker of the token whose Id is id, or the empty string. Constant time: the
  // tickers are also kept by token id.
  std::string GetTokenTicker(uint64_t id) const;
  bool TokenExists(const std::string& Ticker) const;
  // The record index entered for the hash, or -1.
  int64_t GetTransactionIndexByHash(const THashValue& TxHash) const;
  THashValue GetLastBlockHash() const { return FLastBlockHash; }
  int32_t Valid4TxCount() const { return FValid4TxCount; }
  // Number of store records applied: records 0 to CacheIndex() - 1 are in the state.
  uint64_t CacheIndex() const { return FCacheIndex; }
  // Path of the current cache file (the one loaded or last written, or the fallback).
  const std::string& CacheFileName() const { return FCacheFileName; }

  // ---- sequence numbers (these change the state) ---------------------------------------
  void SetNo(const TAddress& Address, uint32_t No);
  // The next sequence number for a new record of that sender; each call raises it.
  uint32_t IncNo(const TAddress& Address);

  // ---- the cache file ------------------------------------------------------------------
  // The cache file to load: the valid file of the store's folder whose name begins with
  // "cache" and whose stored count is the largest (first by name among equals; a count of
  // 0 never qualifies), else the fallback "<folder>/cache".
  std::string GetActualCacheFilename() const;
  // The count of applied records the chosen cache file holds; 0 when there is none.
  uint64_t SavedCount() const;
  // Loads the state from the chosen file or rebuilds it from the store, then brings it up
  // to the store. Writes and deletes nothing: a state rebuilt or caught up, or a chosen
  // file of no use, leaves a save due for SaveLoaded.
  void Load();
  // Where the state Load took from its file disagrees with the store's records, as text for a
  // stop; empty when it agrees or was not loaded from a file. A count cannot tell where the
  // records end: the last record the file counts that has a hash (of the last
  // StateWitnessSearch it counts) must be at its number in the file's hash table.
  const std::string& SavedStateOutOfPlace() const { return FOutOfPlace; }
  static constexpr uint64_t StateWitnessSearch = 16;
  // Writes the state to a new cache file (deleting the others) when Load left a save due.
  // A save that fails leaves it due (EStateFileNoRoom when the disk has no room for it).
  void SaveLoaded();
  // Whether a save that Load left due has not been done yet.
  bool SaveDue() const { return FSaveDue; }
  // Load, then SaveLoaded.
  void Open();
  // The state is never saved from now on (a start that stopped keeps the files it found).
  void ForgetUnsaved();
  // Writes the whole state to a new cache file (temporary name, fsync, rename, fsync of
  // the folder), then deletes every other cache file. Refuses a state whose update failed.
  // A failure leaves no part of the new file behind and the earlier files as they were;
  // one for lack of room raises EStateFileNoRoom.
  void FlushCacheFile();
  // Logs "Cache.Close" and saves the state when it was opened, is complete and has
  // changed since it was loaded or last saved, or has a save due.
  void Close();
  // Whether the state has changed since it was loaded or last saved.
  bool Changed() const { return FChanged; }
  // The cache file image of the current state.
  TBytes SaveToBytes() const;
  // Whether the last Update stopped at a record it could not apply.
  bool UpdateFailed() const { return FUpdateFailed; }

  // ---- applying records ----------------------------------------------------------------
  // Applies every store record from CacheIndex() on, in order. Each record takes effect
  // whole or not at all, and CacheIndex() advances per record: a record that cannot be
  // applied stops the state before it, and the failure is logged and raised.
  void Update();
  // Threads used to hash records while a long run of records is applied (1: the calling
  // thread only). Defaults to the number of cores; the state built is the same either way.
  void SetWorkerCount(unsigned Count) { FWorkerCount = Count == 0 ? 1 : Count; }

  // ---- views ---------------------------------------------------------------------------
  // The transaction view of one record; an empty TxType for types that are no transaction.
  TTransactionInfo ToTransactionInfo(uint64_t Index, std::span<const uint8_t> Data) const;
  // The addresses the transaction view of a record shows as AddressFrom and AddressTo,
  // read from its fields without building the view (the zero address where the view
  // shows it); false for a record without a transaction view. Raises as the view does on
  // a body too short for its type.
  static bool TxAddresses(std::span<const uint8_t> Data, TAddress& From, TAddress& To);
  // ToTransactionInfo; an empty TxType raises ENotFoundError "Not found".
  TTransactionInfo ToTransactionInfoOrRaise(uint64_t Index, std::span<const uint8_t> Data) const;
  // The block view of a block or validate4 record; only Id for any other record.
  TBlockInfo ToBlockInfo(uint64_t Index, std::span<const uint8_t> Data) const;
  TTransactionInfo GetTransactionInfo(int64_t Index) const;
  TTransactionInfo GetTransactionInfo(const THashValue& TxHash) const;
  TBlockInfo GetBlockInfo(const THashValue& Hash) const;
  // Block records newest first, the Skip newest left out, at most Count of them.
  std::vector<TBlockInfo> GetLastBlocksInfo(int64_t Skip, int64_t Count) const;
  // The store indexes of those block records, in the same order: what the list shows,
  // without reading a record.
  std::vector<int64_t> LastBlockIndexes(int64_t Skip, int64_t Count) const;
  // The latest block as a block record (for a validate4 record: IndexTo and Hash only).
  TBlock GetLastBlock() const;
  // Offers every transaction, newest first, to Proc until it clears its flag.
  void EnumTxns(const TTxFilterPredicate& Proc) const;

  // ---- read access for tests and tools -------------------------------------------------
  const TBalancesCache& Balances() const { return FBalances; }
  const TAssetsCache& Assets() const { return FAssets; }
  const TTokensCache& Tokens() const { return FTokens; }
  const THashesCache& Hashes() const { return FHashes; }
  const TBlocksCache& Blocks() const { return FBlocks; }
  // Blocks().Count() as last published, read without the facade's monitor: never a wait. It
  // is published once the records it counts are applied (after each update, load or reset),
  // so it never counts a block the list does not show.
  int64_t BlocksHeld() const noexcept { return FBlocksHeld.load(std::memory_order_acquire); }

  // Exchange rate of a liquidity mint: Liquidity / (Amount x 10^(8 - Digits)) with the
  // product wrapping modulo 2^64; 0 when the divisor is 0 (Digits above 8 included).
  static double LiquidityExRate(uint64_t Amount, uint8_t Digits, uint64_t Liquidity);
  // Native credit of burning Amount units at ExRate: the product truncated toward zero;
  // 0 for a product that is not a number or not above 0, 2^64 - 1 for one at or above 2^64.
  static uint64_t BurnCredit(uint64_t Amount, double ExRate);

 private:
  struct TPreparedRecord;
  class TWorkers;

  static TPreparedRecord Prepare(std::span<const uint8_t> Payload) noexcept;
  void ApplyRecord(uint64_t idx, std::span<const uint8_t> Payload, TPreparedRecord& Prepared);
  void CheckNewHash(const THashValue& Hash) const;
  // Right after the state is loaded from its file: SavedStateOutOfPlace's text.
  std::string WhereTheLoadedStateDisagrees() const;
  // Loads a cache file into the state, all or nothing; raises on a malformed file.
  void LoadFromFile(TCacheFileReader& Reader);
  // The cache file image of the current state, section by section.
  void SaveToFile(TCacheFileWriter& Writer) const;
  // Update, leaving a save due. A record that cannot be applied raises an Exception naming
  // its index and the reason.
  void Rebuild();
  // The empty state at record 0.
  void ClearState();
  std::string DrawCacheFileName();
  // Rebuilds the token id -> ticker map from FTokens (the first token in slot order wins
  // when a damaged file gives two tokens one id).
  void IndexTokenIds();
  void DeleteOtherCacheFiles(const std::string& Keep) const;
  // Publishes Blocks().Count() as BlocksHeld(), after every change of the block list.
  void PublishBlocks() noexcept;

  TDatabase* FDatabase;
  uint64_t FCacheIndex = 0;
  TBalancesCache FBalances;
  TAssetsCache FAssets;
  TTokensCache FTokens;
  THashesCache FHashes;
  TBlocksCache FBlocks;
  std::atomic<int64_t> FBlocksHeld{0};  // FBlocks.Count(), published by PublishBlocks
  THashValue FLastBlockHash{};
  std::string FCacheFileName;
  int32_t FValid4TxCount = 0;
  // token id -> ticker, kept beside FTokens.
  std::unordered_map<uint64_t, std::string> FTokenTickers;

  bool FOpened = false;
  bool FUpdateFailed = false;
  bool FChanged = false;  // since the state was loaded or last saved
  std::string FOutOfPlace;  // see SavedStateOutOfPlace
  bool FSaveDue = false;  // Load rebuilt or caught up the state, or found the chosen file of no use
  unsigned FWorkerCount = 1;
  std::mt19937 FRandom;
};

}  // namespace veltra
