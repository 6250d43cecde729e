#pragma once

// The HTTP side of one accepted connection: it reads requests from the received bytes, has
// each answered on the socket thread (Quick) or a worker of its kind, one at a time and in
// order, counts the answers against the server's answer budget, sends them, and keeps every
// phase of the connection under its deadline (head, body, idle, the sending of an answer at
// the minimum pace, the linger of a closing connection).

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "http/http_answer_account.h"
#include "http/http_message.h"
#include "http/http_send_pace.h"
#include "http/http_server.h"
#include "net/net_byte_budget.h"
#include "net/net_socket_a.h"

namespace veltra {

class THTTPServerImpl;

// The HTTP side of one accepted connection. Received bytes are buffered and read on the
// socket thread; a complete request is answered there (Quick) or on a worker of its kind,
// one at a time per connection. Between requests the connection waits under a deadline.
class THTTPHandler : public std::enable_shared_from_this<THTTPHandler> {
 public:
  // Opens the connection's account with the answer budget, in the group of its address.
  THTTPHandler(std::shared_ptr<TServerConnection> Client, std::weak_ptr<THTTPServerImpl> Server,
               asio::io_context& Context, const THTTPLimits& Limits, std::string Address,
               std::shared_ptr<TSharedByteBudget> Budget);

  const std::shared_ptr<TServerConnection>& Client() const { return FClient; }
  const std::string& Address() const { return FAddress; }
  // Counts the connection's send queue in its account; before the first receive.
  void Attach();
  // Arms the deadline of the first request's head.
  void Begin() {
    std::lock_guard guard(FMutex);
    ArmLocked();
  }
  // Socket thread.
  void OnReceive(const TBytes& Bytes);
  // Stop or disconnect: no further requests are started, no deadline fires.
  void Shut() {
    std::lock_guard guard(FMutex);
    FClosed = true;
    CancelWaitLocked();
  }
  // The server stops: no further requests are started. True when no request is being
  // answered, so that the connection may close now; otherwise the worker closes it once
  // its answer is sent (a caller woken by the stop still gets its answer).
  bool ShutForStop() {
    std::lock_guard guard(FMutex);
    FClosed = true;
    CancelWaitLocked();
    // A connection whose answer waits for its client to take it reads nothing more.
    if (!FBusy || FAwaitingDrain.load()) return true;
    FCloseAfterAnswer = true;
    return false;
  }
  // Reads and answers the requests buffered so far; First is one already read. Where tells
  // the thread this runs on: Quick for a socket thread, else the worker pool of that kind.
  // Nothing escapes it: a failure that escapes a request (a failed allocation) is logged once
  // and ends this connection only, with a 500 when nothing of the answer was sent yet.
  void ServeSafely(std::shared_ptr<TRequest> First, TRequestKind Where) noexcept;
  // Refused, disconnected or stopped.
  bool Closed() {
    std::lock_guard guard(FMutex);
    return FClosed;
  }

 private:
  // What the connection waits for, each under its own deadline. Send: the client to take
  // an answer (looked at every HTTP_SEND_CHECK_INTERVAL, cut after the send deadline
  // without progress); Linger: the server ended the connection, the client has the whole
  // answer, and the connection is closed unless the client does so first.
  enum class TPhase : uint8_t { None, Head, Body, Idle, Send, Linger };
  // How far the client has taken what was sent.
  // TooSlow: taking it, below the minimum pace.
  enum class TSendState : uint8_t { Sent, Taking, Stalled, TooSlow };
  using TTime = std::chrono::steady_clock::time_point;

