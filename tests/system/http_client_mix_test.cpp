// The node's rule for its HTTP answers, over mixes of clients drawn from a seed: every status
// line the node sends is followed by its whole body (Content-Length bytes, JSON that parses
// and holds what the route gives) unless the client itself stopped reading or closed, or a
// rule on the client cut it (no progress for HTTP_SEND_TIMEOUT, below the pace over a whole
// HTTP_SEND_PACE_WINDOW, more than MAX_HTTP_BUFFERED_SIZE unread), and the node's log says
// what was sent: an "HTTP Request: " line for every request it answered, an "HTTP Response: "
// line for every status it sent, a refusal line for every refusal.
//
// A seed draws 4 to 12 clients that run at once: each from a loopback address of a small pool
// (clients share addresses, and so the node's per-address shares), with one to three asks
// (/version, /blockscount, a balance, /coins/transfers?rows=N, /blocks?rows=N; lists from one
// row to past the ledger, on the bulk workers from 1,024 rows), on fresh connections, one
// kept-alive connection or pipelined on one, the last one perhaps with "Connection: close",
// and a way of reading: at once, slowly (2 to 20 KiB a second through a small receive buffer),
// with a pause of up to a few seconds, never (it waits for its answer's first byte and holds
// it), only once every other client is done (it holds its answer as a non-reader does, then
// takes it), closing in the middle of a body, or closing as soon as its request is sent.
//
// What each must see: every answer a reader asked for comes whole as 200 with the route's
// JSON (a list: the ledger's first rows, equal to the first rows of the whole list); a client
// closing mid-body gets the 200 head first; a non-reader's answer starts with a 200 status
// line. None is cut and none refused: within a seed's few seconds no client can meet a cut
// rule (the slowest reader takes 2 KiB a second, far above the pace, and none waits 150 s;
// every pipeline is a few hundred bytes), and the answers of a whole seed cannot hold an
// address's share of the budget (kMixBoundBytes below), so a 503 is never allowed. Meanwhile
// an address that holds nothing asks /version and /blockscount, and must get both whole.
//
// What the log must say, in the lines the seed added: per ask (a tag in its query names seed,
// client and ask) one "HTTP Request: " line for each answer a client took or began to take,
// at most one for the asks a client may have left unanswered by closing; as many
// "HTTP Response: 200 OK" lines as those answers, plus at most one for each ask left
// open; "none"/"cut after its head" lines only for those; as many "HTTP Response: " lines as
// "HTTP Request: " lines; no refusal, no cut, no error.
//
// One node (with its stand-in upstream) serves every seed of a run; before a seed ends, the
// node holds no connection on its HTTP port (so no answer and no room of the budget) and has
// logged a status for every request it logged, so that seeds cannot disturb each other.
//
// VELTRA_HTTP_MIX_SEEDS sets how many seeds a run takes (default kDefaultSeeds), from
// VELTRA_HTTP_MIX_FIRST (unset: a window that moves each day, printed); VELTRA_HTTP_MIX_SEED
// runs that one seed. Seeds that once broke the rule, or that meet a case worth keeping, run
// in every run (kNamedSeeds).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "http/http_server.h"
#include "http/web_base.h"
#include "node_process.h"
#include "standin_root.h"
#include "support/loopback_client.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace veltra::http_mix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using clock_type = std::chrono::steady_clock;

// ---- the limits of the mix ----------------------------------------------------------------

constexpr int kLedgerRecords = 2000;        // transfers in the served ledger (about 556 KB listed)
constexpr int kMostRowsAsked = kLedgerRecords + 500;  // lists are asked up to past the ledger
constexpr int kBulkRows = static_cast<int>(HTTP_BULK_ANSWER_BYTES / HTTP_LIST_ROW_BYTES);
constexpr size_t kFewestClients = 4;
constexpr size_t kMostClients = 12;
constexpr size_t kMostAsks = 3;              // asks of one client
constexpr uint32_t kAddressesPerSeed = 3;   // the pool the clients of a seed come from
constexpr size_t kSlowestRate = 2 * 1024;   // bytes a second
constexpr size_t kFastestSlowRate = 20 * 1024;
constexpr auto kSlowReadFor = 6s;           // a slow reader's asks are drawn to take at most this long
constexpr auto kShortestPause = 500ms;
constexpr auto kLongestPause = 3000ms;
constexpr int kSmallReceiveBuffer = 4096;   // the node holds what such a reader has not taken
constexpr int kReceiveBuffers[] = {0, kSmallReceiveBuffer, 65536};  // 0: the system's
// Failure guards only: a client's whole run, and the node's settling after a seed.
constexpr auto kClientWithin = 60s;
constexpr auto kSettledWithin = 20s;
// The node has settled when its log, looked at again this long after, holds no line more.
constexpr auto kSecondLook = 500ms;
// The seed window (as the store's property tests take theirs).
constexpr int64_t kSeedsPerDay = 100000;
constexpr int64_t kDefaultSeeds = 4;

