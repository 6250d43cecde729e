#pragma once

// Helpers of the network tests: a log sink that can be waited on, counters and slots that
// can be waited on, every wait bounded.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_types.h"
#include "net/net_socket_a.h"

namespace veltra::test {

inline constexpr std::chrono::milliseconds WaitLimit{10000};

struct TLogLine {
  std::string Text;
  TLevel Level;
};

// Collects the lines of OnLog events.
class TLogLines {
 public:
  TLogEvent Sink() {
    return [this](const std::string& S, TLevel Level) { Add(S, Level); };
  }
  void Add(const std::string& S, TLevel Level) {
    {
      std::lock_guard guard(FLock);
      FLines.push_back({S, Level});
    }
    FCond.notify_all();
  }
  // Lines that contain Part.
  int Count(const std::string& Part) const {
    std::lock_guard guard(FLock);
    return CountLocked(Part);
  }
  int Count(const std::string& Part, TLevel Level) const {
    std::lock_guard guard(FLock);
    int n = 0;
    for (const auto& line : FLines) n += (line.Level == Level && line.Text.find(Part) != std::string::npos);
    return n;
  }
  // Waits until at least Times lines contain Part.
  bool WaitFor(const std::string& Part, int Times = 1) {
    std::unique_lock lock(FLock);
    return FCond.wait_for(lock, WaitLimit, [&] { return CountLocked(Part) >= Times; });
  }
  std::vector<TLogLine> Lines() const {
    std::lock_guard guard(FLock);
    return FLines;
  }
  std::string Dump() const {
    std::string out;
    for (const auto& line : Lines()) out += line.Text + "\n";
    return out;
  }

 private:
  int CountLocked(const std::string& Part) const {
    int n = 0;
    for (const auto& line : FLines) n += line.Text.find(Part) != std::string::npos;
    return n;
  }
  mutable std::mutex FLock;
  std::condition_variable FCond;
  std::vector<TLogLine> FLines;
};

// A counter that can be waited on.
class TCounter {
 public:
  void Inc() {
    {
      std::lock_guard guard(FLock);
      ++FValue;
    }
    FCond.notify_all();
  }
  int Get() const {
    std::lock_guard guard(FLock);
    return FValue;
  }
  bool WaitAtLeast(int N) {
    std::unique_lock lock(FLock);
    return FCond.wait_for(lock, WaitLimit, [&] { return FValue >= N; });
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FCond;
  int FValue = 0;
};

// Bytes collected from receive events, waited on by size.
class TBytesSink {
 public:
  void Add(const TBytes& Bytes) {
    {
      std::lock_guard guard(FLock);
      FBytes.insert(FBytes.end(), Bytes.begin(), Bytes.end());
    }
    FCond.notify_all();
  }
  bool WaitSize(size_t N) {
    std::unique_lock lock(FLock);
    return FCond.wait_for(lock, WaitLimit, [&] { return FBytes.size() >= N; });
  }
  TBytes Get() const {
    std::lock_guard guard(FLock);
    return FBytes;
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FCond;
  TBytes FBytes;
};

// A value handed from one thread to another.
template <typename T>
class TSlot {
 public:
  void Put(T Value) {
    {
      std::lock_guard guard(FLock);
      FValues.push_back(std::move(Value));
    }
    FCond.notify_all();
  }
  // The Index-th value put (0 first); empty when it does not come in time.
  T Take(size_t Index = 0) {
    std::unique_lock lock(FLock);
    if (!FCond.wait_for(lock, WaitLimit, [&] { return FValues.size() > Index; })) return T{};
    return FValues[Index];
  }
  size_t Size() const {
    std::lock_guard guard(FLock);
    return FValues.size();
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FCond;
  std::vector<T> FValues;
};

inline TBytes BytesOf(const std::string& S) { return TBytes(S.begin(), S.end()); }
inline std::string TextOf(const TBytes& B) { return std::string(B.begin(), B.end()); }

// Polls Condition until it holds or the wait limit passes (for states without an event).
template <typename F>
bool Eventually(F Condition) {
  const auto end = std::chrono::steady_clock::now() + WaitLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (Condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Condition();
}

}  // namespace veltra::test
