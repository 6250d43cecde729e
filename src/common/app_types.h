#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/app_exceptions.h"

namespace veltra {

static_assert(std::endian::native == std::endian::little, "byte images assume a little-endian host");

using TBytes = std::vector<uint8_t>;
using TProc = std::function<void()>;

// Level of one log message.
enum class TLevel : uint8_t { TRACE = 0, DEBUG = 1, INFO = 2, ERROR = 3, FATAL = 4 };

// Raises ERequireException(msg, code) when condition is false.
// A hint to the processor that this thread spins on a lock.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

inline void Require(bool condition, const std::string& msg, int32_t code = 0) {
  if (!condition) throw ERequireException(msg, code);
}
inline void Require(bool condition, const char* msg, int32_t code = 0) {
  if (!condition) throw ERequireException(msg, code);
}

// Raises a plain Exception: a branch without a valid outcome.
[[noreturn]] inline void Fail(const std::string& msg) { throw Exception(msg); }

// Scope guard: runs its procedure once when it goes out of scope (normally or by an
// exception). Several guards in one scope release in reverse order of creation.
class TDefer {
 public:
  explicit TDefer(TProc proc) : FFinallyProc(std::move(proc)) {}
  TDefer(const TDefer&) = delete;
  TDefer& operator=(const TDefer&) = delete;
  TDefer(TDefer&& other) noexcept : FFinallyProc(std::exchange(other.FFinallyProc, nullptr)) {}
  ~TDefer() {
    if (FFinallyProc) FFinallyProc();
  }

 private:
  TProc FFinallyProc;
};

[[nodiscard]] inline TDefer Defer(TProc proc) { return TDefer(std::move(proc)); }

// Every object that locks itself with Lock() derives from TLockable: one re-entrant
// monitor per object, waited for without a time limit.
class TLockable {
 public:
  TLockable() = default;
  TLockable(const TLockable&) = delete;
  TLockable& operator=(const TLockable&) = delete;
  std::recursive_mutex& Monitor() const { return FMonitor; }

 private:
  mutable std::recursive_mutex FMonitor;
};

// Enters obj's monitor; the returned guard leaves it once when released.
[[nodiscard]] inline std::unique_lock<std::recursive_mutex> Lock(const TLockable& obj) {
  return std::unique_lock<std::recursive_mutex>(obj.Monitor());
}

// Enters obj's monitor only when that needs no wait (it is free, or held by this thread);
// the returned guard then owns it (owns_lock()), else it is empty.
[[nodiscard]] inline std::unique_lock<std::recursive_mutex> TryLock(const TLockable& obj) {
  return std::unique_lock<std::recursive_mutex>(obj.Monitor(), std::try_to_lock);
}

// Byte coding of texts and fixed-size values. Values are their little-endian memory
// image; texts are a signed 32-bit byte count followed by UTF-8. Every reader checks its
// bounds and raises ERangeError instead of reading past the end of its input.
class TCode {
 public:
  TCode() = delete;

  // ---- values -------------------------------------------------------------------
  template <typename T>
  static TBytes BytesOf(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    TBytes out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
  }

  // Appends the value form to out.
  template <typename T>
  static void Append(TBytes& out, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const size_t n = out.size();
    out.resize(n + sizeof(T));
    std::memcpy(out.data() + n, &value, sizeof(T));
  }

  // Offset form: reads at bytes[offset] and advances offset.
  template <typename T>
  static T ValueOf(std::span<const uint8_t> bytes, int32_t& offset) {
    static_assert(std::is_trivially_copyable_v<T>);
    CheckRange(bytes.size(), offset, sizeof(T));
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    offset += static_cast<int32_t>(sizeof(T));
    return value;
  }

  // Start form: reads the first sizeof(T) bytes.
  template <typename T>
  static T ValueOf(std::span<const uint8_t> bytes) {
    int32_t offset = 0;
    return ValueOf<T>(bytes, offset);
  }

  // ---- texts --------------------------------------------------------------------
  // The text form: UTF-8 bytes of s behind their 32-bit count. s is UTF-8 already.
  static TBytes BytesOf(std::string_view s);
  static TBytes BytesOf(const std::string& s) { return BytesOf(std::string_view(s)); }
  static TBytes BytesOf(const char* s) { return BytesOf(std::string_view(s)); }
  static void AppendString(TBytes& out, std::string_view s);

  // Reads a coded string at bytes[offset]; invalid UTF-8 sequences decode to U+FFFD.
  // A negative count or a string running past the end raises ERangeError.
  static std::string StringOf(std::span<const uint8_t> bytes, int32_t& offset);

  // Element i is values[i] without leading and trailing characters up to U+0020.
  static std::vector<std::string> TrimValues(const std::vector<std::string>& values);

  // Reorders in place as a random cyclic permutation: every element leaves its place.
  template <typename T>
  static void Shuffle(std::vector<T>& values) {
    for (size_t i = values.size(); i-- > 1;) {
      const size_t j = RandomBelow(i);
      std::swap(values[i], values[j]);
    }
  }

  // Replaces invalid UTF-8 sequences with U+FFFD (EF BF BD).
  static std::string SanitizeUtf8(std::string_view bytes);

 private:
  static void CheckRange(size_t size, int64_t offset, size_t need);
  static size_t RandomBelow(size_t bound);
};

}  // namespace veltra
