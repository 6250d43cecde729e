#pragma once

// File helpers the record store's scan, open, mend and appends share: whole reads and writes
// at an offset, syncs, and the errors they raise.

#include <cstdint>
#include <string>

namespace veltra::store_files {

[[noreturn]] void RaiseOs(const std::string& what, const std::string& path);
// The stream read error of a read past the end of a file.
[[noreturn]] void RaiseReadError();
std::string Str(int64_t value);
uint32_t GetU32(const uint8_t* p);
void PutU32(uint8_t* p, uint32_t value);
// Reads exactly n bytes at offset; fewer bytes on disk raise the stream read error.
void ReadExact(int fd, uint8_t* out, size_t n, int64_t offset, const std::string& path);
// Writes exactly n bytes at offset; a write that cannot complete raises.
void WriteExact(int fd, const uint8_t* data, size_t n, int64_t offset, const std::string& path);
void SyncFile(int fd, const std::string& path);
void TruncateFile(int fd, int64_t size, const std::string& path);
// Best effort after a failed write; what stays behind is cut by the next open.
void TryTruncate(int fd, int64_t size) noexcept;
int OpenFile(const std::string& path, int flags);
int64_t FileSize(int fd, const std::string& path);
void CloseFd(int& fd) noexcept;
// Whether bytes [from, to) of the file are all zero.
bool ZerosOnly(int fd, int64_t from, int64_t to, const std::string& path);

// A sequential read of a large file goes in chunks of this many bytes.
constexpr size_t ReadChunk = 1 << 20;

}  // namespace veltra::store_files
