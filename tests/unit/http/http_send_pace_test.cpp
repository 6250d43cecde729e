#include "http/http_send_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace veltra {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr uint64_t kWindowBytes = HTTP_MIN_SEND_PACE * HTTP_SEND_PACE_WINDOW.count() / 1000;
// What the receive buffer Linux gives a TCP socket that sets none (tcp_rmem's default,
// 128 KiB) holds of an answer: about 125 KiB.
constexpr uint64_t kDefaultReceiveBytes = 128000;

// The rule alone, with the node's limits: at the pace over a whole window, one byte short of it,
// and a window that has not passed yet.
TEST(HTTPSendPace, TheRuleAtTheLimitAndOnePast) {
  const THTTPLimits limits;
  const struct {
    uint64_t Taken;
    milliseconds Elapsed;
    bool Below;
  } cases[] = {
      {kWindowBytes, HTTP_SEND_PACE_WINDOW, false},
      {kWindowBytes - 1, HTTP_SEND_PACE_WINDOW, true},
      {0, HTTP_SEND_PACE_WINDOW - 1ms, false},
      {kWindowBytes * 2, HTTP_SEND_PACE_WINDOW * 2, false},
      {kWindowBytes * 2 - 1, HTTP_SEND_PACE_WINDOW * 2, true},
      // A client of a 100 kbit/s link; a holder that takes 8 KiB every 25 s.
      {12500 * 180, 180s, false},
      {7 * 8192, 180s, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SendBelowPace(c.Taken, c.Elapsed, limits), c.Below) << c.Taken << " in " << c.Elapsed.count() << " ms";
}

// A client looked at every check interval, as a connection does while its answer is
// outstanding; Taken gives what it has acknowledged at each moment. The moment it is first
// found below the pace, if it is within For.
std::optional<milliseconds> FirstBelow(const std::function<uint64_t(milliseconds)>& Taken, milliseconds For,
                                       uint64_t Before = 0) {
  THTTPSendPace pace{THTTPLimits{}};
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  pace.Begin(start, Before);
  for (milliseconds t = HTTP_SEND_CHECK_INTERVAL; t <= For; t += HTTP_SEND_CHECK_INTERVAL)
    if (pace.Below(start + t, Before + Taken(t))) return t;
  return std::nullopt;
}

// The longest a client following Taken goes without taking a byte, within For: the send
// deadline cuts it when that reaches HTTP_SEND_TIMEOUT.
milliseconds LongestStall(const std::function<uint64_t(milliseconds)>& Taken, milliseconds For) {
  milliseconds longest{0}, since{0};
  uint64_t last = Taken(milliseconds{0});
  for (milliseconds t = HTTP_SEND_CHECK_INTERVAL; t <= For; t += HTTP_SEND_CHECK_INTERVAL) {
    const uint64_t now = Taken(t);
    if (now != last) since = t;
    last = now;
    longest = std::max(longest, t - since);
  }
  return longest;
}

// Every pattern of taking an answer, followed for ten minutes: the clients of slow links are
// never cut; holders are, each at the first look whose window (the last whole one, never an
// average from the start) holds less than the pace, and never before a window has passed.
TEST(HTTPSendPace, SlowLinksAreServedAndHoldersCut) {
  constexpr milliseconds kFollow = 10min;
  const auto steady = [](uint64_t PerSecond) {
    return [PerSecond](milliseconds t) { return PerSecond * static_cast<uint64_t>(t.count()) / 1000; };
  };
  // Bursts of Bytes every Every, the first at once.
  const auto bursts = [](uint64_t Bytes, milliseconds Every) {
    return [Bytes, Every](milliseconds t) { return Bytes * static_cast<uint64_t>(t / Every + 1); };
  };
  const struct {
    std::string Name;
    std::function<uint64_t(milliseconds)> Taken;
    std::optional<milliseconds> CutAt;
  } cases[] = {
      {"a 100 kbit/s link", steady(12500), std::nullopt},
      {"1 KiB a second", steady(1024), std::nullopt},
      // However it bunches its reads within the send deadline.
      {"1 KiB a second in bursts of 30 KiB", bursts(30 * 1024, 30s), std::nullopt},
      // A program reading 1 KiB a second through the system's default receive buffer (128 KiB):
      // the answer lands in pieces of up to 64 KiB, which its system frees only once they are
      // read whole, so the node sees what the buffer held taken at once, every 125 s (as seen
      // on loopback; a network card that merges packets does the same).
      {"1 KiB a second through a default receive buffer", bursts(kDefaultReceiveBytes, 125s), std::nullopt},
      {"at the pace, a check's share at a time", steady(HTTP_MIN_SEND_PACE), std::nullopt},
      {"a byte a second short of the pace", steady(HTTP_MIN_SEND_PACE - 1), HTTP_SEND_PACE_WINDOW},
      {"nothing", [](milliseconds) { return uint64_t{0}; }, HTTP_SEND_PACE_WINDOW},
      // The first burst is in every window that starts at the answer: cut once the windows
      // hold the later ones only (two).
      {"8 KiB every 25 s", bursts(8 * 1024, 25s), HTTP_SEND_PACE_WINDOW + HTTP_SEND_CHECK_INTERVAL},
      // A fast start earns no credit: 1 MB at once, then 8 KiB every 25 s.
      {"1 MB at once, then 8 KiB every 25 s",
       [](milliseconds t) { return 1'000'000 + 8192 * static_cast<uint64_t>(t / 25s); },
       HTTP_SEND_PACE_WINDOW + HTTP_SEND_CHECK_INTERVAL},
      // 40 s at a 100 kbit/s link, then nothing more: the window that holds the last 10 s of it
      // holds enough; the one past it does not.
      {"a link that stops",
       [](milliseconds t) { return 12500 * static_cast<uint64_t>(std::min(t, milliseconds(40s)).count()) / 1000; },
       40s + HTTP_SEND_PACE_WINDOW - milliseconds(kWindowBytes * 1000 / 12500) + HTTP_SEND_CHECK_INTERVAL},
  };
  // A window starts at the last of its samples before it; they are a 64th of a window apart,
  // rounded up to a look.
  constexpr milliseconds kSampleStep = HTTP_SEND_PACE_WINDOW / 64 + HTTP_SEND_CHECK_INTERVAL;
  for (const auto& c : cases) {
    const auto cut = FirstBelow(c.Taken, kFollow);
    EXPECT_EQ(cut.has_value(), c.CutAt.has_value()) << c.Name;
    // Nor does the send deadline cut a client that is served (the holders, which take a
    // little now and then, escape it: the pace is what cuts them).
    if (!c.CutAt) {
      EXPECT_LT(LongestStall(c.Taken, kFollow), HTTP_SEND_TIMEOUT) << c.Name;
    }
    if (cut && c.CutAt) {
      EXPECT_GE(*cut, HTTP_SEND_PACE_WINDOW) << c.Name;
      EXPECT_LE(*cut, *c.CutAt + kSampleStep) << c.Name << ": cut at " << cut->count() << " ms";
    }
  }
}

// What the connection had acknowledged before the answer began is not counted as taken, and a
// new measurement forgets the one before it.
TEST(HTTPSendPace, CountsFromTheAnswersStart) {
  EXPECT_EQ(FirstBelow([](milliseconds) { return uint64_t{0}; }, HTTP_SEND_PACE_WINDOW, 1'000'000),
            HTTP_SEND_PACE_WINDOW);
  THTTPSendPace pace{THTTPLimits{}};
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  pace.Begin(start, 0);
  EXPECT_FALSE(pace.Below(start + 1s, kWindowBytes));
  pace.End();
  EXPECT_FALSE(pace.Active());
  EXPECT_FALSE(pace.Below(start + HTTP_SEND_PACE_WINDOW * 2, kWindowBytes));
  pace.Begin(start + HTTP_SEND_PACE_WINDOW, kWindowBytes);
  EXPECT_TRUE(pace.Active());
  EXPECT_FALSE(pace.Below(start + HTTP_SEND_PACE_WINDOW * 2, kWindowBytes * 2));
  EXPECT_TRUE(pace.Below(start + HTTP_SEND_PACE_WINDOW * 2 + 1s, kWindowBytes * 2));
}

}  // namespace
}  // namespace veltra
