#pragma once

// A realistic ledger for tests and benchmarks, written batch by batch through
// TBlockchainCore::DoTransaction on a store of its own, so that every batch is one the ledger
// accepted against the state its earlier batches left. Later batches lean on earlier ones the
// way a live ledger does:
//   - the genesis mint of "VLT" under another Name, then at once migrations from its minter
//     (the owner is only known once the mint is applied);
//   - wallets funded in one batch and minting liquidity tokens in the next;
//   - tokens received in one batch and burned in the next, and tokens burned by their
//     minter right after the mint;
//   - a sender with two transfers numbered in reverse order in one batch;
//   - stakes, unstakes, plain mints, validation records, fee validations;
//   - blocks with real proof of work over the records stored before their batch.
// Needs the storage library (header-only, namespace veltra::test).

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ledger_builders.h"  // beside this header (benchmarks include it by path)
#include "storage/blockchain_core.h"
#include "storage/blockchain_pow.h"

namespace veltra::test {

class TLedgerGenerator {
 public:
  // The store lives in folder/data. Sign: records carry real signatures (no check of the
  // ledger reads them; unsigned records are quicker to make).
  explicit TLedgerGenerator(const std::filesystem::path& folder, uint64_t seed = 1, bool sign = true)
      : FCore(std::make_unique<TBlockchainCore>(folder.string())), FRandom(seed), FSign(sign) {}

  TBlockchainCore& Core() { return *FCore; }
  // Frees the ledger facade (its state file is written, the store's folder unlocked).
  void Close() { FCore.reset(); }
  int64_t Count() { return FCore->RecordsCount(); }
  // The record count after each batch, in order.
  const std::vector<int64_t>& BatchEnds() const { return FBatchEnds; }
  // Every record, raw, back to back.
  TBytes Ledger() {
    return Count() > 0 ? FCore->ReadRawData(uint64_t{0}, static_cast<uint64_t>(Count())) : TBytes{};
  }
  // The raw records of each batch, in order.
  std::vector<TBytes> Batches() {
    std::vector<TBytes> out;
    int64_t start = 0;
    for (int64_t end : FBatchEnds) {
      out.push_back(FCore->ReadRawData(static_cast<uint64_t>(start), static_cast<uint64_t>(end - start)));
      start = end;
    }
    return out;
  }

  // Adds batches until the ledger holds at least records records.
  void GrowTo(int64_t records) {
    while (Count() < records) NextBatch();
  }

  // The state a ledger facade holds for every address and token this generator made, as text:
  // equal texts for equal states of these accounts.
  std::string StateDigest(TBlockchainCore& core) const {
    std::string out = fmt::format("records {} last block {} valid4 {}\n", core.RecordsCount(),
                                  core.GetLastBlockHash().ToText(), core.Valid4RecordsCount());
    std::vector<TToken> known = core.GetTokensData();
    std::sort(known.begin(), known.end(), [](const TToken& x, const TToken& y) { return x.Id < y.Id; });
    for (const TToken& t : known)
      out += fmt::format("token {} {} {} {} {} {} {}\n", t.Id, t.Ticker, t.Name, t.Digits, t.ExRate,
                         t.Description, t.AddressOwner.ToText());
    std::vector<uint64_t> tokens{0};
    for (const auto& [id, minter] : FTokenMinter) tokens.push_back(id);
    for (const TAccount* a : AllAccounts()) {
      out += fmt::format("{} no {} stake {} reward {}", a->Address.ToText(), core.GetNo(a->Address),
                         core.StakingBalance(a->Address), core.GetRewardBalance(a->Address));
      for (uint64_t id : tokens) {
        const uint64_t b = core.Balance(a->Address, id);
        if (b != 0) out += fmt::format(" {}:{}", id, b);
      }
      out += "\n";
    }
    return out;
  }

 private:
  static constexpr uint64_t Fee = 10000;
  static constexpr uint64_t GenesisAmount = 18000000000000000000ULL;
  static constexpr uint64_t MinerFunds = 10000000000000000000ULL;
  // A stake this large makes about every second nonce a proof.
  static constexpr uint64_t MinerStake = 9000000000000000000ULL;
  static constexpr uint64_t WalletFunds = 1000000000000000ULL;
  static constexpr size_t FirstWallets = 12;