// What every answer of one seed may count at once while built (a list: a row's 1 KiB for each
// row the ledger holds), all from one address: below that address's share of the answers'
// budget, so no answer of the mix can be refused for want of room.
constexpr size_t kMixBoundBytes = kMostClients * kMostAsks * kLedgerRecords * HTTP_LIST_ROW_BYTES;
static_assert(kMixBoundBytes < MAX_HTTP_ANSWER_BYTES_PER_ADDRESS);
// No slow reader meets the pace or the send deadline within the seed.
static_assert(kSlowestRate > 2 * HTTP_MIN_SEND_PACE);
static_assert(kSlowReadFor + kLongestPause < HTTP_SEND_TIMEOUT / 10);
// A pipeline of kMostAsks requests is far inside what a connection may hold unread.
static_assert(kMostAsks * 512 < MAX_HTTP_BUFFERED_SIZE);
// The connections of one address (a client on fresh connections holds one per ask) stay
// inside the address's share of the connections.
static_assert(kMostClients * kMostAsks < MAX_HTTP_CONNECTIONS_PER_ADDRESS);

int64_t DaysSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::days>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t EnvNumber(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoll(value) : fallback;
}

int64_t FirstSeed() { return EnvNumber("VELTRA_HTTP_MIX_FIRST", DaysSinceEpoch() * kSeedsPerDay); }

template <typename T>
T Pick(std::mt19937_64& random, T from, T to) {
  return static_cast<T>(std::uniform_int_distribution<int64_t>(static_cast<int64_t>(from),
                                                               static_cast<int64_t>(to))(random));
}

// ---- the plan of a seed -------------------------------------------------------------------

enum class TRoute { Version, BlocksCount, Balance, Transfers, Blocks };
enum class TConnect { Fresh, KeptAlive, Pipelined };
enum class TReader { Fast, Slow, Pausing, NonReader, Resumer, Closer, Leaver };

const char* NameOf(TConnect c) {
  switch (c) {
    case TConnect::Fresh: return "fresh";
    case TConnect::KeptAlive: return "kept-alive";
    case TConnect::Pipelined: return "pipelined";
  }
  return "?";
}

const char* NameOf(TReader r) {
  switch (r) {
    case TReader::Fast: return "fast";
    case TReader::Slow: return "slow";
    case TReader::Pausing: return "pausing";
    case TReader::NonReader: return "non-reader";
    case TReader::Resumer: return "reads once the others are done";
    case TReader::Closer: return "closes mid-body";
    case TReader::Leaver: return "closes once asked";
  }
  return "?";
}

struct TAsk {
  TRoute Route = TRoute::Version;
  int Rows = 0;        // lists
  std::string Target;  // with the tag last
  std::string Tag;     // "mix=s<seed>c<client>a<ask>."
};

struct TClientPlan {
  uint32_t Host = 0;  // host order
  TConnect Connect = TConnect::Fresh;
  TReader Reader = TReader::Fast;
  int ReceiveBuffer = 0;
  size_t Rate = 0;     // Slow: bytes a second
  size_t Stop = 0;     // Pausing, Closer: the ask where it pauses or closes (Leaver: leaves)
  double StopAt = 0;   // Pausing, Closer: the share of that ask's body read before
  std::chrono::milliseconds Pause{0};
  bool CloseLast = false;  // the last ask carries "Connection: close"
  std::vector<TAsk> Asks;
};

// What the log must hold for an ask: exactly one request and one 200 line (Taken), or at most
// one of each (Open: a client that closed may have left it unanswered).
enum class TLogged { Taken, Open };

struct TMix {
  int64_t Seed = 0;
  std::vector<TClientPlan> Clients;
  uint32_t ProbeHost = 0;  // an address no client of the mix uses
};

std::string HostText(uint32_t host) {
  in_addr a{htonl(host)};
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?";
}

std::string Tag(int64_t seed, size_t client, size_t ask) {
  return "mix=s" + std::to_string(seed) + "c" + std::to_string(client) + "a" + std::to_string(ask) + ".";
}

std::string TargetOf(const TAsk& ask, const std::string& address) {
  switch (ask.Route) {
    case TRoute::Version: return "/version?" + ask.Tag;
    case TRoute::BlocksCount: return "/blockscount?" + ask.Tag;
    case TRoute::Balance: return "/coins/balance/byaddress?address=" + address + "&" + ask.Tag;
    case TRoute::Transfers: return "/coins/transfers?rows=" + std::to_string(ask.Rows) + "&" + ask.Tag;
    case TRoute::Blocks: return "/blocks?rows=" + std::to_string(ask.Rows) + "&" + ask.Tag;
  }
  return "";
}

// Rows of a list ask: few, a page, a bulk list, or past the ledger.
int DrawRows(std::mt19937_64& random, int most) {
  int rows = 1;
  switch (Pick(random, 0, 3)) {
    case 0: rows = Pick(random, 1, 20); break;
    case 1: rows = Pick(random, 21, kBulkRows - 1); break;
    case 2: rows = Pick(random, kBulkRows, kLedgerRecords); break;
    default: rows = Pick(random, kLedgerRecords, kMostRowsAsked); break;
  }
  return std::max(1, std::min(rows, most));
}

