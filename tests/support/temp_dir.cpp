/*
 * Creates each TTempDir folder with mkdtemp, and the object owns that folder until Remove deletes
 * it; the small whole-file helpers for tests sit beside it. Ownership moves with the path: a
 * moved-from object holds an empty path and Remove does nothing on an empty path, so each folder
 * is deleted once.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "common/app_exceptions.h"

namespace veltra::test {

TTempDir::TTempDir(const std::string& prefix, std::filesystem::path base) {
  std::error_code ec;
  // When the system temporary folder cannot be found, ec is set and /tmp is used instead.
  if (base.empty()) base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp rewrites the six trailing X characters in place, so it needs a writable,
  // NUL-terminated copy of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw Exception("Cannot create a temporary folder: " + pattern);
  FPath = buffer.data();
}

TTempDir::~TTempDir() { Remove(); }

TTempDir::TTempDir(TTempDir&& other) noexcept : FPath(std::exchange(other.FPath, {})) {}

TTempDir& TTempDir::operator=(TTempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    FPath = std::exchange(other.FPath, {});
  }
  return *this;
}

void TTempDir::Remove() noexcept {
  if (FPath.empty()) return;
  std::error_code ec;
  // Restore write permission on folders a test may have locked, so removal succeeds.
  std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  // The walk runs top-down, so a folder gets its bits back in the loop body before the next
  // increment opens it; that is what lets it enter folders a test made unreadable.
  for (auto it = std::filesystem::recursive_directory_iterator(FPath, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Links to folders are left alone, so no folder outside FPath has its permissions changed
    // through them.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  // Errors are swallowed because Remove runs from a noexcept destructor; FPath is cleared either
  // way, so a removal that failed is not tried again.
  std::filesystem::remove_all(FPath, ec);
  FPath.clear();
}

std::map<std::string, std::string> FolderFiles(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // A file that cannot be opened shows up under its name with an empty string.
    files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  // The temporary stream writes, flushes and closes by the end of this statement; a file that
  // cannot be opened gets nothing written and no error is reported.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace veltra::test
