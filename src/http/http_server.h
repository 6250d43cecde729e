#pragma once

// The node's own small HTTP/1.1 server: requests are read incrementally from the received
// chunks of a connection (the message: http_message.h), handed one by one to the request
// event together with a response prefilled with defaults, and the response is written back
// on the same connection (the connection: http_connection.h). It knows nothing of routes or
// JSON.
//
// Threads: the socket I/O of the server runs on an io_context of its own. A complete request
// is answered on the socket thread that read it when the request-kind event calls it Quick;
// otherwise on the worker pool of its kind (a request event may block for a long time while
// an upstream node answers or a history walk runs). One request at a time per connection,
// in the order in which they arrived; different connections are handled in parallel.
//
// Connections: each phase of a connection has a deadline (head, body, idle, and the sending
// of an answer, which must make progress); a request with "Connection: close" or of HTTP/1.0
// is answered and the connection is closed once the client has taken the whole answer.
//
// Memory: the answers of all connections share one budget (MAX_HTTP_ANSWER_BYTES), of which
// the connections of one client address hold at most a share. An answer counts from before
// it is built until the system has taken its last byte: a worker first reserves what
// building it may hold at most (the answer-bound event; refused with 503 before any building
// starts), and the built answer then counts at its real size (refused with 503 when that does
// not fit), its bytes moved (not copied) into the send queue and paid for by the reservation.
// A small answer with nothing reserved counts only for what stays in the send queue. A
// connection's next request (a pipelining client) is read only once its previous answer has
// left the send queue, so each connection holds at most one answer. The budget cuts no one:
// once an answer's status line has gone out, it is sent whole unless its client stops taking
// it (the send deadline) or takes it slower than the minimum pace, and the log says which.
// Every status sent is logged once it has gone to the connection ("HTTP Response: ", or the
// server's own "refused: " line), and only a status that was sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_exceptions.h"
#include "common/app_types.h"
#include "http/http_message.h"

