#pragma once

// Helpers shared by the benchmark programs.

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/app_exceptions.h"

namespace veltra::bench {

// A fresh folder /tmp/<prefix>-XXXXXX, removed with its contents at the end.
struct TBenchDir {
  std::filesystem::path Path;
  explicit TBenchDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw Exception("cannot create a temporary folder");
    Path = pattern;
  }
  ~TBenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  TBenchDir(const TBenchDir&) = delete;
  TBenchDir& operator=(const TBenchDir&) = delete;
};

// The settings of a node in folder that serves only its HTTP API, on httpPort: no peers, no
// miner, no updates, no log.
inline void WriteApiOnlySettings(const std::filesystem::path& folder, uint16_t httpPort) {
  std::ofstream(folder / "settings.ini") << "[connections]\nlisten_to=\nnodes=\n[http]\nenabled=y\nport="
                                         << httpPort
                                         << "\n[miner]\nenabled=n\n[settings]\nauto_update=n\nlogs_level=none\n";
}

// Plain libsecp256k1 recovery, the baseline of the signature benchmarks: parses the 65-byte
// signature sign (r, s, v = 27 or 28) and recovers into pubkey the key that signed the
// 32-byte digest. False when either step fails.
inline bool RawRecover(const secp256k1_context* ctx, const uint8_t* sign, const uint8_t* digest,
                       secp256k1_pubkey& pubkey) {
  secp256k1_ecdsa_recoverable_signature rs;
  return secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, sign, sign[64] - 27) &&
         secp256k1_ecdsa_recover(ctx, &pubkey, &rs, digest);
}

}  // namespace veltra::bench
