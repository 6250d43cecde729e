#pragma once

// Small helpers over POSIX file descriptors.

#include <cstddef>

namespace veltra {

// Writes all size bytes of data to fd, going on after short writes and EINTR. False, with
// errno set (EIO for a write that wrote nothing), when a write fails.
bool WriteAll(int fd, const void* data, size_t size) noexcept;

}  // namespace veltra
