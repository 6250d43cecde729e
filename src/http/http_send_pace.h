#pragma once

// The minimum pace of one HTTP connection's answers: how many bytes its client took
// (acknowledged) over the last window, while an answer above HTTP_SMALL_ANSWER_BYTES is
// outstanding. A client that takes less than the pace over a whole window is a holder (a
// reader of any real link, however slow, takes far more); no credit carries over from a fast
// start, and the measurement runs alike wherever the answer falls on its connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <utility>

#include "http/http_server.h"

namespace veltra {

// True when a client that took Taken bytes in Elapsed is slower than the limits' pace; false
// while Elapsed is shorter than their window (nothing is judged on less).
bool SendBelowPace(uint64_t Taken, std::chrono::milliseconds Elapsed, const THTTPLimits& Limits);

class THTTPSendPace {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  explicit THTTPSendPace(const THTTPLimits& Limits) : FLimits(Limits) {}

  // An answer is outstanding under the pace.
  bool Active() const { return !FSamples.empty(); }
  // An answer's first byte was queued At, when its client had acknowledged Taken bytes of the
  // connection (bytes of this answer it took before At count as taken afterwards).
  void Begin(TTime At, uint64_t Taken);
  // Nothing of the answers is outstanding any more.
  void End() { FSamples.clear(); }
  // Looked at At, when the client had acknowledged Taken bytes of the connection: true when,
  // a whole window or more after Begin, it took less than the pace over the last window.
  bool Below(TTime At, uint64_t Taken);

 private:
  // A window holds at most about this many samples, however often it is looked at.
  static constexpr int64_t SamplesPerWindow = 64;

  const THTTPLimits FLimits;
  // When, and how many bytes the client had acknowledged then; the first is the newest at or
  // before the start of the window (or Begin's).
  std::deque<std::pair<TTime, uint64_t>> FSamples;
};

}  // namespace veltra
