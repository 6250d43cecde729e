#pragma once

// What the two property tests of the store's open share (the whole start with kills, and the
// open's decision at scale): the records of a raw batch, where a record's signature lies, the
// names and headers the store writes, the generators' draws, and the seed window of a run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/app_types.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "storage/database_scan.h"
#include "support/temp_dir.h"

namespace veltra::test::open_support {

// The window of seeds a run takes when VELTRA_PROPERTY_FIRST does not say: it moves each day,
// from the day's number times this many seeds on, so every day's run meets cases no earlier run
// met.
constexpr int64_t SeedsPerDay = 100000;

inline int64_t DaysSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::days>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline int64_t EnvNumber(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoll(value) : fallback;
}

// The first seed of a run: VELTRA_PROPERTY_FIRST, or the day's window.
inline int64_t FirstSeed() { return EnvNumber("VELTRA_PROPERTY_FIRST", DaysSinceEpoch() * SeedsPerDay); }

template <typename T>
T Pick(std::mt19937_64& random, T from, T to) {
  return static_cast<T>(std::uniform_int_distribution<int64_t>(static_cast<int64_t>(from),
                                                               static_cast<int64_t>(to))(random));
}

inline void FlipByte(std::string& bytes, size_t at, std::mt19937_64& random) {
  bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(Pick(random, 1, 255)));
}

// The records of a raw batch, each with its length prefix.
inline std::vector<TBytes> SplitRaw(const TBytes& raw) {
  std::vector<TBytes> out;
  size_t pos = 0;
  while (pos + 4 <= raw.size()) {
    uint32_t len = 0;
    std::memcpy(&len, raw.data() + pos, 4);
    if (len > raw.size() - pos - 4) break;
    out.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(pos),
                     raw.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
  }
  return out;
}

// The offset of the signature in a raw record (length prefix first), or nullopt for a
// record without one, or one an earlier damage left unreadable.
inline std::optional<size_t> SignatureAt(const TBytes& raw) {
  std::optional<size_t> at;
  try {
    const std::span<const uint8_t> payload(raw.data() + 4, raw.size() - 4);
    const TPayload record = ReadPayload(payload);
    VisitSignedRecord(record.TypeCode, record.Body, [&](const auto& read) {
      const auto* sign = reinterpret_cast<const uint8_t*>(&read.Sign);
      const auto found = std::search(raw.begin(), raw.end(), sign, sign + sizeof(read.Sign));
      if (found != raw.end()) at = static_cast<size_t>(found - raw.begin());
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return at;
}

// A name as the store gives its files (8 hex digits), not yet in taken.
inline std::string HexName(std::mt19937_64& random, std::vector<std::string>& taken) {
  for (;;) {
    char name[9];
    std::snprintf(name, sizeof(name), "%08x", static_cast<uint32_t>(random()));
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) {
      taken.emplace_back(name);
      return name;
    }
  }
}

// Whether name is one the store gives its data and index files.
inline bool IsStoreFileName(const std::string& name) {
  return name.size() == 8 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The header the store writes for a data file (DataSign) or the index (IndexSign).
inline std::string HeaderImage(uint32_t sign, int64_t dataNum) {
  TFileHeader header;
  header.Sign = sign;
  header.DataOffset = TFileHeader::Size;
  header.DataNum = dataNum;
  const TBytes image = header.ToBytes();
  return std::string(image.begin(), image.end());
}

// The cases' folders: in memory where the system has a memory file system (the syncs of the
// store cost nothing there, and a kill is a process's death, not a power loss).
inline TTempDir ScratchDir(const std::string& prefix) {
  std::error_code ec;
  const bool inMemory = std::filesystem::is_directory("/dev/shm", ec);
  return TTempDir(prefix, inMemory ? std::filesystem::path("/dev/shm") : std::filesystem::path());
}

}  // namespace veltra::test::open_support
