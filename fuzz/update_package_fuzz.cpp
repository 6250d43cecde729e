// An update package is a downloaded ZIP archive: checking it and taking its entries out
// must either work or raise the updater's own error, and must never write a file outside
// the folder it extracts into, whatever names and contents the archive holds.

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/app_exceptions.h"
#include "node/update_utils.h"

namespace {

using namespace veltra;
namespace fs = std::filesystem;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The program file a package must hold.
constexpr const char* AppFile = "veltra-node";

// A private folder: root/pkg.zip, root/app (one entry taken out), root/a/b/all (every entry).
struct TFolder {
  fs::path Root;
  TFolder() {
    char name[] = "/dev/shm/veltra-package-fuzz-XXXXXX";
    Check(::mkdtemp(name) != nullptr);
    Root = name;
    // An archive may inflate far beyond its size: extracted files stop at 8 MiB (the write
    // fails with EFBIG instead of raising SIGXFSZ).
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8u << 20, 8u << 20};
    Check(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
  }
  ~TFolder() {
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
};

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFolder folder;
  const fs::path package = folder.Root / "pkg.zip";
  const fs::path app = folder.Root / "app";
  const fs::path all = folder.Root / "a" / "b" / "all";
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    Check(out.good());
  }
  fs::create_directories(app);
  fs::create_directories(all);

  bool contained = false;
  try {
    CheckZipEntries(package.string());
    contained = true;
  } catch (const Exception&) {
  }
  bool hasApp = false;
  try {
    CheckZipAppFile(package.string(), AppFile);
    hasApp = true;
  } catch (const Exception&) {
  }
  try {
    const bool found = ExtractZipFile(package.string(), AppFile, app.string());
    Check(!found || hasApp);
  } catch (const Exception&) {
  }
  try {
    ExtractZip(package.string(), all.string());
    Check(contained);  // a refused archive is never extracted
  } catch (const Exception&) {
  }

  // Nothing was written beside the three folders.
  Check(Names(folder.Root) == std::set<std::string>{"pkg.zip", "app", "a"});
  Check(Names(folder.Root / "a") == std::set<std::string>{"b"});
  Check(Names(folder.Root / "a" / "b") == std::set<std::string>{"all"});
  const auto taken = Names(app);
  Check(taken.empty() || taken == std::set<std::string>{AppFile});

  std::error_code ec;
  fs::remove_all(app, ec);
  fs::remove_all(folder.Root / "a", ec);
  return 0;
}