// rowBytes: about what a listed transfer takes (slow readers get lists they take within
// kSlowReadFor at their rate).
TMix DrawMix(int64_t seed, size_t rowBytes, const std::string& address) {
  std::mt19937_64 random(static_cast<uint64_t>(seed));
  TMix mix;
  mix.Seed = seed;
  // Client addresses 127.<a>.<b>.<1..pool>; the probe's is the pool's next.
  const uint32_t base = 0x7F000000u | (Pick<uint32_t>(random, 1, 250) << 16) | (Pick<uint32_t>(random, 0, 250) << 8);
  mix.ProbeHost = base + kAddressesPerSeed + 1;
  const size_t clients = Pick(random, kFewestClients, kMostClients);
  for (size_t c = 0; c < clients; ++c) {
    TClientPlan p;
    p.Host = base + Pick<uint32_t>(random, 1, kAddressesPerSeed);
    p.Connect = static_cast<TConnect>(Pick(random, 0, 2));
    p.Reader = static_cast<TReader>(Pick(random, 0, 6));
    p.ReceiveBuffer = kReceiveBuffers[Pick<size_t>(random, 0, std::size(kReceiveBuffers) - 1)];
    size_t asks = Pick<size_t>(random, 1, kMostAsks);
    // A non-reader on a kept-alive connection cannot send its next request: it asks once.
    if (p.Reader == TReader::NonReader && p.Connect == TConnect::KeptAlive) asks = 1;
    int mostRows = kMostRowsAsked;
    if (p.Reader == TReader::Slow) {
      p.Rate = Pick(random, kSlowestRate, kFastestSlowRate);
      p.ReceiveBuffer = kSmallReceiveBuffer;
      const size_t bytes = p.Rate * static_cast<size_t>(kSlowReadFor.count()) / asks;
      mostRows = static_cast<int>(std::max<size_t>(1, bytes / rowBytes));
    }
    p.Stop = Pick<size_t>(random, 0, asks - 1);
    p.StopAt = std::uniform_real_distribution<double>(0.0, 0.95)(random);
    p.Pause = std::chrono::milliseconds(Pick<int64_t>(random, kShortestPause.count(), kLongestPause.count()));
    p.CloseLast = Pick(random, 0, 3) == 0;
    for (size_t a = 0; a < asks; ++a) {
      TAsk ask;
      ask.Route = static_cast<TRoute>(Pick(random, 0, 4));
      // Lists more often: they make the answers that span the send queue.
      if (ask.Route != TRoute::Transfers && Pick(random, 0, 2) == 0) ask.Route = TRoute::Transfers;
      if (ask.Route == TRoute::Transfers || ask.Route == TRoute::Blocks) ask.Rows = DrawRows(random, mostRows);
      ask.Tag = Tag(seed, c, a);
      ask.Target = TargetOf(ask, address);
      p.Asks.push_back(std::move(ask));
    }
    mix.Clients.push_back(std::move(p));
  }
  return mix;
}

// How the client leaves its asks, as far as the log goes. Closers and leavers stop at Stop:
// on fresh or kept-alive connections they send nothing after it; pipelined, the asks after
// it went out and may or may not be answered. A non-reader waits for the first byte of each
// answer it can get: of every ask on fresh connections, of the first when pipelined.
TLogged LoggedOf(const TClientPlan& p, size_t ask) {
  switch (p.Reader) {
    case TReader::Closer: return ask <= p.Stop ? TLogged::Taken : TLogged::Open;
    case TReader::Leaver: return ask < p.Stop ? TLogged::Taken : TLogged::Open;
    case TReader::NonReader: return p.Connect == TConnect::Fresh || ask == 0 ? TLogged::Taken : TLogged::Open;
    default: return TLogged::Taken;
  }
}

// Asks the client sends at all.
size_t AsksSent(const TClientPlan& p) {
  if ((p.Reader == TReader::Closer || p.Reader == TReader::Leaver) && p.Connect != TConnect::Pipelined)
    return p.Stop + 1;
  return p.Asks.size();
}

std::string Describe(const TMix& mix) {
  std::ostringstream out;
  out << "seed " << mix.Seed << " (VELTRA_HTTP_MIX_SEED=" << mix.Seed << "), " << mix.Clients.size()
      << " clients, probe from " << HostText(mix.ProbeHost) << ":";
  for (size_t c = 0; c < mix.Clients.size(); ++c) {
    const TClientPlan& p = mix.Clients[c];
    out << "\n  c" << c << " " << HostText(p.Host) << " " << NameOf(p.Connect) << " " << NameOf(p.Reader);
    if (p.Reader == TReader::Slow) out << " " << p.Rate << " B/s";
    if (p.Reader == TReader::Pausing) out << " " << p.Pause.count() << " ms at ask " << p.Stop << " after " << p.StopAt;
    if (p.Reader == TReader::Closer) out << " at ask " << p.Stop << " after " << p.StopAt;
    if (p.Reader == TReader::Leaver) out << " at ask " << p.Stop;
    out << " rcvbuf " << p.ReceiveBuffer << (p.CloseLast ? " close-last" : "") << ":";
    for (size_t a = 0; a < AsksSent(p); ++a) out << " " << p.Asks[a].Target;
  }
  return out.str();
}

// ---- a client's connection ----------------------------------------------------------------