  struct TTokenTransfer {
    size_t From, To;
    uint64_t Id;
  };
  struct TPending {                                  // what the next batch does because of this one
    std::vector<size_t> Funded;                      // wallets that may mint liquidity now
    std::vector<std::pair<size_t, uint64_t>> Burns;  // (wallet, token) holding units to burn
    std::vector<TTokenTransfer> Gifts;               // token units handed on
    std::vector<size_t> Stakers;                     // wallets that may unstake
  };

  const TAccount& Acc(size_t i) const { return *FAccounts.at(i); }
  size_t NewAccount() {
    FAccounts.push_back(std::make_unique<TAccount>(0x5000 + FAccounts.size()));
    FNo.push_back(1);
    return FAccounts.size() - 1;
  }
  std::vector<const TAccount*> AllAccounts() const {
    std::vector<const TAccount*> out;
    for (const auto& a : FAccounts) out.push_back(a.get());
    return out;
  }
  uint32_t TakeNo(size_t i) { return FNo[i]++; }

  template <typename T>
  TBytes Make(T record, size_t sender) {
    if (FSign) return Signed(std::move(record), Acc(sender));
    record.SenderAddress = Acc(sender).Address;
    // A stand-in signature of its own, so that no two records share a hash.
    ++FUnsigned;
    std::memcpy(record.Sign.Data, &FUnsigned, sizeof(FUnsigned));
    return ToRawRecord(record);
  }

  size_t Pick(size_t from, size_t to) { return std::uniform_int_distribution<size_t>(from, to)(FRandom); }
  size_t AnyWallet() { return FWallets[Pick(0, FWallets.size() - 1)]; }

  void Submit(const TBytes& batch) {
    FCore->DoTransaction(batch);
    FBatchEnds.push_back(Count());
  }

  void NextBatch() {
    if (FAccounts.empty()) {
      FOwner = NewAccount();
      FMiner = NewAccount();
      FValidator = NewAccount();
      TMintFields genesis = GenesisMint();
      genesis.Name = "Veltra coin";  // the owner rule goes by the ticker's token afterwards
      genesis.Amount = GenesisAmount;
      Submit(Make(MintOf(genesis), FOwner));
      FNo[FOwner] = 1;
      // Migrations from the genesis minter, right after its mint.
      TBytes batch;
      Append(batch, Make(MigrateOf(TakeNo(FOwner), Acc(FMiner).Address, MinerFunds), FOwner));
      for (size_t i = 0; i < FirstWallets; ++i) {
        const size_t w = NewAccount();
        FWallets.push_back(w);
        Append(batch, Make(MigrateOf(TakeNo(FOwner), Acc(w).Address, WalletFunds), FOwner));
      }
      Submit(batch);
      Submit(Make(StakeOf<TStake>(TakeNo(FMiner), MinerStake, Fee), FMiner));
      return;
    }

    TBytes batch;
    uint64_t fees = 0;  // of the records of this batch so far (fee validation rule)
    // A block first, over every record stored since the last block.
    AppendBlock(batch);

    TPending next;
    // What the batch before made possible.
    for (size_t w : FPending.Funded) {
      TMintFields s;
      s.No = TakeNo(w);
      s.Name = fmt::format("Liquid {}", FTokenSerial);
      s.Ticker = fmt::format("LIQ{}", FTokenSerial++);
      s.Amount = 1000000;
      s.Digits = 2;
      s.Liquidity = 1000000000;
      s.Fee = Fee;
      s.Description = "A liquidity token of the generated ledger";
      const uint64_t id = static_cast<uint64_t>(Count()) + RecordsIn(batch);
      Append(batch, Make(MintOf<TLiquidityMint>(s), w));
      fees += Fee;
      FTokenMinter[id] = w;
      next.Burns.push_back({w, id});  // the minter burns some of it next time
      next.Gifts.push_back({w, AnyWallet(), id});
    }
    for (const auto& [w, id] : FPending.Burns) {
      Append(batch, Make(BurnOf(TakeNo(w), id, 100, Fee), w));
      fees += Fee;
    }
    for (size_t w : FPending.Stakers) {
      Append(batch, Make(StakeOf<TUnstake>(TakeNo(w), 1000, Fee), w));
      fees += Fee;
    }
    // Token units handed on in this batch; the receiver burns some in the next one.
    for (const TTokenTransfer& g : FPending.Gifts) {
      Append(batch, Make(TransferOf(TakeNo(g.From), Acc(g.To).Address, 1000, Fee, g.Id), g.From));
      fees += Fee;
      next.Burns.push_back({g.To, g.Id});
    }

    const size_t plain = Pick(20, 90);
    for (size_t k = 0; k < plain; ++k) {
      const size_t kind = Pick(0, 99);
      const size_t w = AnyWallet();
      if (kind < 70) {
        size_t to = AnyWallet();
        if (to == w) to = FValidator;
        Append(batch, Make(TransferOf(TakeNo(w), Acc(to).Address, Pick(1, 1000000), Fee), w));
        fees += Fee;
      } else if (kind < 74) {
        // A fresh wallet, funded now; it mints a liquidity token in the next batch.
        const size_t fresh = NewAccount();
        Append(batch, Make(TransferOf(TakeNo(w), Acc(fresh).Address, 10000000000000ULL, Fee), w));
        fees += Fee;
        next.Funded.push_back(fresh);
      } else if (kind < 79) {
        // Two transfers of one sender numbered in reverse order.
        const uint32_t first = TakeNo(w), second = TakeNo(w);
        Append(batch, Make(TransferOf(second, Acc(FValidator).Address, 7, Fee), w));
        Append(batch, Make(TransferOf(first, Acc(FValidator).Address, 5, Fee), w));
        fees += 2 * Fee;
      } else if (kind < 84) {
        if (std::find(next.Stakers.begin(), next.Stakers.end(), w) != next.Stakers.end()) continue;
        Append(batch, Make(StakeOf<TStake>(TakeNo(w), 1000000, Fee), w));
        fees += Fee;
        next.Stakers.push_back(w);
      } else if (kind < 87) {
        TMintFields s;
        s.No = TakeNo(w);
        s.Name = fmt::format("Plain {}", FTokenSerial);
        s.Ticker = fmt::format("PLN{}", FTokenSerial++);
        s.Fee = Fee;
        Append(batch, Make(MintOf(s), w));
        fees += Fee;
      } else if (kind < 92) {
        Append(batch, Make(Validate40Of(TakeNo(FValidator), HashFilled(static_cast<uint8_t>(k + 1)),
                                        RewardTo(Acc(w).Address, 0)),
                           FValidator));
      } else if (kind < 96) {
        Append(batch, Make(MigrateOf(TakeNo(FOwner), Acc(w).Address, 1000), FOwner));
      } else {
        Append(batch, Make(ValidateOf(TakeNo(FValidator), HashFilled(0x77), fees), FValidator));
      }
    }
    Submit(batch);
    FPending = std::move(next);
  }