namespace veltra {

// ---- limits on what a connection may hold and how long it may take ------------------------
// Bytes a connection may have buffered unread while one of its requests is being handled
// (a pipelining client): one full request. Beyond it the connection is closed.
inline constexpr size_t MAX_HTTP_BUFFERED_SIZE = MAX_HTTP_HEAD_SIZE + 4 + MAX_HTTP_BODY_SIZE;
// Open client connections of one server; a connection beyond it is closed at once.
inline constexpr size_t MAX_HTTP_CONNECTIONS = 768;
// Open connections from one remote address: no single client can take every slot (a
// connection beyond it is closed at once), so others are still served while it holds its
// share; the deadlines below free the slots of clients that hold them without using them.
inline constexpr size_t MAX_HTTP_CONNECTIONS_PER_ADDRESS = 64;
// A request's head must be complete this long after its first byte (for the first request
// of a connection: after the connection was accepted); else 408 and the connection closes.
inline constexpr std::chrono::milliseconds HTTP_HEAD_TIMEOUT{10000};
// A request's body must be complete this long after its head; else 408 and the connection
// closes.
inline constexpr std::chrono::milliseconds HTTP_BODY_TIMEOUT{30000};
// A connection with no request in progress after an answer is closed after this long.
inline constexpr std::chrono::milliseconds HTTP_IDLE_TIMEOUT{60000};
// An answer going out must make progress: a connection whose client has taken (acknowledged)
// none of its bytes for this long is closed, whatever its phase, so no reader that stops
// holds its slot. Longer than a slow reader's system keeps its window shut: the answer lands
// in pieces of up to 64 KiB (loopback, a network card that merges packets), which the system
// frees only once its program has read them whole, so with the default receive buffer
// (128 KiB) a program reading 1 KiB a second lets the node see about 125 KiB taken every
// 125 s.
inline constexpr std::chrono::milliseconds HTTP_SEND_TIMEOUT{150000};
// While an answer is going out, how far the client has taken it is looked at this often.
inline constexpr std::chrono::milliseconds HTTP_SEND_CHECK_INTERVAL{250};
// A connection the server ends (a refusal, a deadline, "Connection: close") shuts its
// sending side once its answer has gone to the system, and is closed this long after the
// client has acknowledged every byte of it, unless the client closes it first.
inline constexpr std::chrono::milliseconds HTTP_CLOSE_LINGER{1000};
// Bytes of answers that all connections of a server may hold at once (from before a worker
// builds one, at the bound the answer-bound event gives, then at its real size until the
// system has taken it): clients that ask and do not read cannot take the node's memory. An
// answer that would cross it is refused with 503 and "Retry-After" before its answer is
// built (or, found only at the answer's real size, instead of sending it); no connection is
// cut to make room. Small answers (below) always fit: with them the count may pass the
// budget by at most MAX_HTTP_CONNECTIONS of them.
inline constexpr size_t MAX_HTTP_ANSWER_BYTES = 256u * 1024u * 1024u;
// Of that budget, the connections of one client address hold at most this much together; an
// answer past it is refused with 503 and "Retry-After" (no one else is cut for it), so a few
// hosts cannot keep larger answers from everyone. Half: room for the largest list of one
// address beside the answers of all others.
inline constexpr size_t MAX_HTTP_ANSWER_BYTES_PER_ADDRESS = MAX_HTTP_ANSWER_BYTES / 2;
// An answer of at most this many bytes, with nothing counted for its building, is counted
// only for what stays in the send queue: one that leaves at once costs the budget nothing.
// It is never refused (nor is a refusal, which is smaller).
inline constexpr size_t HTTP_SMALL_ANSWER_BYTES = 64 * 1024;
// Bytes one answer may take at most (the send queue's bound); a longer built answer is
// answered 500 instead.
inline constexpr size_t MAX_HTTP_ONE_ANSWER_BYTES = 64u * 1024u * 1024u;
// Seconds a client refused for want of room in the answers' budget is told to wait
// ("Retry-After").
inline constexpr std::chrono::seconds HTTP_BUSY_RETRY_AFTER{2};
// An answer above HTTP_SMALL_ANSWER_BYTES going out must keep this pace (bytes a second its
// client takes, acknowledged) over every window of HTTP_SEND_PACE_WINDOW while any of it is
// outstanding, from when its first byte was queued; a client slower than that over a whole
// window is disconnected. Slow links are served: a client of a 100 kbit/s link takes 12.5 KB
// a second, and any client that keeps taking 1 KiB a second on average, however it bunches its
// reads within the send deadline (125 KiB every 125 s through a default receive buffer,
// which the window is long enough to hold), stays above it. A holder that takes a little now and then to escape the send deadline (8 KiB
// every 25 s) is below it. The window, not an average from the start, judges: a fast start
// earns no credit for trickling later. What one address may hold is bounded by its share
// of the answers' budget, not by this pace.
inline constexpr size_t HTTP_MIN_SEND_PACE = 512;
inline constexpr std::chrono::milliseconds HTTP_SEND_PACE_WINDOW{180000};
// Socket threads of a server, each with an io_context of its own: socket I/O and the Quick
// requests. Accepted connections are dealt out to them in turn (the first also accepts), and
// a connection stays on its thread. Idle ones cost nothing; busy clients of cheap routes
// keep this many cores at work.
inline constexpr size_t HTTP_IO_THREADS = 4;
// Threads for requests that may wait on the ledger for long (history walks, signing,
// key recovery), and for Quick requests that found the ledger busy; requests beyond this
// many wait in line.
inline constexpr size_t HTTP_WORKER_THREADS = 16;
// Threads for Bulk requests (list routes asked for many rows): a share of their own, so that
// big builds never take the threads that short requests need; more wait in line.
inline constexpr size_t HTTP_BULK_THREADS = 2;
// Threads for requests that wait for an upstream node's answer (submissions); kept apart
// so that submissions at a silent upstream never hold the threads other requests need. A
// waiting thread costs little, and this many submissions wait at once, each at most the
// network's bound on an upstream answer; more wait in line.
inline constexpr size_t HTTP_SUBMIT_THREADS = 256;

// Where a complete request is answered: Quick ones (short reads of the node's state, and
// every refusal) on the socket thread that read them, without a hand-over; the others on a
// worker pool of their kind. A socket thread never waits: a Quick request that would have to
// wait (the ledger is busy) raises EAnswerElsewhere and is answered by a Ledger worker. Bulk:
// a Ledger request whose answer may be large, answered on the bulk workers.
enum class TRequestKind : uint8_t { Quick, Ledger, Upstream, Bulk };

// The deadlines, connection caps and answer budget of one server (the constants above; tests
// shorten them).
struct THTTPLimits {
  std::chrono::milliseconds HeadTimeout = HTTP_HEAD_TIMEOUT;
  std::chrono::milliseconds BodyTimeout = HTTP_BODY_TIMEOUT;
  std::chrono::milliseconds IdleTimeout = HTTP_IDLE_TIMEOUT;
  std::chrono::milliseconds SendTimeout = HTTP_SEND_TIMEOUT;
  size_t MaxConnections = MAX_HTTP_CONNECTIONS;
  size_t MaxConnectionsPerAddress = MAX_HTTP_CONNECTIONS_PER_ADDRESS;
  size_t AnswerBudget = MAX_HTTP_ANSWER_BYTES;
  size_t AnswerBudgetPerAddress = MAX_HTTP_ANSWER_BYTES_PER_ADDRESS;
  size_t MinSendPace = HTTP_MIN_SEND_PACE;
  std::chrono::milliseconds SendPaceWindow = HTTP_SEND_PACE_WINDOW;
};

static_assert(HTTP_SMALL_ANSWER_BYTES * MAX_HTTP_CONNECTIONS <= MAX_HTTP_ANSWER_BYTES / 4,
              "the small answers of every connection take the count little past the answers' budget");

// Raised by the request event on a socket thread when answering there would mean waiting
// (the ledger is busy): the server hands the request to the Ledger workers, where the event
// is called again with a fresh response, and nothing of this attempt is sent.
class EAnswerElsewhere : public Exception {
 public:
  using Exception::Exception;
};

using TOnRequestEvent = std::function<void(const TRequest& Request, TResponse& Response)>;
using THTTPLogEvent = std::function<void(const std::string& S, TLevel Level)>;
// Where a request is answered; called on the socket thread, must be quick and not raise.
using TRequestKindEvent = std::function<TRequestKind(const TRequest& Request)>;
// The bytes that building the answer to a request may hold at most (its records, its text
// and the answer); 0 for an answer that is small whatever the request asks. Called on a
// worker right before the request event (it may read the ledger); must not raise.
using TAnswerBoundEvent = std::function<size_t(const TRequest& Request)>;
// Tests: called where an answer's bytes are made and handed to the connection, before any of
// them (HeadSent false) and, for an answer sent as its head and then its body, between the
// two (HeadSent true); what it raises stands for a failed allocation there.
using TAnswerBytesEvent = std::function<void(const TResponse& Response, bool HeadSent)>;

class THTTPServerImpl;

// The HTTP server: listens on all interfaces at Port, one handler per accepted connection.
class THTTPServer {
 public:
  THTTPServer();
  // Stop, then frees everything.
  ~THTTPServer();
  THTTPServer(const THTTPServer&) = delete;
  THTTPServer& operator=(const THTTPServer&) = delete;

