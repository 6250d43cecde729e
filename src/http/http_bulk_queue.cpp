#include "http/http_bulk_queue.h"

#include <asio/post.hpp>
#include <utility>

namespace veltra {

THTTPBulkQueue::THTTPBulkQueue(size_t Threads) : FPool(Threads) {}

THTTPBulkQueue::~THTTPBulkQueue() { Join(); }

void THTTPBulkQueue::Post(const std::string& Address, std::function<void()> Work) {
  {
    std::lock_guard guard(FMutex);
    TAddressQueue& queue = FAddresses[Address];
    if (queue.Works.empty()) queue.WaitingSince = ++FArrived;
    queue.Works.push_back(std::move(Work));
  }
  asio::post(FPool, [this] {
    if (std::function<void()> work = TakeNext()) work();
  });
}

std::function<void()> THTTPBulkQueue::TakeNext() {
  std::lock_guard guard(FMutex);
  TAddressQueue* next = nullptr;
  for (auto& [address, queue] : FAddresses)
    if (!queue.Works.empty() &&
        (!next || queue.LastServed < next->LastServed ||
         (queue.LastServed == next->LastServed && queue.WaitingSince < next->WaitingSince)))
      next = &queue;
  if (!next) return {};
  std::function<void()> work = std::move(next->Works.front());
  next->Works.pop_front();
  next->LastServed = ++FServed;
  // An address with nothing waiting that was served before every waiting one (and before this
  // one) is forgotten: it comes back ahead of them all, as it would with its turn kept.
  uint64_t oldestWaiting = FServed;
  for (const auto& [address, queue] : FAddresses)
    if (!queue.Works.empty() && queue.LastServed < oldestWaiting) oldestWaiting = queue.LastServed;
  std::erase_if(FAddresses, [oldestWaiting](const auto& Entry) {
    return Entry.second.Works.empty() && Entry.second.LastServed < oldestWaiting;
  });
  return work;
}

void THTTPBulkQueue::Join() { FPool.join(); }

}  // namespace veltra
