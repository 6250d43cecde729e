#include "common/app_intf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace veltra {

namespace {

// Plain pointers read by every thread, and the owning references, which only the main thread
// touches. The views are built from the plain pointers: std::atomic<std::shared_ptr> would add
// nothing (the views own nothing), and libstdc++ 12 reads its pointer after a relaxed unlock,
// which does not order that read before the next store.
std::atomic<IUI*> gUIRaw{nullptr};
std::atomic<IAppCore*> gAppCoreRaw{nullptr};
std::shared_ptr<IUI> gUIOwner;
std::shared_ptr<IAppCore> gAppCoreOwner;

template <typename T>
std::shared_ptr<T> ViewOf(T* object) {
  // Aliasing constructor with an empty owner: non-null pointer, no ownership.
  return std::shared_ptr<T>(std::shared_ptr<T>(), object);
}

struct TMainQueue {
  std::mutex Mutex;
  std::condition_variable Cond;
  std::deque<TProc> Items;
  bool Woken = false;
};

TMainQueue& MainQueue() {
  static TMainQueue queue;
  return queue;
}

}  // namespace

std::shared_ptr<IUI> UI() { return ViewOf(gUIRaw.load(std::memory_order_acquire)); }
IUI* UIRaw() { return gUIRaw.load(std::memory_order_acquire); }
std::shared_ptr<IAppCore> AppCore() { return ViewOf(gAppCoreRaw.load(std::memory_order_acquire)); }

void SetUI(std::shared_ptr<IUI> ui) {
  gUIRaw.store(ui.get(), std::memory_order_release);
  gUIOwner = std::move(ui);
}

void SetAppCore(std::shared_ptr<IAppCore> core) {
  gAppCoreRaw.store(core.get(), std::memory_order_release);
  gAppCoreOwner = std::move(core);
}

void ReleaseAppInterfaces() {
  // Empty each variable first, then drop the owning reference, so that the core's
  // destructor already sees an empty AppCore (and a still assigned UI).
  gAppCoreRaw.store(nullptr, std::memory_order_release);
  { auto core = std::move(gAppCoreOwner); }
  gUIRaw.store(nullptr, std::memory_order_release);
  { auto ui = std::move(gUIOwner); }
}

namespace {
thread_local TCancelCheck GCancelCheck;
}  // namespace

TCancelScope::TCancelScope(TCancelCheck Check) : FPrevious(std::move(GCancelCheck)) {
  GCancelCheck = std::move(Check);
}

TCancelScope::~TCancelScope() { GCancelCheck = std::move(FPrevious); }

bool CancelRequested() { return GCancelCheck && GCancelCheck(); }

namespace {
thread_local int GShortReadScopes = 0;
}  // namespace

TShortReadScope::TShortReadScope() { ++GShortReadScopes; }

TShortReadScope::~TShortReadScope() { --GShortReadScopes; }

bool InShortReadScope() { return GShortReadScopes > 0; }

void InMainThread(TProc proc) {
  if (!proc) return;
  auto& q = MainQueue();
  {
    std::lock_guard lock(q.Mutex);
    q.Items.push_back(std::move(proc));
  }
  q.Cond.notify_one();
}

size_t RunMainThreadQueue(uint32_t maxWaitMs) {
  auto& q = MainQueue();
  std::deque<TProc> batch;
  {
    std::unique_lock lock(q.Mutex);
    q.Cond.wait_for(lock, std::chrono::milliseconds(maxWaitMs), [&] { return !q.Items.empty() || q.Woken; });
    q.Woken = false;
    batch.swap(q.Items);
  }
  size_t count = 0;
  while (!batch.empty()) {
    TProc proc = std::move(batch.front());
    batch.pop_front();
    ++count;
    proc();
  }
  return count;
}

void WakeMainThread() {
  auto& q = MainQueue();
  {
    std::lock_guard lock(q.Mutex);
    q.Woken = true;
  }
  q.Cond.notify_all();
}

}  // namespace veltra
