#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace veltra::test {

// A fresh, uniquely named folder under the system temporary folder, removed with all its
// contents when the object goes out of scope. Not copyable; movable.
class TTempDir {
 public:
  // In base, or in the system temporary folder when base is empty.
  explicit TTempDir(const std::string& prefix = "veltra-test", std::filesystem::path base = {});
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  TTempDir(TTempDir&& other) noexcept;
  TTempDir& operator=(TTempDir&& other) noexcept;

  const std::filesystem::path& Path() const { return FPath; }
  // Path() / name, for brevity in tests.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return FPath / name; }

 private:
  void Remove() noexcept;
  std::filesystem::path FPath;
};

// Every file directly in folder, by name, with its bytes: two snapshots are equal when no
// file was added, removed or changed between them.
std::map<std::string, std::string> FolderFiles(const std::filesystem::path& folder);

// The whole of the file at p ("" when it cannot be read).
std::string ReadAll(const std::filesystem::path& p);
// Writes text as the whole of the file at p.
void WriteFile(const std::filesystem::path& p, const std::string& text);

}  // namespace veltra::test
