/*
 * Caches the program folder under one mutex. The first call resolves /proc/self/exe, or takes the
 * working folder when that fails. An empty path set through SetProgramFolder makes the next call
 * resolve again.
 */
#include "common/app_paths.h"

#include <mutex>

namespace veltra {

namespace {
std::mutex gMutex;
std::filesystem::path gFolder;
}  // namespace

std::filesystem::path ProgramFolder() {
  std::lock_guard lock(gMutex);
  if (gFolder.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    gFolder = ec ? std::filesystem::current_path() : exe.parent_path();
  }
  return gFolder;
}

void SetProgramFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(gMutex);
  gFolder = folder;
}

}  // namespace veltra
