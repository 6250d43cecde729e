#pragma once

// The workers that Ledger and Upstream requests are handed to. Works run in the order they
// came. A post wakes the worker that went idle last: its processor is likely the one it
// left, still idle, with what the last request touched in its caches; a worker that finishes
// takes the next waiting work without sleeping. (Idle workers that share one condition
// variable are woken the longest idle first: under a few busy connections each request woke
// a different one of the many workers, most often on another processor.)

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veltra {

class THTTPWorkerPool {
 public:
  // Threads workers, idle until work arrives.
  explicit THTTPWorkerPool(size_t Threads);
  // Join.
  ~THTTPWorkerPool();
  THTTPWorkerPool(const THTTPWorkerPool&) = delete;
  THTTPWorkerPool& operator=(const THTTPWorkerPool&) = delete;

  void Post(std::function<void()> Work);
  // Runs everything queued (and what it posts), then ends the workers. Nothing may be posted
  // from other threads afterwards.
  void Join();

 private:
  // A worker's own wake-up: the pool's, so that a post may signal it after leaving the lock.
  struct TWorker {
    std::condition_variable Wake;
    bool Woken = false;
  };
  void Run(TWorker& Self);

  std::mutex FMutex;  // the three below and every TWorker's Woken
  std::deque<std::function<void()>> FWorks;
  std::vector<TWorker*> FIdle;  // the idle workers, the last to go idle at the back
  bool FJoining = false;
  std::vector<std::unique_ptr<TWorker>> FWorkers;
  std::vector<std::thread> FThreads;
};

}  // namespace veltra
