/*
 * Runs posted work on a fixed set of threads, oldest first. Post queues the work and, under the
 * one mutex, takes the most recently idle worker off the idle list and flags it Woken. Run drains
 * the queue and parks a worker only when nothing waits. Join wakes the idle workers and lets the
 * queue drain before every thread returns.
 */
#include "http/http_worker_pool.h"

#include <utility>

namespace veltra {

THTTPWorkerPool::THTTPWorkerPool(size_t Threads) {
  FWorkers.reserve(Threads);
  for (size_t i = 0; i < Threads; ++i) FWorkers.push_back(std::make_unique<TWorker>());
  FThreads.reserve(Threads);
  try {
    // If a thread cannot be started, Join ends those already running (they see FJoining once the
    // queue is empty) before the error goes on.
    for (size_t i = 0; i < Threads; ++i) FThreads.emplace_back([this, i] { Run(*FWorkers[i]); });
  } catch (...) {
    Join();
    throw;
  }
}

THTTPWorkerPool::~THTTPWorkerPool() { Join(); }

void THTTPWorkerPool::Post(std::function<void()> Work) {
  TWorker* idle = nullptr;
  {
    std::lock_guard guard(FMutex);
    FWorks.push_back(std::move(Work));
    if (!FIdle.empty()) {
      idle = FIdle.back();
      FIdle.pop_back();
      // Setting Woken under the lock keeps a signal sent before the worker waits from being lost;
      // popping the worker keeps a second Post from choosing it too.
      idle->Woken = true;
    }
  }
  if (idle) idle->Wake.notify_one();
}

void THTTPWorkerPool::Run(TWorker& Self) {
  std::unique_lock lock(FMutex);
  while (true) {
    if (!FWorks.empty()) {
      std::function<void()> work = std::move(FWorks.front());
      FWorks.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (FJoining) return;
    Self.Woken = false;
    FIdle.push_back(&Self);
    Self.Wake.wait(lock, [&Self] { return Self.Woken; });
  }
}

void THTTPWorkerPool::Join() {
  std::vector<TWorker*> idle;
  {
    std::lock_guard guard(FMutex);
    FJoining = true;
    idle.swap(FIdle);
    for (TWorker* worker : idle) worker->Woken = true;
  }
  for (TWorker* worker : idle) worker->Wake.notify_one();
  for (std::thread& thread : FThreads)
    if (thread.joinable()) thread.join();
}

}  // namespace veltra