// One reply as a client took it.
struct TGot {
  int Status = 0;  // 0: no whole head
  std::string Head;
  size_t Announced = 0;
  std::string Body;  // what arrived of it
  bool Whole() const { return Status != 0 && Body.size() == Announced; }
  std::string Header(const std::string& name) const {
    const std::string lower = test::Lower(Head);
    const size_t at = lower.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + 4 + name.size();
    return Head.substr(from, Head.find("\r\n", from) - from);
  }
};

// How a reply is taken: at once, at a rate, with a pause part-way, or up to a point and no
// further (the client then closes).
struct TTake {
  size_t Rate = 0;  // 0: at once
  double PauseAt = -1;  // share of the body after which it pauses (< 0: none)
  std::chrono::milliseconds Pause{0};
  double StopAt = -1;  // share of the body after which it stops (< 0: reads it whole)
};

class TMixConnection {
 public:
  TMixConnection(uint16_t port, uint32_t host, int receiveBuffer)
      : FFd(test::ConnectLoopback(port, host, receiveBuffer)) {}
  ~TMixConnection() { Close(); }
  TMixConnection(const TMixConnection&) = delete;
  TMixConnection& operator=(const TMixConnection&) = delete;

  bool Connected() const { return FFd >= 0; }
  bool Send(const std::string& data) { return FFd >= 0 && test::SendAll(FFd, data); }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  // Waits (without reading) until the first bytes of an answer arrive; the status line they
  // start, 0 when none came in time.
  int PeekStatus(clock_type::time_point deadline) {
    std::string seen;
    while (seen.size() < 12 && clock_type::now() < deadline) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[12];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_PEEK);
      if (n <= 0) return 0;
      seen.assign(buf, static_cast<size_t>(n));
      if (seen.size() < 12) std::this_thread::sleep_for(10ms);
    }
    return seen.size() >= 12 && seen.starts_with("HTTP/1.1 ") ? std::atoi(seen.substr(9, 3).c_str()) : 0;
  }

  TGot Read(const TTake& take, clock_type::time_point deadline) {
    TGot got;
    const auto start = clock_type::now();
    size_t taken = 0;  // bytes of this reply handed over by recv (the buffer's carry-over included)
    bool paused = false;
    size_t headSize = 0;
    auto limit = [&]() -> size_t {
      size_t most = 65536;
      if (take.Rate > 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
        const size_t allowed = 1024 + take.Rate * static_cast<size_t>(ms) / 1000;
        most = allowed > taken ? std::min(most, allowed - taken) : 0;
      }
      if (headSize == 0) return std::min<size_t>(most, 64);  // a stop or pause may fall in a short body
      const auto upTo = [&](double share) {
        return headSize + static_cast<size_t>(share * static_cast<double>(got.Announced));
      };
      if (take.StopAt >= 0) most = std::min(most, upTo(take.StopAt) > taken ? upTo(take.StopAt) - taken : 0);
      if (take.PauseAt >= 0 && !paused) most = std::min(most, std::max<size_t>(upTo(take.PauseAt), taken + 1) - taken);
      return most;
    };
    while (clock_type::now() < deadline) {
      // What the carry-over of the connection already holds.
      if (headSize == 0) {
        const size_t end = FBuffer.find("\r\n\r\n");
        if (end != std::string::npos) {
          headSize = end + 4;
          got.Head = FBuffer.substr(0, headSize);
          FBuffer.erase(0, headSize);
          taken = headSize;
          if (got.Head.size() < 12 || !got.Head.starts_with("HTTP/1.1 ")) return got;
          got.Status = std::atoi(got.Head.substr(9, 3).c_str());
          got.Announced = std::strtoul(got.Header("content-length").c_str(), nullptr, 10);
        }
      }
      if (headSize != 0) {
        const size_t want = got.Announced - got.Body.size();
        const size_t move = std::min(want, FBuffer.size());
        got.Body.append(FBuffer, 0, move);
        FBuffer.erase(0, move);
        taken = headSize + got.Body.size();
        if (got.Body.size() == got.Announced) return got;
        if (take.StopAt >= 0 && taken >= headSize + static_cast<size_t>(take.StopAt * static_cast<double>(got.Announced)))
          return got;
        if (take.PauseAt >= 0 && !paused &&
            taken >= headSize + static_cast<size_t>(take.PauseAt * static_cast<double>(got.Announced))) {
          paused = true;
          std::this_thread::sleep_for(take.Pause);
        }
      }
      const size_t most = limit();
      if (most == 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[65536];
      const ssize_t n = ::recv(FFd, buf, std::min(sizeof buf, most), 0);
      if (n <= 0) return got;
      FBuffer.append(buf, static_cast<size_t>(n));
      if (headSize == 0) taken = FBuffer.size();
    }
    return got;
  }

  // True when the node closes the connection with nothing more sent.
  bool EndsWithNothingMore(clock_type::time_point deadline) {
    if (!FBuffer.empty()) return false;
    while (clock_type::now() < deadline) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char c;
      const ssize_t n = ::recv(FFd, &c, 1, 0);
      return n == 0;
    }
    return false;
  }

 private:
  int FFd = -1;
  std::string FBuffer;  // bytes read past the reply taken last (pipelined answers)
};

