#include "http/http_bulk_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace veltra {
namespace {

// One worker held by a first work (of the address Holder) while the others queue up: the worker
// then takes one work of each address in turn, the address served longest ago first (one never
// served before one served, those never served in the order they came), each address's own works
// in the order they came; Join runs all of them.
TEST(HTTPBulkQueue, TakesAddressesInTurnLongestServedAgoFirst) {
  struct TCase {
    const char* Holder;
    std::vector<std::string> Queued;  // address and number of each work, in the order posted
    std::vector<std::string> Taken;
  };
  const std::vector<TCase> cases = {
      {"x", {"a1", "a2", "a3", "b1", "b2", "c1"}, {"a1", "b1", "c1", "a2", "b2", "a3"}},
      {"x", {"a1", "b1", "b2", "b3", "c1"}, {"a1", "b1", "c1", "b2", "b3"}},
      {"x", {"a1", "a2", "a3"}, {"a1", "a2", "a3"}},
      // The address that holds the worker has just been served: the others go first.
      {"a", {"a1", "a2", "b1", "c1"}, {"b1", "c1", "a1", "a2"}},
  };
  for (const TCase& c : cases) {
    std::mutex mutex;
    std::vector<std::string> taken;
    std::promise<void> holding, release;
    THTTPBulkQueue queue(1);
    queue.Post(c.Holder, [&] {
      holding.set_value();
      release.get_future().wait();
    });
    holding.get_future().wait();
    for (const std::string& work : c.Queued)
      queue.Post(work.substr(0, 1), [&, work] {
        std::lock_guard guard(mutex);
        taken.push_back(work);
      });
    release.set_value();
    queue.Join();
    EXPECT_EQ(taken, c.Taken) << c.Holder;
  }
}

// An address that asks one list now and then waits for no round of the busy ones: with the
// worker held, two addresses keep two works each waiting; a third address's work, posted after
// several rounds, is taken next.
TEST(HTTPBulkQueue, AnAddressThatAsksNowAndThenIsTakenNext) {
  std::mutex mutex;
  std::vector<std::string> taken;
  std::promise<void> holding, release;
  THTTPBulkQueue queue(1);
  std::shared_future<void> gate = release.get_future().share();
  // Each work of a and b posts the next work of its address before it ends, until p's was
  // taken: a and b always have works waiting.
  std::function<void(std::string, int)> busy = [&](std::string Address, int N) {
    queue.Post(Address, [&, Address, N] {
      {
        std::lock_guard guard(mutex);
        taken.push_back(Address + std::to_string(N));
        if (std::find(taken.begin(), taken.end(), "p1") != taken.end()) return;
        if (N == 3 && Address == "a") queue.Post("p", [&] {
            std::lock_guard inner(mutex);
            taken.push_back("p1");
          });
      }
      busy(Address, N + 1);
    });
  };
  queue.Post("x", [&] {
    holding.set_value();
    gate.wait();
  });
  holding.get_future().wait();
  busy("a", 1);
  busy("b", 1);
  release.set_value();
  queue.Join();
  const std::vector<std::string> expected = {"a1", "b1", "a2", "b2", "a3", "p1"};
  EXPECT_EQ(std::vector<std::string>(taken.begin(), taken.begin() + std::min(taken.size(), expected.size())),
            expected);
}

}  // namespace
}  // namespace veltra