  static size_t RecordsIn(const TBytes& batch) { return ReadRawBatch(batch).size(); }

  // A block over the records stored after the last block, when they carry fees.
  void AppendBlock(TBytes& batch) {
    const TBlock last = FCore->GetLastBlock();
    const uint64_t start = last.Data.Hash.IsEmpty() ? 0 : last.Data.IndexTo + 1;
    const uint64_t count = static_cast<uint64_t>(Count());
    if (start >= count) return;
    const TBytes covered = FCore->ReadRawData(start, count - start);
    const uint64_t reward = FCore->SumFee(covered);
    if (reward == 0) return;
    TBlockData d;
    d.PrevBlockHash = last.Data.Hash;
    d.IndexTo = count - 1;
    d.StakeAmount = FCore->StakingBalance(Acc(FMiner).Address);
    d.Reward = reward;
    const uint64_t target = GetTarget(d.StakeAmount);
    for (d.Nonce = FRandom();; ++d.Nonce) {
      const TBytes hash = GetMiningHash(d.Nonce, covered);
      if (HashToUInt64(hash) < target) {
        d.Hash = THashValue(hash);
        break;
      }
    }
    Append(batch, Make(BlockOf(d), FMiner));
  }

  std::unique_ptr<TBlockchainCore> FCore;
  std::mt19937_64 FRandom;
  bool FSign;
  uint64_t FUnsigned = 0;
  std::vector<std::unique_ptr<TAccount>> FAccounts;
  std::vector<uint32_t> FNo;  // the next sequence number of each account
  std::vector<size_t> FWallets;
  size_t FOwner = 0, FMiner = 0, FValidator = 0;
  size_t FTokenSerial = 1;
  std::map<uint64_t, size_t> FTokenMinter;
  TPending FPending;
  std::vector<int64_t> FBatchEnds;
};

}  // namespace veltra::test
