#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltra::test {

// A disk of a few pages, for a test that needs a write to find no room (ENOSPC) for real: a
// tmpfs of the given size mounted on a folder. The mount lives in a mount namespace of the
// calling thread's own, so only that thread and the processes it starts see it, and nothing
// is left behind when the test process ends, however it ends. Mounting needs CAP_SYS_ADMIN;
// without it Mounted() is false and Why() says why (the test then skips).
class TSmallDisk {
 public:
  // Mounts on folder, which is created when missing.
  TSmallDisk(const std::filesystem::path& folder, uint64_t size);
  // Unmounts (what is on the disk is gone).
  ~TSmallDisk();
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  bool Mounted() const { return FMounted; }
  const std::string& Why() const { return FWhy; }
  // Writes a file of that name on the disk until the disk has no room left; its size.
  uint64_t Fill(const std::string& name) const;

 private:
  std::filesystem::path FFolder;
  bool FMounted = false;
  std::string FWhy;
};

}  // namespace veltra::test
