/*
 * Gives a test a disk that really runs out of room. The constructor moves the calling thread into
 * a private mount namespace once and mounts a size-bounded tmpfs on the folder, keeping in FWhy
 * the step that failed if one does. Fill writes into the disk until writes stop, and the
 * destructor detaches the mount.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace veltra::test {

namespace {

// The calling thread's own mount namespace, in which mounts spread nowhere; once per thread.
bool OwnMountNamespace(std::string& why) {
  // Kept per thread because unshare acts on the calling thread only; a second disk on the same
  // thread reuses the namespace it already has.
  thread_local bool done = false;
  if (done) return true;
  if (::unshare(CLONE_NEWNS) != 0) {
    why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // Without marking every mount private, the tmpfs mounted below could propagate back into the
  // namespace shared with the rest of the system.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("mount --make-rprivate /: ") + std::strerror(errno);
    return false;
  }
  done = true;
  return true;
}

}  // namespace

TSmallDisk::TSmallDisk(const std::filesystem::path& folder, uint64_t size) : FFolder(folder) {
  std::filesystem::create_directories(folder);
  if (!OwnMountNamespace(FWhy)) return;
  const std::string options = "size=" + std::to_string(size);
  if (::mount("veltra-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    FWhy = "mount -t tmpfs on " + folder.string() + ": " + std::strerror(errno);
    return;
  }
  FMounted = true;
}

TSmallDisk::~TSmallDisk() {
  // MNT_DETACH unmounts lazily, so files still open on the disk do not make the unmount fail.
  if (FMounted) ::umount2(FFolder.c_str(), MNT_DETACH);
}

uint64_t TSmallDisk::Fill(const std::string& name) const {
  const std::filesystem::path path = FFolder / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  const std::vector<char> page(4096, 'f');
  uint64_t written = 0;
  // Each failed write other than EINTR halves piece: 4096, 2048 and so on down to 1, then 0 ends
  // the loop, so even a single byte of room left is tried.
  for (size_t piece = page.size(); piece > 0;) {
    const ssize_t n = ::write(fd, page.data(), piece);
    if (n > 0) {
      written += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      piece /= 2;  // the room left may be less than a page: down to the last byte
    }
  }
  ::close(fd);
  return written;
}

}  // namespace veltra::test
