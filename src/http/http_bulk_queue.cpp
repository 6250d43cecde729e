#include "http/http_bulk_queue.h"

#include <asio/post.hpp>
#include <utility>

namespace veltra {

THTTPBulkQueue::THTTPBulkQueue(size_t Threads) : FPool(Threads) {}

THTTPBulkQueue::~THTTPBulkQueue() { Join(); }

void THTTPBulkQueue::Post(const std::string& Address, std::function<void()> Work) {
  {
    std::lock_guard guard(FMutex);
    auto& waiting = FWaiting[Address];
    if (waiting.empty()) FTurns.push_back(Address);
    waiting.push_back(std::move(Work));
  }
  asio::post(FPool, [this] {
    if (std::function<void()> work = TakeNext()) work();
  });
}

std::function<void()> THTTPBulkQueue::TakeNext() {
  std::lock_guard guard(FMutex);
  if (FTurns.empty()) return {};
  std::string address = std::move(FTurns.front());
  FTurns.pop_front();
  const auto it = FWaiting.find(address);
  std::function<void()> work = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty())
    FWaiting.erase(it);
  else
    FTurns.push_back(std::move(address));
  return work;
}

void THTTPBulkQueue::Join() { FPool.join(); }

}  // namespace veltra