// What one ask of a client met.
struct TOutcome {
  bool Sent = false;
  TGot Got;
  int PeekedStatus = 0;   // a non-reader: the status its answer's first bytes carry
  bool EndedAfter = false;  // "Connection: close": the node closed after the whole answer
};

std::string Request(const TAsk& ask, bool close) {
  return "GET " + ask.Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Runs one client of the mix; a non-reader holds its connections until released.
std::vector<TOutcome> RunClient(const TClientPlan& p, uint16_t port, std::shared_future<void> released,
                                std::atomic<size_t>& asked) {
  std::vector<TOutcome> outcomes(p.Asks.size());
  const auto deadline = clock_type::now() + kClientWithin;
  const size_t sent = AsksSent(p);
  bool countedAsk = false;
  auto markAsked = [&] {
    if (!countedAsk) ++asked;
    countedAsk = true;
  };
  auto takeOf = [&](size_t a) {
    TTake t;
    if (p.Reader == TReader::Slow) t.Rate = p.Rate;
    if (p.Reader == TReader::Pausing && a == p.Stop) {
      t.PauseAt = p.StopAt;
      t.Pause = p.Pause;
    }
    if (p.Reader == TReader::Closer && a == p.Stop) t.StopAt = p.StopAt;
    return t;
  };
  const auto closes = [&](size_t a) { return p.CloseLast && a + 1 == p.Asks.size(); };
  // Fresh: a connection per ask (a non-reader keeps all of them).
  std::vector<std::unique_ptr<TMixConnection>> kept;
  auto connection = [&]() -> TMixConnection& {
    if (p.Connect == TConnect::Fresh || kept.empty())
      kept.push_back(std::make_unique<TMixConnection>(port, p.Host, p.ReceiveBuffer));
    return *kept.back();
  };
  // Takes the answer to ask a as the client's way of reading says; false when the client
  // takes no more answers.
  auto takeAnswer = [&](TMixConnection& c, size_t a) {
    if (p.Reader == TReader::Leaver && a == p.Stop) return false;
    if (p.Reader == TReader::Resumer && a == 0) {
      outcomes[a].PeekedStatus = c.PeekStatus(deadline);
      released.wait_until(deadline);
    }
    outcomes[a].Got = c.Read(takeOf(a), deadline);
    if (p.Reader == TReader::Closer && a == p.Stop) return false;
    if (!outcomes[a].Got.Whole()) return false;
    if (closes(a)) outcomes[a].EndedAfter = c.EndsWithNothingMore(deadline);
    return true;
  };
  if (p.Connect == TConnect::Pipelined) {
    TMixConnection& c = connection();
    std::string all;
    for (size_t a = 0; a < sent; ++a) all += Request(p.Asks[a], closes(a));
    const bool ok = c.Connected() && c.Send(all);
    for (size_t a = 0; a < sent; ++a) outcomes[a].Sent = ok;
    markAsked();
    if (!ok) return outcomes;
    for (size_t a = 0; a < sent; ++a) {
      if (p.Reader == TReader::NonReader) {
        outcomes[a].PeekedStatus = c.PeekStatus(deadline);
        break;
      }
      if (!takeAnswer(c, a)) break;
    }
  } else {
    for (size_t a = 0; a < sent; ++a) {
      TMixConnection& c = connection();
      outcomes[a].Sent = c.Connected() && c.Send(Request(p.Asks[a], closes(a)));
      markAsked();
      if (!outcomes[a].Sent) break;
      if (p.Reader == TReader::NonReader) {
        outcomes[a].PeekedStatus = c.PeekStatus(deadline);
        continue;  // fresh: the next ask on a connection of its own; kept alive: it asks once
      }
      if (!takeAnswer(c, a)) break;
      if (p.Connect == TConnect::Fresh) c.Close();
    }
  }
  if (p.Reader == TReader::NonReader) released.wait_until(deadline);
  return outcomes;
}

// ---- the node and what it logged ----------------------------------------------------------

struct TLogCount {
  size_t Requests = 0;  // "HTTP Request: "
  size_t Ok = 0;        // "HTTP Response: 200 OK"
  size_t Unsent = 0;    // "HTTP Response: none, ..." and "..., cut after its head: ..."
  size_t OtherResponses = 0;
  size_t Refusals = 0;  // "refused: " and "closed before its refusal went out"
  size_t Cuts = 0;      // " closed: " (a rule on a client)
  size_t Errors = 0;    // lines at the level ERROR or above
  std::string Odd;      // the lines of the last four kinds
  std::string UnsentLines;
};

TLogCount CountLines(const std::string& text) {
  TLogCount n;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("HTTP Request: ") != std::string::npos) ++n.Requests;
    const size_t response = line.find("HTTP Response: ");
    bool odd = false;
    if (response != std::string::npos) {
      const std::string rest = line.substr(response + 15);
      if (rest.find(", cut after its head: ") != std::string::npos || rest.starts_with("none, "))
        ++n.Unsent, n.UnsentLines += line + "\n";
      else if (rest == "200 OK")
        ++n.Ok;
      else
        ++n.OtherResponses, odd = true;
    }
    if (line.find(" refused: ") != std::string::npos || line.find("closed before its refusal went out") != std::string::npos)
      ++n.Refusals, odd = true;
    if (line.find(" closed: ") != std::string::npos) ++n.Cuts, odd = true;
    // A line at ERROR or above carries " ! " after its time, others " - ".
    const size_t mark = line.find(" ! ");
    if (mark != std::string::npos && mark < 32) ++n.Errors, odd = true;
    if (odd) n.Odd += line + "\n";
  }
  return n;
}

