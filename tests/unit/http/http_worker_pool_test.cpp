#include "http/http_worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace veltra {
namespace {

// One worker held while works queue up: it takes them in the order they came, and Join runs
// every work queued, with what the works post themselves while the pool is joining.
TEST(HTTPWorkerPool, RunsWorksInOrderAndJoinRunsWhatIsQueued) {
  std::mutex mutex;
  std::vector<int> taken;
  std::promise<void> holding, release;
  THTTPWorkerPool pool(1);
  pool.Post([&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  for (int i = 0; i < 5; ++i)
    pool.Post([&, i] {
      std::lock_guard guard(mutex);
      taken.push_back(i);
      if (i == 4)
        pool.Post([&] { taken.push_back(5); });  // the one worker runs it after this one
    });
  release.set_value();
  pool.Join();
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Posts from several threads at once, as the socket threads hand requests over, each wake a
// worker or find one that goes on: every work runs once without a Join waking the workers (a
// lost wake-up leaves a work waiting here), one after another and several at once.
TEST(HTTPWorkerPool, EveryPostIsRunWithoutJoin) {
  constexpr int kPosters = 4;
  constexpr int kWorksEach = 2000;
  for (const size_t threads : {size_t{1}, size_t{3}, size_t{16}}) {
    std::mutex mutex;
    std::condition_variable done;
    int ran = 0;
    THTTPWorkerPool pool(threads);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        for (int i = 0; i < kWorksEach; ++i) {
          pool.Post([&] {
            std::lock_guard guard(mutex);
            if (++ran == kPosters * kWorksEach) done.notify_one();
          });
          // Now and then the workers go idle between posts.
          if ((i + p) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    for (std::thread& poster : posters) poster.join();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return ran == kPosters * kWorksEach; }))
        << threads << " workers ran " << ran;
    lock.unlock();
    pool.Join();
  }
}

}  // namespace
}  // namespace veltra
