#pragma once

// The wait slot of one peer request: the caller blocks on it until the answer arrives,
// and the answering thread leaves the answer's bytes and its outcome in it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/app_types.h"

namespace veltra {

class IWait {
 public:
  virtual ~IWait() = default;
  virtual void SetSuccess(bool Value) = 0;
  virtual bool GetSuccess() = 0;
  virtual void SetResultBytes(const TBytes& Value) = 0;
  virtual TBytes GetResultBytes() = 0;
  // Blocks until Signal has been called on this slot (before or during the wait) or
  // Timeout milliseconds have passed; true when signalled.
  virtual bool Wait(uint32_t Timeout) = 0;
  // Wakes the waiter; a second call changes nothing.
  virtual void Signal() = 0;
};

// Created clear, with Success false and the result bytes "Timeout". Shared by the waiting
// caller and the pending-request entry through std::shared_ptr<IWait>; whichever lets go
// last frees it. Every field is guarded, so a late answer may meet a waiter that timed out
// and is reading the bytes for its error text.
class TWait final : public IWait {
 public:
  TWait();

  void SetSuccess(bool Value) override;
  bool GetSuccess() override;
  void SetResultBytes(const TBytes& Value) override;
  TBytes GetResultBytes() override;
  bool Wait(uint32_t Timeout) override;
  void Signal() override;

 private:
  std::mutex FMutex;
  std::condition_variable FEvent;
  bool FSignalled = false;
  bool FSuccess = false;
  TBytes FResultBytes;
};

}  // namespace veltra