// Connections of the node's HTTP port other than its listener and sockets in TIME_WAIT (which
// no process holds), from /proc/net/tcp.
size_t HeldConnections(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  size_t held = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16) != port) continue;
    if (state != "0A" && state != "06") ++held;  // LISTEN, TIME_WAIT
  }
  return held;
}

// The node every seed of a run is served by, with what a reader must get from each route.
class HttpClientMix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FDir = std::make_unique<test::TTempDir>("veltra-http-mix");
    const TBytes batch = test::WriteTransferStore(FDir->Path(), kLedgerRecords, "mix sender", "mix receiver", 1000);
    FReceiver = GenerateKeyPairFromPhrase("mix receiver").PublicKey.Address().ToString();
    FRoot = std::make_unique<test::TStandInRoot>(batch);
    FHttp = test::FreeLoopbackPort();
    test::WriteFile(*FDir / "settings.ini", test::NodeSettings("", test::Loopback(FRoot->Port()), FHttp));
    FNode = std::make_unique<test::TNodeProcess>(FDir->Path());
  }
  static void TearDownTestSuite() {
    if (FNode) test::StopNode(*FNode, "node");
    FNode.reset();
    FRoot.reset();
    FDir.reset();
  }

  void SetUp() override {
    ASSERT_NE(FRoot->Port(), 0);
    ASSERT_NE(FHttp, 0);
    ASSERT_TRUE(FNode->WaitForOutput(test::kSynchronized, test::kStartTimeout + test::kSyncTimeout))
        << FNode->Stdout() << FNode->Stderr();
    ASSERT_TRUE(FNode->WaitForOutput("HTTP Server started at port", test::kStartTimeout)) << FNode->Stdout();
    if (FAllTransfers.is_null()) {
      const auto all = test::HttpRequest(FHttp, "GET", "/coins/transfers?rows=" + std::to_string(kMostRowsAsked));
      ASSERT_EQ(all.Status, 200) << test::Describe(all);
      FAllTransfers = all.Json()["transactions"];
      ASSERT_EQ(FAllTransfers.size(), static_cast<size_t>(kLedgerRecords));
      FRowBytes = all.Body.size() / kLedgerRecords + 1;
      std::cout << "[ mix ] the ledger: " << kLedgerRecords << " transfers, listed in " << all.Body.size() << " bytes"
                << std::endl;
      const auto blocks = test::HttpRequest(FHttp, "GET", "/blocks?rows=" + std::to_string(kMostRowsAsked));
      ASSERT_EQ(blocks.Status, 200) << test::Describe(blocks);
      FAllBlocks = blocks.Json()["blocks"];
      ASSERT_TRUE(FAllBlocks.is_array());
      const auto balance = test::HttpRequest(FHttp, "GET", "/coins/balance/byaddress?address=" + FReceiver);
      ASSERT_EQ(balance.Status, 200) << test::Describe(balance);
      FBalance = balance.Json();
      ASSERT_TRUE(FBalance["balance"].is_number()) << balance.Body;
      // Every answer above has its status logged before a seed's window opens.
      ASSERT_TRUE(test::PollUntil(
          [&] {
            const TLogCount n = CountLines(FNode->Stdout());
            return n.Requests >= 3 && n.Requests == n.Ok + n.Unsent + n.OtherResponses + n.Refusals;
          },
          kSettledWithin))
          << FNode->Stdout();
    }
  }

  // What a reader must get from an ask: "" when the body holds it, else what is wrong.
  std::string Wrong(const TAsk& ask, const TGot& got) const {
    if (got.Status != 200) return "status " + std::to_string(got.Status) + " " + got.Head + got.Body.substr(0, 200);
    if (!got.Whole())
      return "a body of " + std::to_string(got.Body.size()) + " of " + std::to_string(got.Announced) + " bytes";
    if (got.Header("content-type") != "application/json") return "content type " + got.Header("content-type");
    const json body = json::parse(got.Body, nullptr, false);
    if (body.is_discarded()) return "a body that is no JSON: " + got.Body.substr(0, 200);
    json expected;
    switch (ask.Route) {
      case TRoute::Version:
        return body["version"].is_string() && !body["version"].get<std::string>().empty() ? "" : "no version: " + got.Body;
      case TRoute::BlocksCount: expected = json({{"blocksCount", kLedgerRecords}}); break;
      case TRoute::Balance: expected = FBalance; break;
      case TRoute::Transfers:
      case TRoute::Blocks: {
        const json& all = ask.Route == TRoute::Transfers ? FAllTransfers : FAllBlocks;
        const auto rows = std::min<size_t>(static_cast<size_t>(ask.Rows), all.size());
        expected = json::array();
        for (size_t i = 0; i < rows; ++i) expected.push_back(all[i]);
        expected = json({{ask.Route == TRoute::Transfers ? "transactions" : "blocks", expected}});
        break;
      }
    }
    return body == expected ? "" : "a body other than the route's: " + got.Body.substr(0, 300);
  }

  // Runs one seed's mix and checks what every client met and what the node logged.
  void RunSeed(int64_t seed) {
    const TMix mix = DrawMix(seed, FRowBytes, FReceiver);
    const std::string described = Describe(mix);
    std::cout << "[ mix ] " << described << std::endl;
    SCOPED_TRACE(described);
    const size_t logFrom = FNode->Stdout().size();
    const auto started = clock_type::now();

    // Declared before the release: a failed seed lets its non-readers go before it waits for them.
    std::atomic<size_t> asked{0};
    std::vector<std::future<std::vector<TOutcome>>> running;
    // The non-readers let go once every other client has ended, or when the seed ends early.
    struct TRelease {
      std::promise<void> Promise;
      bool Done = false;
      void Now() {
        if (!Done) Promise.set_value();
        Done = true;
      }
      ~TRelease() { Now(); }
    } release;
    const std::shared_future<void> released = release.Promise.get_future().share();
    for (const TClientPlan& p : mix.Clients)
      running.push_back(std::async(std::launch::async, RunClient, std::cref(p), FHttp, released, std::ref(asked)));

    // The probe: an address that holds nothing asks the short routes once every client has
    // asked, while their answers go out.
    std::vector<TAsk> probes;
    for (TRoute route : {TRoute::Version, TRoute::BlocksCount}) {
      TAsk ask;
      ask.Route = route;
      ask.Tag = Tag(seed, mix.Clients.size(), probes.size());
      ask.Target = TargetOf(ask, FReceiver);
      probes.push_back(ask);
    }
    EXPECT_TRUE(test::PollUntil([&] { return asked.load() == mix.Clients.size(); }, kClientWithin));
    for (const TAsk& ask : probes) {
      TMixConnection probe(FHttp, mix.ProbeHost, 0);
      ASSERT_TRUE(probe.Connected());
      ASSERT_TRUE(probe.Send(Request(ask, false)));
      const TGot got = probe.Read(TTake{}, clock_type::now() + test::kReplyTimeout);
      EXPECT_EQ(Wrong(ask, got), "") << "the probe from an address that holds nothing: " << ask.Target;
    }

    // Every client but the non-readers ends by itself; then the non-readers let go.
    std::vector<std::vector<TOutcome>> outcomes(mix.Clients.size());
    auto waits = [&](size_t c) {
      return mix.Clients[c].Reader == TReader::NonReader || mix.Clients[c].Reader == TReader::Resumer;
    };
    for (size_t c = 0; c < mix.Clients.size(); ++c)
      if (!waits(c)) outcomes[c] = running[c].get();
    release.Now();
    for (size_t c = 0; c < mix.Clients.size(); ++c)
      if (waits(c)) outcomes[c] = running[c].get();

    // What each client met.
    size_t taken = probes.size(), open = 0;
    for (size_t c = 0; c < mix.Clients.size(); ++c) {
      const TClientPlan& p = mix.Clients[c];
      for (size_t a = 0; a < AsksSent(p); ++a) {
        const TAsk& ask = p.Asks[a];
        const TOutcome& o = outcomes[c][a];
        SCOPED_TRACE("c" + std::to_string(c) + " ask " + std::to_string(a) + " " + ask.Target);
        EXPECT_TRUE(o.Sent);
        (LoggedOf(p, a) == TLogged::Taken ? taken : open) += 1;
        if (LoggedOf(p, a) == TLogged::Open) continue;
        if (p.Reader == TReader::NonReader) {
          EXPECT_EQ(o.PeekedStatus, 200) << "the non-reader's answer did not begin with a 200 status line";
        } else if (p.Reader == TReader::Closer && a == p.Stop) {
          EXPECT_EQ(o.Got.Status, 200) << o.Got.Head;
          EXPECT_GE(o.Got.Body.size(), static_cast<size_t>(p.StopAt * static_cast<double>(o.Got.Announced)));
        } else {
          if (p.Reader == TReader::Resumer && a == 0) {
            EXPECT_EQ(o.PeekedStatus, 200) << "the answer did not begin with a 200 status line";
          }
          EXPECT_EQ(Wrong(ask, o.Got), "");
          if (p.CloseLast && a + 1 == p.Asks.size()) {
            EXPECT_TRUE(o.EndedAfter) << "\"Connection: close\" and the connection goes on";
          }
        }
      }
    }

    // The request lines each ask must have (exactly one when taken, at most one when open).
    std::vector<std::pair<std::string, TLogged>> expected;
    for (const TAsk& ask : probes) expected.emplace_back("HTTP Request: GET " + ask.Target, TLogged::Taken);
    for (const TClientPlan& p : mix.Clients)
      for (size_t a = 0; a < AsksSent(p); ++a) expected.emplace_back("HTTP Request: GET " + p.Asks[a].Target, LoggedOf(p, a));

    // The node settles: no connection of its HTTP port left, the line of every request taken
    // there, a status logged for every request, and no line more on a second look (the log
    // reaches the standard output from a thread of its own, later than the answers).
    auto window = [&] { return FNode->Stdout().substr(logFrom); };
    std::string last;
    const bool settled = test::PollUntil(
        [&] {
          const std::string log = window();
          const TLogCount n = CountLines(log);
          const bool done = HeldConnections(FHttp) == 0 && n.Ok >= taken &&
                            n.Requests == n.Ok + n.Unsent + n.OtherResponses + n.Refusals &&
                            MissingLines(log, expected).empty();
          const bool same = done && log == last;
          last = log;
          if (done && !same) std::this_thread::sleep_for(kSecondLook);
          return same;
        },
        kSettledWithin);
    const std::string log = window();
    EXPECT_TRUE(settled) << HeldConnections(FHttp) << " connections held; missing:\n"
                         << MissingLines(log, expected) << "the log:\n" << log;
    const TLogCount n = CountLines(log);
    EXPECT_EQ(n.Odd, "") << "refusals, cuts or errors where the mix allows none";
    EXPECT_GE(n.Ok, taken) << log;
    EXPECT_LE(n.Ok + n.Unsent, taken + open) << log;
    EXPECT_EQ(n.Requests, n.Ok + n.Unsent) << log;
    EXPECT_EQ(MissingLines(log, expected), "");
    FExpected.insert(FExpected.end(), expected.begin(), expected.end());
    FTaken += taken;
    FOpen += open;
    std::cout << "[ mix ] seed " << seed << ": " << taken << " answers taken, " << open << " left open; the log: "
              << n.Requests << " requests, " << n.Ok << " 200 lines, " << n.Unsent << " unsent; "
              << std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started).count() << " ms"
              << std::endl
              << n.UnsentLines;
  }

  // The request lines of expected that log lacks (or holds too often), one a line.
  static std::string MissingLines(const std::string& log, const std::vector<std::pair<std::string, TLogged>>& expected) {
    std::string wrong;
    for (const auto& [line, logged] : expected) {
      const int lines = test::Occurrences(log, line + "\n") + test::Occurrences(log, line + "\r\n");
      if (lines > 1 || (logged == TLogged::Taken && lines != 1))
        wrong += line + (lines > 1 ? " (" + std::to_string(lines) + " times)" : " (missing)") + "\n";
    }
    return wrong;
  }

  // Runs seeds one after the other, then checks the lines of all of them together: a line
  // that came late for one seed would fall in the next one's window.
  void RunSeeds(const std::vector<int64_t>& seeds) {
    const size_t logFrom = FNode->Stdout().size();
    FTaken = FOpen = 0;
    FExpected.clear();
    for (int64_t seed : seeds) {
      RunSeed(seed);
      if (HasFatalFailure()) return;
    }
    const std::string log = FNode->Stdout().substr(logFrom);
    const TLogCount n = CountLines(log);
    EXPECT_EQ(n.Odd, "");
    EXPECT_GE(n.Ok, FTaken);
    EXPECT_LE(n.Ok + n.Unsent, FTaken + FOpen);
    EXPECT_EQ(n.Requests, n.Ok + n.Unsent);
    EXPECT_EQ(MissingLines(log, FExpected), "");
    EXPECT_EQ(HeldConnections(FHttp), 0u);
  }

  static inline std::unique_ptr<test::TTempDir> FDir;
  static inline std::unique_ptr<test::TStandInRoot> FRoot;
  static inline std::unique_ptr<test::TNodeProcess> FNode;
  static inline uint16_t FHttp = 0;
  static inline std::string FReceiver;
  static inline json FAllTransfers, FAllBlocks, FBalance;
  static inline size_t FRowBytes = 0;
  size_t FTaken = 0, FOpen = 0;
  std::vector<std::pair<std::string, TLogged>> FExpected;
};

