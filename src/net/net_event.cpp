/*
 * Implements the wait slot: one mutex guards every field, and a condition variable wakes waiters
 * once Signal sets the signalled flag, which then stays set.
 */
#include "net/net_event.h"

#include <chrono>

namespace veltra {

namespace {
constexpr char kTimeoutText[] = "Timeout";
}

// sizeof counts the terminating NUL, so minus one stores only the seven letters.
TWait::TWait() : FResultBytes(kTimeoutText, kTimeoutText + sizeof(kTimeoutText) - 1) {}

void TWait::SetSuccess(bool Value) {
  std::lock_guard lock(FMutex);
  FSuccess = Value;
}

bool TWait::GetSuccess() {
  std::lock_guard lock(FMutex);
  return FSuccess;
}

void TWait::SetResultBytes(const TBytes& Value) {
  std::lock_guard lock(FMutex);
  FResultBytes = Value;
}

TBytes TWait::GetResultBytes() {
  std::lock_guard lock(FMutex);
  return FResultBytes;
}

bool TWait::Wait(uint32_t Timeout) {
  std::unique_lock lock(FMutex);
  return FEvent.wait_for(lock, std::chrono::milliseconds(Timeout), [this] { return FSignalled; });
}

void TWait::Signal() {
  {
    std::lock_guard lock(FMutex);
    if (FSignalled) return;
    FSignalled = true;
  }
  FEvent.notify_all();
}

}  // namespace veltra
