#pragma once

// A network core for the node core's tests: records every request sent upstream and answers
// with what the test set (bytes, or an exception), optionally holding the caller until the
// test releases it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/net_intf.h"

namespace veltra::test {

class TFakeNetCore final : public INetCore {
 public:
  struct TSent {
    uint8_t PacketType = 0;
    TBytes Body;
  };

  // Answers with these bytes from now on.
  void AnswerWith(TBytes answer) {
    std::lock_guard lock(FMutex);
    FAnswer = std::move(answer);
    FError = nullptr;
  }
  // Raises this exception from now on.
  template <typename E>
  void FailWith(E error) {
    std::lock_guard lock(FMutex);
    FError = std::make_exception_ptr(std::move(error));
  }
  // Holds every caller until Release (or, when fail, until Release raises for them).
  void Hold() {
    std::lock_guard lock(FMutex);
    FHold = true;
  }
  // Lets held callers go on; with a failure, they raise it (as a stopping network would).
  template <typename E>
  void ReleaseWith(E error) {
    {
      std::lock_guard lock(FMutex);
      FHold = false;
      FError = std::make_exception_ptr(std::move(error));
    }
    FCond.notify_all();
  }

  std::vector<TSent> Sent() {
    std::lock_guard lock(FMutex);
    return FSent;
  }
  // Waits until at least count requests were sent; false after TimeoutMs.
  bool WaitForSent(size_t count, uint32_t TimeoutMs) {
    std::unique_lock lock(FMutex);
    return FCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return FSent.size() >= count; });
  }

  bool ServerConnectionExists(const TPublicKey&) override { return false; }
  TBytes SendRequestToAnyServer(TPacketType PacketType, const TBytes& Body) override {
    std::unique_lock lock(FMutex);
    FSent.push_back({static_cast<uint8_t>(PacketType), Body});
    FCond.notify_all();
    FCond.wait(lock, [&] { return !FHold; });
    if (FError) std::rethrow_exception(FError);
    return FAnswer;
  }
  std::vector<std::shared_ptr<IConnection>> GetValidators(const TPublicKey&) override { return {}; }
  std::shared_ptr<IConnection> GetAnyServer(bool) override { return nullptr; }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::vector<TSent> FSent;
  TBytes FAnswer;
  std::exception_ptr FError;
  bool FHold = false;
};

}  // namespace veltra::test