  // FMutex held: the deadline of what the connection waits for now.
  void ArmLocked();
  // FMutex held: no deadline while a request is being answered. The timer is left to run:
  // a request costs no timer operation; the wait that fires finds no phase, or a later
  // deadline that it waits for in turn.
  void DisarmLocked() { FPhase = TPhase::None; }
  // FMutex held: a timer wait fires at or before At.
  void WaitUntilLocked(TTime At);
  void CancelWaitLocked() {
    FPhase = TPhase::None;
    ++FTimerGeneration;
    FTimerAt = TTime::max();
    FTimer.cancel();
  }
  void OnTimer(uint64_t Generation);
  // FMutex held: follows the client's progress in taking what was sent. Sent: every byte
  // acknowledged (the pace's measurement ends); Stalled: nothing taken for the send deadline;
  // TooSlow: below the minimum pace over its window.
  TSendState CheckSendLocked(TTime Now);
  // FMutex held: an answer of Size bytes was just queued; one above HTTP_SMALL_ANSWER_BYTES
  // must be taken at the minimum pace, measured from now (or, while an earlier one is still
  // outstanding under it, from that one's start) and looked at every
  // HTTP_SEND_CHECK_INTERVAL whatever the connection does meanwhile.
  void PaceLocked(size_t Size);
  // FMutex held: waits for the client to take what was sent, looking again at the interval.
  void AwaitSendLocked(TTime Now) {
    FPhase = TPhase::Send;
    FDeadline = Now + HTTP_SEND_CHECK_INTERVAL;
    WaitUntilLocked(FDeadline);
  }
  // Answers with the refusal, then ends the connection.
  void Refuse(const EHTTPError& E);
  // The same for the request being served: nothing more is read, and what was reserved for
  // its answer is given back.
  void RefuseServing(const EHTTPError& E);
  // The steps of Serve, in the order one request takes them. Each step that returns false
  // has ended the request's path: the connection was handed over, refused, failed, or waits.
  //
  // Completes the next buffered request into Request; false when none is complete (the
  // connection waits for more under its deadline), the stream refused it, or it is closed.
  bool ReadRequest(TRequest& Request);
  // Hands the request to the workers of Kind; this connection's next request is read once it
  // is answered there.
  void HandOver(THTTPServerImpl& Server, TRequest Request, TRequestKind Kind);
  // Checks that the connection is still open and, on a worker, counts what building the
  // answer may hold against the budget before any work.
  bool Reserve(THTTPServerImpl& Server, const TRequest& Request, TRequestKind Where);
  // Builds the answer through the request event (a Quick request that would wait is handed
  // to the Ledger workers).
  bool Build(THTTPServerImpl& Server, TRequest& Request, TRequestKind Where, TResponse& Response);
  // Counts the built answer at its real size and hands it to the connection.
  // Sent: the answer's bytes.
  bool SendAnswer(THTTPServerImpl& Server, TResponse& Response, bool Closes, size_t& Sent);
  // The request asked to close: the connection ends once the client has taken the answer.
  void EndAfterAnswer(size_t Sent);
  // True when the answer has left the send queue already, so the next request is read here;
  // else the connection waits for its client to take it (Resume reads on).
  bool AwaitAnswerTaken(size_t Sent);
  // Under the connection's send lock: the send queue now holds Queued bytes (counted in the
  // account). Once the queue is empty, the requests read while an answer waited are taken
  // up (Resume). False refuses a growth that does not fit.
  bool OnQueued(size_t Queued);
  // The send queue ran empty while the connection waited for it: its next request is read.
  void Resume() {
    if (!FAwaitingDrain.exchange(false)) return;  // taken up already
    if (!FClient->Connected()) {
      std::lock_guard guard(FMutex);
      FBusy = false;
      return;
    }
    ServeSafely(nullptr, TRequestKind::Quick);
  }
  // The path of one request after another (ServeSafely).
  void Serve(std::shared_ptr<TRequest> First, TRequestKind Where);
  // A failure escaped Serve: logged, and the connection ended (see ServeSafely).
  void Escaped(const std::exception_ptr& Failure) noexcept;
  // The answer is queued: shut the sending side once it is out, close once the client has
  // taken it.
  void Finish();
  void Fail() {
    {
      std::lock_guard guard(FMutex);
      FClosed = true;
      FBusy = false;
    }
    FAnswers.GiveBack();
    FClient->Close();
  }

  std::shared_ptr<TServerConnection> FClient;
  std::weak_ptr<THTTPServerImpl> FServer;
  const THTTPLimits FLimits;
  const std::string FAddress;
  asio::io_context& FContext;  // of the connection's socket thread
  // This connection's account with the server's answer budget.
  THTTPAnswerAccount FAnswers;
  // Bytes of the request's answer may have gone to the connection: a failure that escapes
  // from here on cannot be answered. The serving thread's alone.
  bool FAnswerGoing = false;
  // An answer waits in the send queue: the next request is read once it has left (Resume).
  std::atomic<bool> FAwaitingDrain{false};
  std::mutex FMutex;  // everything below
  THTTPStream FStream;
  bool FBusy = false;      // a request of this connection is being read or answered
  bool FClosed = false;    // refused, ended, disconnected or stopped: nothing more is read
  bool FCloseAfterAnswer = false;  // stopped while answering: close once the answer is sent
  bool FAnswered = false;  // a request was answered: an empty buffer is an idle wait
  bool FFinishing = false;     // the server ends the connection once its answer is taken
  bool FSendTracking = false;  // an answer is going out: FSendTaken and FSendProgressAt hold
  uint64_t FSendTaken = 0;     // bytes the client had acknowledged at FSendProgressAt
  TTime FSendProgressAt{};     // when the client was last seen taking bytes
  // What the client took of the answers under the minimum pace.
  THTTPSendPace FPace;
  TPhase FPhase = TPhase::None;
  TTime FDeadline{};               // the end of FPhase
  TTime FTimerAt = TTime::max();   // when the pending timer wait fires; max: none pending
  uint64_t FTimerGeneration = 0;   // of the pending wait; a completion of another is stale
  asio::steady_timer FTimer;
};

}  // namespace veltra
