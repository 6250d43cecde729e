/*
 * Writes a fixed, repeatable store for the state cache benchmarks: record 0 mints the main token
 * from address 0, then each later record comes from one of Senders senders to one of Recipients
 * recipients, picked by a seeded xorshift generator. Every record is encoded by PayloadOf as a
 * type code followed by its body and appended in batches through TDatabase::AppendData. Each
 * sender keeps its own running record number, so the numbers of one sender rise by one from 1.
 */
#pragma once

// The store of the state cache benchmarks: 1,000,000 mixed records (mostly transfers; a new
// token every 200 records and burns of the tokens minted so far), written without
// validation. Signatures are stand-ins: the records are never verified.
//
// Environment: VELTRA_CACHE_BENCH_RECORDS overrides the record count.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/ledger_builders.h"
#include "ledger/blockchain_data.h"
#include "storage/database_core.h"

namespace veltra::bench {

// Maps n to an address with a mixing step per byte, taking the top byte each time; equal n always
// gives the same address, so senders (1..Senders) and recipients (above Senders) keep fixed
// addresses.
inline TAddress AddressOf(uint32_t n) {
  TAddress a;
  uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < sizeof(a.Data); ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    a.Data[i] = static_cast<uint8_t>(x >> 56);
  }
  return a;
}

// Stands in for a signature: records of different senders with equal data hash apart.
template <typename R>
R Signed(R record, int64_t i) {
  // The 8 bytes of i fill the start of Sign, so two records with otherwise equal data still encode
  // differently; byte 64 is set to 27, the v byte RawRecover expects.
  std::memcpy(record.Sign.Data, &i, sizeof(i));
  record.Sign.Data[64] = 27;
  return record;
}

template <typename R>
TBytes PayloadOf(const R& record) {
  TBytes p;
  TCode::Append(p, R::TypeCode);
  const TBytes body = record.ToBytes();
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// atoll reads text that is not a number as 0, and max raises it, like any count below 1, to one
// record.
inline int64_t RecordCount() {
  if (const char* text = std::getenv("VELTRA_CACHE_BENCH_RECORDS"))
    return std::max<int64_t>(1, std::atoll(text));
  return 1000000;
}

inline constexpr uint32_t Senders = 2000;
inline constexpr uint32_t Recipients = 200000;
inline constexpr int64_t TokenEvery = 200;  // a mint of a new token among this many records

// Appends n records to the open store db, 10,000 at a time.
inline void WriteBenchStore(TDatabase& db, int64_t n) {
  using test::BlockOf;
  using test::BurnOf;
  using test::MigrateOf;
  using test::RewardTo;
  using test::SentBy;
  using test::StakeOf;
  using test::TransferOf;
  using test::Validate40Of;
  using test::Validate40x4Of;
  using test::ValidateOf;
  // Indexed by sender 1..Senders, so slot 0 stays unused.
  std::vector<uint32_t> no(Senders + 1, 0);
  std::vector<TBytes> batch;
  TMint genesis;
  genesis.SenderAddress = AddressOf(0);
  genesis.Name = "Veltra";
  genesis.Ticker = "VLT";
  genesis.Digits = 8;
  genesis.Amount = 1000000000000000000ull;
  batch.push_back(PayloadOf(genesis));
  // A fixed seed makes every run write the same records.
  uint64_t rng = 12345;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  std::vector<uint64_t> tokenIds;  // one new token every TokenEvery records
  // Starts at 1 because genesis is record 0, so n counts genesis too; n = 1 writes genesis alone.
  for (int64_t i = 1; i < n; ++i) {
    const uint32_t s = static_cast<uint32_t>(next() % Senders) + 1;
    const TAddress sender = AddressOf(s);
    // Records 200, 400, ... are mints, and a token's id is its record index i.
    if (i % TokenEvery == 0) {
      TMint mint;
      mint.SenderAddress = sender;
      mint.No = ++no[s];
      mint.Name = "Token " + std::to_string(i);
      mint.Ticker = "T" + std::to_string(i);
      mint.Digits = 2;
      mint.Amount = 1000000;
      mint.Date = 1700000000000 + i;
      batch.push_back(PayloadOf(Signed(mint, i)));
      tokenIds.push_back(static_cast<uint64_t>(i));
      continue;
    }
    const TAddress to = AddressOf(Senders + 1 + static_cast<uint32_t>(next() % Recipients));
    // Out of 100: 85 transfers, 5 stakes, 3 four-reward validations, 2 plain and 2 one-reward
    // validations, 1 block, 1 migration, and the last 1 a burn (3 in 4, once any token exists) or
    // an icon.
    const uint64_t kind = next() % 100;
    const TUnixTimestamp date = 1700000000000 + i;
    if (kind < 85) {
      const uint32_t number = ++no[s];
      const TTransfer t = TransferOf(number, to, 1 + next() % 1000, 10000);
      batch.push_back(PayloadOf(Signed(SentBy(t, sender, date), i)));
    } else if (kind < 90) {
      batch.push_back(PayloadOf(Signed(SentBy(StakeOf(++no[s], 100, 10000), sender, date), i)));
    } else if (kind < 93) {
      const uint32_t number = ++no[s];
      std::array<TValidateReward, 4> rewards;
      for (auto& r : rewards) r = RewardTo(AddressOf(Senders + 1 + static_cast<uint32_t>(next() % Recipients)), 5);
      batch.push_back(PayloadOf(Signed(SentBy(Validate40x4Of(number, {}, rewards), sender, date), i)));
    } else if (kind < 95) {
      batch.push_back(PayloadOf(Signed(SentBy(ValidateOf(++no[s], {}, 7), sender, date), i)));
    } else if (kind < 97) {
      batch.push_back(PayloadOf(Signed(SentBy(Validate40Of(++no[s], {}, RewardTo(to, 3)), sender, date), i)));
    } else if (kind < 98) {
      // Blocks stay unsigned; i in the hash keeps each block's hash distinct.
      TBlockData d;
      std::memcpy(d.Hash.Data, &i, sizeof(i));
      d.Hash.Data[31] = 0xB1;
      d.IndexTo = static_cast<uint64_t>(i - 1);
      d.Reward = 100;
      batch.push_back(PayloadOf(SentBy(BlockOf(d), sender, date)));
    } else if (kind < 99) {
      batch.push_back(PayloadOf(Signed(SentBy(MigrateOf(++no[s], to, 1), sender, date), i)));
    } else if (!tokenIds.empty() && next() % 4 != 0) {
      const uint64_t token = tokenIds[next() % tokenIds.size()];
      batch.push_back(PayloadOf(Signed(SentBy(BurnOf(++no[s], token, 1, 10000), sender, date), i)));
    } else {
      batch.push_back(PayloadOf(TIconData{}));
    }
    if (batch.size() == 10000) {
      db.AppendData(batch);
      batch.clear();
    }
  }
  // Appends the last, partial batch.
  if (!batch.empty()) db.AppendData(batch);
}

}  // namespace veltra::bench
