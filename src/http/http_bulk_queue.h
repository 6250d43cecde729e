#pragma once

// The bulk workers' queue: big builds (list routes asked for many rows) are served address by
// address. Each worker takes the oldest request of the next client address in turn (round robin
// over the addresses that have requests waiting), so that a request waits for at most about one
// build per other address, however many requests one address has queued.

#include <asio/thread_pool.hpp>
#include <cstddef>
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
  // The oldest work of the address whose turn it is; that address's turn moves to the back.
  std::function<void()> TakeNext();

  std::mutex FMutex;  // the two below
  std::unordered_map<std::string, std::deque<std::function<void()>>> FWaiting;
  std::deque<std::string> FTurns;  // the addresses with work waiting, in turn order
  // Each Post hands the pool one turn to take: as many takes as works, whatever the order.
  asio::thread_pool FPool;
};

}  // namespace veltra
