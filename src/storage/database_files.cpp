/*
 * Wraps POSIX calls for the record store so that each one either finishes or throws: reads and
 * writes at an offset loop until every byte is done, calls interrupted by a signal are retried,
 * and a failure becomes an exception naming the file and the system's reason. Truncation syncs
 * before it returns. TryTruncate and CloseFd never throw, so they can be used during cleanup.
 */
#include "storage/database_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/app_types.h"

namespace veltra::store_files {

void RaiseOs(const std::string& what, const std::string& path) {
  // errno is saved first because building the message could overwrite it.
  const int err = errno;
  throw Exception(what + " " + path + ": " + std::strerror(err));
}

void RaiseReadError() { throw ERangeError("Stream read error"); }

std::string Str(int64_t value) { return std::to_string(value); }

void PutU32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, 4); }

uint32_t GetU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

void ReadExact(int fd, uint8_t* out, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      RaiseOs("Cannot read", path);
    }
    // The file ended before n bytes were read; without this check the loop would never end.
    if (got == 0) RaiseReadError();
    out += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
}

void WriteExact(int fd, const uint8_t* data, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, data, n, offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      RaiseOs("Cannot write", path);
    }
    // A zero-byte write makes no progress, so it is raised instead of looping forever.
    if (put == 0) throw Exception("Cannot write " + path + ": short write");
    data += put;
    n -= static_cast<size_t>(put);
    offset += put;
  }
}

void SyncFile(int fd, const std::string& path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) RaiseOs("Cannot flush", path);
  }
}

void TruncateFile(int fd, int64_t size, const std::string& path) {
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) RaiseOs("Cannot truncate", path);
  }
  // The sync makes the new length last through a crash.
  SyncFile(fd, path);
}

void TryTruncate(int fd, int64_t size) noexcept {
  if (::ftruncate(fd, size) != 0) return;
}

int OpenFile(const std::string& path, int flags) {
  for (;;) {
    // The 0644 mode applies only when O_CREAT creates the file.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EINTR) RaiseOs("Cannot open", path);
  }
}

int64_t FileSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseOs("Cannot read the size of", path);
  return st.st_size;
}

void CloseFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool ZerosOnly(int fd, int64_t from, int64_t to, const std::string& path) {
  TBytes chunk;
  // Reads at most ReadChunk bytes at a time; 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty range
  // returns true.
  for (int64_t pos = from; pos < to;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(ReadChunk, to - pos));
    chunk.resize(n);
    ReadExact(fd, chunk.data(), n, pos, path);
    if (std::any_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b != 0; })) return false;
    pos += static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace veltra::store_files
