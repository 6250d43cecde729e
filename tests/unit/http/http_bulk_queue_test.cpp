#include "http/http_bulk_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace veltra {
namespace {

// One worker held by a first work while the others queue up: the worker then takes one work of
// each address in turn, each address's own in the order they came, and Join runs all of them.
TEST(HTTPBulkQueue, TakesAddressesInTurnAndEachAddressInOrder) {
  struct TCase {
    std::vector<std::string> Queued;  // address and number of each work, in the order posted
    std::vector<std::string> Taken;
  };
  const std::vector<TCase> cases = {
      {{"a1", "a2", "a3", "b1", "b2", "c1"}, {"a1", "b1", "c1", "a2", "b2", "a3"}},
      // The turns go on among the addresses that still have works waiting.
      {{"a1", "b1", "b2", "b3", "c1"}, {"a1", "b1", "c1", "b2", "b3"}},
      {{"a1", "a2", "a3"}, {"a1", "a2", "a3"}},
  };
  for (const TCase& c : cases) {
    std::mutex mutex;
    std::vector<std::string> taken;
    std::promise<void> holding, release;
    THTTPBulkQueue queue(1);
    queue.Post("x", [&] {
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
    EXPECT_EQ(taken, c.Taken);
  }
}

}  // namespace
}  // namespace veltra