  // Set before Start. 0 lets the system choose (tests); Port() then reads the chosen one.
  uint16_t Port() const;
  void SetPort(uint16_t Value);
  // Listens; logs "HTTP Server started at port: <port>". A listen failure raises.
  void Start();
  // Closes the listener and every connection without waiting for the requests being
  // handled (a request may wait for an upstream node until the network stops).
  void Terminate();
  // Terminate, then waits for every request being handled to end; no handler is left
  // afterwards. Start may listen again.
  void Stop();

  // Set before Start; called on the socket threads (Quick requests) and the worker threads.
  void SetOnRequest(TOnRequestEvent Value);
  // Set before Start; without it every request goes to the Ledger workers.
  void SetOnRequestKind(TRequestKindEvent Value);
  // Set before Start; without it every answer counts once built.
  void SetOnAnswerBound(TAnswerBoundEvent Value);
  // Set before Start (tests).
  void SetLimits(const THTTPLimits& Value);
  // Set before Start (tests).
  void SetOnAnswerBytes(TAnswerBytesEvent Value);
  void SetOnLog(THTTPLogEvent Value);

  // Open connections (tests).
  size_t ConnectionCount() const;
  // Bytes of answers the connections hold against the answer budget (tests).
  size_t AnswerBytesHeld() const;

  void DoLog(const std::string& S, TLevel Level);
  void DoRequest(const TRequest& Request, TResponse& Response);

 private:
  std::shared_ptr<THTTPServerImpl> FImpl;
};

}  // namespace veltra
