#pragma once

// The bulk workers' queue: big builds (list routes asked for many rows) are served address by
// address. A worker that goes free takes the oldest request of the client address served longest
// ago among those with requests waiting (one that was never served, or not since the others were,
// goes first; addresses that wait together in the order they came): a round over the addresses in
// the order of their last build. So a request waits for at most about one build per other address,
// however many requests one address has queued, and a client that asks one list now and then waits
// only for a worker to go free.

#include <asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace veltra {

class THTTPBulkQueue {
 public:
  // Threads workers, idle until work arrives.
  explicit THTTPBulkQueue(size_t Threads);
  // Join.
  ~THTTPBulkQueue();
  THTTPBulkQueue(const THTTPBulkQueue&) = delete;
  THTTPBulkQueue& operator=(const THTTPBulkQueue&) = delete;

  // Queues Work of the client at Address; a worker runs it in that address's turn.
  void Post(const std::string& Address, std::function<void()> Work);
  // Runs everything queued, then ends the workers. Nothing may be posted afterwards.
  void Join();

 private:
  struct TAddressQueue {
    std::deque<std::function<void()>> Works;
    uint64_t LastServed = 0;  // when a build of this address last started; 0: never
    uint64_t WaitingSince = 0;  // when its oldest waiting work came (ties of LastServed)
  };
  // The oldest work of the address whose turn it is.
  std::function<void()> TakeNext();

  std::mutex FMutex;  // the three below
  // The addresses with works waiting, and those served after the one served longest ago among
  // them (what tells their turn apart from an address never served).
  std::unordered_map<std::string, TAddressQueue> FAddresses;
  uint64_t FServed = 0;   // builds started so far
  uint64_t FArrived = 0;  // works posted so far
  // Each Post hands the pool one take: as many takes as works, whatever the order.
  asio::thread_pool FPool;
};

}  // namespace veltra
