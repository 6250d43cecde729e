#include "http/http_send_pace.h"

namespace veltra {

bool SendBelowPace(uint64_t Taken, std::chrono::milliseconds Elapsed, const THTTPLimits& Limits) {
  if (Elapsed < Limits.SendPaceWindow || Elapsed.count() <= 0) return false;
  // Taken / seconds < pace, in whole numbers.
  return Taken * 1000 < static_cast<uint64_t>(Limits.MinSendPace) * static_cast<uint64_t>(Elapsed.count());
}

void THTTPSendPace::Begin(TTime At, uint64_t Taken) {
  FSamples.clear();
  FSamples.emplace_back(At, Taken);
}

bool THTTPSendPace::Below(TTime At, uint64_t Taken) {
  if (FSamples.empty()) return false;
  if (At - FSamples.back().first >= FLimits.SendPaceWindow / SamplesPerWindow) FSamples.emplace_back(At, Taken);
  // The newest sample at or before the start of the window is its start.
  while (FSamples.size() > 1 && FSamples[1].first <= At - FLimits.SendPaceWindow) FSamples.pop_front();
  const auto& [from, taken] = FSamples.front();
  return SendBelowPace(Taken - std::min(Taken, taken),
                       std::chrono::duration_cast<std::chrono::milliseconds>(At - from), FLimits);
}

}  // namespace veltra
