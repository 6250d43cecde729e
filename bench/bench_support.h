#pragma once

// Helpers shared by the benchmark programs.

#include <stdlib.h>

#include <filesystem>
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

}  // namespace veltra::bench