// Seeds that run in every run, with what each meets.
const struct {
  int64_t Seed;
  const char* Meets;
} kNamedSeeds[] = {
    {100, "twelve clients, seven of one address, most asking lists past 1,024 rows; closers and leavers of bulk lists, a "
          "pipelined non-reader with \"Connection: close\""},
    {106, "a pipelined leaver whose bulk list may be built after it closed (\"none, ... was closed\"), beside "
          "readers that take theirs only once the others are done"},
    {107, "27 answers taken by slow, pausing and late readers beside a non-reader of three fresh connections, "
          "pipelined, kept alive and fresh"},
};

TEST_F(HttpClientMix, TheNamedSeedsKeepTheAnswerRule) {
  std::vector<int64_t> seeds;
  for (const auto& s : kNamedSeeds) seeds.push_back(s.Seed);
  RunSeeds(seeds);
}

TEST_F(HttpClientMix, EverySeedOfTheWindowKeepsTheAnswerRule) {
  const int64_t only = EnvNumber("VELTRA_HTTP_MIX_SEED", -1);
  const int64_t first = only >= 0 ? only : FirstSeed();
  const int64_t count = only >= 0 ? 1 : EnvNumber("VELTRA_HTTP_MIX_SEEDS", kDefaultSeeds);
  std::vector<int64_t> seeds;
  for (int64_t s = first; s < first + count; ++s) seeds.push_back(s);
  RunSeeds(seeds);
  std::cout << "[ mix ] seeds " << first << " to " << first + count - 1 << std::endl;
}

}  // namespace
}  // namespace veltra::http_mix
