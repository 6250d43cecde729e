#include "http/http_connection.h"

#include <algorithm>
#include <asio/post.hpp>

#include "common/app_intf.h"
#include "http/http_server_impl.h"

namespace veltra {

static_assert(MAX_HTTP_ONE_ANSWER_BYTES <= MaxSendQueueBytes, "an answer the server sends fits the send queue");

namespace {

// The refusal of an answer that finds no room in the answers' budget or its address's share
// now; What says how much it needed.
EHTTPError NoRoom(const std::string& What) {
  return EHTTPError(503, "Service Unavailable",
                    "No room for the answer in the HTTP answers' budget now (" + What + "); retry later",
                    HTTP_BUSY_RETRY_AFTER);
}

}  // namespace

THTTPHandler::THTTPHandler(std::shared_ptr<TServerConnection> Client, std::weak_ptr<THTTPServerImpl> Server,
                           asio::io_context& Context, const THTTPLimits& Limits, std::string Address,
                           std::shared_ptr<TSharedByteBudget> Budget)
    : FClient(std::move(Client)),
      FServer(std::move(Server)),
      FLimits(Limits),
      FAddress(std::move(Address)),
      FContext(Context),
      FAnswers(std::move(Budget), FAddress),
      FPace(Limits),
      FTimer(Context) {}

void THTTPHandler::Attach() {
  std::weak_ptr<THTTPHandler> weak = weak_from_this();
  FClient->SetOnQueueCharge([weak](size_t Queued) {
    auto self = weak.lock();
    return !self || self->OnQueued(Queued);
  });
}

bool THTTPHandler::OnQueued(size_t Queued) {
  const bool charged = FAnswers.OnQueued(Queued);
  if (Queued == 0 && FAwaitingDrain.load()) {
    std::weak_ptr<THTTPHandler> weak = weak_from_this();
    asio::post(FContext, [weak] {
      if (auto self = weak.lock()) self->Resume();
    });
  }
  return charged;
}

void THTTPHandler::ArmLocked() {
  TPhase phase;
  if (FStream.DataType() == THTTPStream::TDataType::Body) {
    phase = TPhase::Body;
  } else if (FStream.Buffered() > 0 || !FAnswered) {
    phase = TPhase::Head;
  } else if (FClient->QueuedBytes() > 0) {
    // The client has not taken the answer yet: no idle wait before it has. (What the
    // system's send buffer holds is looked at when the idle deadline comes.)
    phase = TPhase::Send;
  } else {
    phase = TPhase::Idle;
  }
  if (phase == TPhase::Send && FPhase != TPhase::Send) {
    AwaitSendLocked(std::chrono::steady_clock::now());
    return;
  }
  // A deadline runs from the start of its phase: bytes that trickle in do not extend it.
  if (phase != FPhase) {
    FPhase = phase;
    FDeadline = std::chrono::steady_clock::now() + (phase == TPhase::Body   ? FLimits.BodyTimeout
                                                    : phase == TPhase::Head ? FLimits.HeadTimeout
                                                                            : FLimits.IdleTimeout);
  }
  // A wait that found the connection busy is taken up again here. (An answer under the pace
  // has its own wait pending, at most HTTP_SEND_CHECK_INTERVAL away.)
  WaitUntilLocked(FDeadline);
}

void THTTPHandler::WaitUntilLocked(TTime At) {
  if (FTimerAt <= At) return;  // the pending wait fires first and waits on from there
  FTimerAt = At;
  const uint64_t generation = ++FTimerGeneration;
  FTimer.expires_at(At);
  std::weak_ptr<THTTPHandler> weak = weak_from_this();
  FTimer.async_wait([weak, generation](const std::error_code& Error) {
    if (Error) return;
    if (auto self = weak.lock()) self->OnTimer(generation);
  });
}

THTTPHandler::TSendState THTTPHandler::CheckSendLocked(TTime Now) {
  const TConnection::TSendProgress progress = FClient->SendProgress();
  if (progress.Outstanding == 0) {
    FSendTracking = false;
    FPace.End();
    return TSendState::Sent;
  }
  if (!FSendTracking || progress.Taken != FSendTaken) {
    FSendTracking = true;
    FSendTaken = progress.Taken;
    FSendProgressAt = Now;
  }
  if (Now - FSendProgressAt >= FLimits.SendTimeout) return TSendState::Stalled;
  if (FPace.Below(Now, progress.Taken)) return TSendState::TooSlow;
  return TSendState::Taking;
}

void THTTPHandler::PaceLocked(size_t Size) {
  if (Size <= HTTP_SMALL_ANSWER_BYTES || FPace.Active()) return;
  const TConnection::TSendProgress progress = FClient->SendProgress();
  if (progress.Outstanding == 0) return;  // taken already, or closed
  // Every byte handed to the connection is taken or outstanding: the answer's first byte is
  // the Size-th from the end, and what the client took of it meanwhile counts as taken.
  const uint64_t handed = progress.Taken + progress.Outstanding;
  const TTime now = std::chrono::steady_clock::now();
  FPace.Begin(now, std::min(progress.Taken, handed - std::min<uint64_t>(handed, Size)));
  WaitUntilLocked(now + HTTP_SEND_CHECK_INTERVAL);
}

void THTTPHandler::OnTimer(uint64_t Generation) {
  TPhase phase;
  TSendState cut = TSendState::Taking;  // Stalled or TooSlow: the client is disconnected
  {
    std::lock_guard guard(FMutex);
    if (Generation != FTimerGeneration) return;
    FTimerAt = TTime::max();
    phase = FPhase;
    const TTime now = std::chrono::steady_clock::now();
    const bool due = phase != TPhase::None && now >= FDeadline;
    // How far the client has taken what was sent is looked at: while an answer under the pace
    // is outstanding, at every check whatever the connection does meanwhile (it waits for its
    // client, reads or answers its next request, or idles while the system's buffer holds the
    // answer); in the Send phase; and at the idle deadline, as an answer that the client is
    // still taking is no idle wait.
    TSendState state = TSendState::Sent;
    if (FPace.Active() || (due && (phase == TPhase::Send || phase == TPhase::Idle))) state = CheckSendLocked(now);
    if (state == TSendState::Stalled || state == TSendState::TooSlow) {
      cut = state;
    } else {
      if (FPace.Active()) WaitUntilLocked(now + HTTP_SEND_CHECK_INTERVAL);
      if (phase == TPhase::None) return;  // the next phase arms again
      if (!due) {
        WaitUntilLocked(FDeadline);
        return;
      }
      if ((phase == TPhase::Send || phase == TPhase::Idle) && state == TSendState::Taking) {
        AwaitSendLocked(now);
        return;
      }
      if (phase == TPhase::Send) {
        FPhase = FFinishing ? TPhase::Linger : TPhase::Idle;
        FDeadline = now + (FFinishing ? HTTP_CLOSE_LINGER : FLimits.IdleTimeout);
        WaitUntilLocked(FDeadline);
        return;
      }
      // Idle for the whole deadline with the answer taken, lingered, or a request not read in
      // time: closed below. A request being read or answered ends its wait when it is done
      // (ArmLocked).
      if (phase != TPhase::Linger && (FClosed || FBusy)) return;
    }
    FClosed = true;
    FPhase = TPhase::None;
  }
  if (cut != TSendState::Taking) {
    if (auto server = FServer.lock())
      server->DoLog(FClient->Name() + (cut == TSendState::Stalled
                                           ? " closed: the client took nothing of its answer for " +
                                                 std::to_string(FLimits.SendTimeout.count()) + " ms"
                                           : " closed: the client takes its answer slower than " +
                                                 std::to_string(FLimits.MinSendPace) + " bytes a second over " +
                                                 std::to_string(FLimits.SendPaceWindow.count()) + " ms"),
                    TLevel::INFO);
    FClient->Abort();  // the rest of the answer is dropped, not delivered
    return;
  }
  if (phase == TPhase::Linger || phase == TPhase::Idle) {
    FClient->Close();
    return;
  }
  Refuse(EHTTPError(408, "Request Timeout",
                    phase == TPhase::Body ? "Request body not received in time"
                                          : "Request head not received in time"));
}

void THTTPHandler::OnReceive(const TBytes& Bytes) {
  bool overflow = false;
  {
    std::lock_guard guard(FMutex);
    if (FClosed) return;
    FStream.Append(Bytes);
    if (FStream.Buffered() > MAX_HTTP_BUFFERED_SIZE) {
      // A client that keeps sending while its request is being answered.
      FClosed = true;
      overflow = true;
    } else if (FBusy) {
      return;  // the request being answered reads these bytes next
    } else {
      FBusy = true;
    }
  }
  if (overflow) {
    if (auto server = FServer.lock())
      server->DoLog(
          FClient->Name() + " closed: more than " + std::to_string(MAX_HTTP_BUFFERED_SIZE) + " bytes unread",
          TLevel::INFO);
    FClient->Abort();
    return;
  }
  ServeSafely(nullptr, TRequestKind::Quick);
}

void THTTPHandler::Refuse(const EHTTPError& E) {
  // The log says what the client got: the refusal, or nothing when the connection is closed.
  const bool sent = FClient->Send(HTTPErrorResponse(E));
  if (auto server = FServer.lock())
    server->DoLog(FClient->Name() + (sent ? " refused: " : " closed before its refusal went out: ") +
                      std::to_string(E.Code()) + " " + E.Message(),
                  TLevel::INFO);
  Finish();
}

void THTTPHandler::RefuseServing(const EHTTPError& E) {
  FAnswers.GiveBack();
  {
    std::lock_guard guard(FMutex);
    FClosed = true;
    FBusy = false;
    DisarmLocked();
  }
  Refuse(E);
}

void THTTPHandler::Finish() {
  FClient->FinishSending();
  std::lock_guard guard(FMutex);
  FClosed = true;
  FFinishing = true;
  AwaitSendLocked(std::chrono::steady_clock::now());
}

void THTTPHandler::ServeSafely(std::shared_ptr<TRequest> First, TRequestKind Where) noexcept {
  try {
    Serve(std::move(First), Where);
  } catch (...) {
    Escaped(std::current_exception());
  }
}

void THTTPHandler::Escaped(const std::exception_ptr& Failure) noexcept {
  const bool going = FAnswerGoing;
  try {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(Failure);
    } catch (const std::exception& e) {
      what = ExceptionClassName(e) + ": " + e.what();
    } catch (...) {
    }
    if (auto server = FServer.lock())
      server->DoLog(FClient->Name() + " " + what + " while answering; the connection ends" +
                        (going ? ", its answer cut" : ""),
                    TLevel::ERROR);
  } catch (...) {
    // Not even the log line could be made: the connection still ends.
  }
  try {
    if (going)
      Fail();
    else
      RefuseServing(EHTTPError(500, "Internal Server Error", "The answer failed on the server"));
  } catch (...) {
    try {
      Fail();
    } catch (...) {
    }
  }
}

void THTTPHandler::Serve(std::shared_ptr<TRequest> First, TRequestKind Where) {
  auto server = FServer.lock();
  if (!server) {
    std::lock_guard guard(FMutex);
    FBusy = false;
    return;
  }
  TRequest request;
  // A request handed over is served where it was handed: looked at again, it could be sent
  // back (the ledger's count is read only when that needs no wait).
  bool handedOver = First != nullptr;
  if (First) {
    request = std::move(*First);
  } else if (!ReadRequest(request)) {
    return;
  }
  while (true) {
    const TRequestKind kind = handedOver ? Where : server->KindOf(request);
    handedOver = false;
    if (kind != TRequestKind::Quick && kind != Where) {
      HandOver(*server, std::move(request), kind);
      return;
    }
    FAnswerGoing = false;
    if (!Reserve(*server, request, Where)) return;
    const bool closes = ClosesConnection(request);
    TResponse response;
    if (!Build(*server, request, Where, response)) return;
    size_t sent = 0;
    if (!SendAnswer(*server, response, closes, sent)) return;
    if (closes) {
      EndAfterAnswer(sent);
      return;
    }
    if (!AwaitAnswerTaken(sent)) return;
    if (!ReadRequest(request)) return;
  }
}

bool THTTPHandler::ReadRequest(TRequest& Request) {
  std::unique_lock guard(FMutex);
  if (FClosed) {
    FBusy = false;
    if (FCloseAfterAnswer) {
      guard.unlock();
      FClient->Close();
    }
    return false;
  }
  bool completed = false;
  try {
    completed = FStream.Next();
  } catch (const EHTTPError& e) {
    guard.unlock();
    RefuseServing(e);
    return false;
  } catch (const std::exception&) {
    // Out of memory and the like: the connection ends without an answer.
    guard.unlock();
    Fail();
    return false;
  }
  if (!completed) {
    FBusy = false;
    ArmLocked();
    return false;
  }
  DisarmLocked();
  Request = std::move(FStream.Request());
  FStream.Request() = TRequest{};
  return true;
}

void THTTPHandler::HandOver(THTTPServerImpl& Server, TRequest Request, TRequestKind Kind) {
  auto self = shared_from_this();
  auto next = std::make_shared<TRequest>(std::move(Request));
  if (Server.Post(Kind, FAddress, [self, next, Kind] { self->ServeSafely(next, Kind); })) return;
  bool close;
  {
    std::lock_guard guard(FMutex);
    FBusy = false;
    close = FCloseAfterAnswer;
  }
  if (close) FClient->Close();
}

bool THTTPHandler::Reserve(THTTPServerImpl& Server, const TRequest& Request, TRequestKind Where) {
  // A connection closed meanwhile (by its client or a deadline) gets no answer built.
  if (!FClient->Connected()) {
    Fail();
    return false;
  }
  // What building the answer may hold counts before it starts: an answer that finds no room
  // costs no work.
  if (Where == TRequestKind::Quick) return true;
  const size_t bound = Server.AnswerBound(Request);
  if (bound == 0 || FAnswers.Reserve(bound)) return true;
  RefuseServing(NoRoom("building the answer may hold " + std::to_string(bound) + " bytes"));
  return false;
}

bool THTTPHandler::Build(THTTPServerImpl& Server, TRequest& Request, TRequestKind Where,
                         TResponse& Response) {
  Response.ToDefault();
  // A long request (a history walk) ends early once the connection is closed: the client
  // went away or the server stops.
  const TCancelScope cancel([this] { return Closed(); });
  try {
    Server.Answer(Request, Response);
    return true;
  } catch (const EAnswerElsewhere& e) {
    if (Where == TRequestKind::Quick) {
      HandOver(Server, std::move(Request), TRequestKind::Ledger);
      return false;
    }
    Server.DoLog(FClient->Name() + " " + ExceptionClassName(e) + ": " + e.what(), TLevel::ERROR);
  } catch (const std::exception& e) {
    // The request event answers its own failures; anything else ends the connection.
    Server.DoLog(FClient->Name() + " " + ExceptionClassName(e) + ": " + e.what(), TLevel::ERROR);
  } catch (...) {
    Server.DoLog(FClient->Name() + " unknown failure", TLevel::ERROR);
  }
  Fail();
  return false;
}

bool THTTPHandler::SendAnswer(THTTPServerImpl& Server, TResponse& Response, bool Closes, size_t& Sent) {
  if (Closes) AddValuePair(Response.Header, "Connection", "close");
  AddValuePair(Response.Header, "Content-Length", std::to_string(Response.Content.size()));
  const std::string head = Response.HeadText();
  const size_t size = head.size() + Response.Content.size();
  if (size > MAX_HTTP_ONE_ANSWER_BYTES) {
    FAnswers.GiveBack();
    RefuseServing(EHTTPError(500, "Internal Server Error",
                             "The answer of " + std::to_string(size) + " bytes is longer than the " +
                                 std::to_string(MAX_HTTP_ONE_ANSWER_BYTES) + " bytes one answer may take"));
    return false;
  }
  // A small answer with nothing reserved counts only for what stays in the send queue (it is
  // never refused): one that leaves at once touches nothing shared.
  const bool counted = FAnswers.Pending() > 0 || size > HTTP_SMALL_ANSWER_BYTES;
  if (counted && !FAnswers.Reserve(size)) {
    RefuseServing(NoRoom("the answer takes " + std::to_string(size) + " bytes"));
    return false;
  }
  // Whether the status line and the whole answer went to the connection (a send fails only
  // on a connection closed meanwhile: the budget has counted the answer whole).
  bool headSent, wholeSent;
  Server.AnswerBytes(Response, false);
  if (size <= HTTP_SMALL_ANSWER_BYTES) {
    TBytes bytes;
    bytes.reserve(size);
    bytes.assign(head.begin(), head.end());
    bytes.insert(bytes.end(), Response.Content.begin(), Response.Content.end());
    FAnswerGoing = true;
    headSent = wholeSent = FClient->Send(std::move(bytes));
  } else {
    // The body moves into the send queue: the answer is never held twice.
    TBytes headBytes(head.begin(), head.end());
    FAnswerGoing = true;
    headSent = FClient->Send(std::move(headBytes));
    Server.AnswerBytes(Response, true);
    wholeSent = headSent && FClient->Send(std::move(Response.Content));
  }
  TBytes().swap(Response.Content);
  FAnswers.GiveBack();
  Sent = size;
  // The status that went out, and only that.
  const std::string status = std::to_string(Response.ResultCode) + " " + Response.ResultText;
  if (wholeSent)
    Server.LogServing("HTTP Response: " + status, TLevel::INFO);
  else if (headSent)
    Server.LogServing("HTTP Response: " + status + ", cut after its head: " + FClient->Name() + " is closed",
                      TLevel::INFO);
  else
    Server.LogServing("HTTP Response: none, " + FClient->Name() + " was closed before its answer went out",
                      TLevel::INFO);
  return true;
}

void THTTPHandler::EndAfterAnswer(size_t Sent) {
  {
    std::lock_guard guard(FMutex);
    FClosed = true;
    FBusy = false;
    PaceLocked(Sent);
  }
  Finish();
}

bool THTTPHandler::AwaitAnswerTaken(size_t Sent) {
  std::lock_guard guard(FMutex);
  FAnswered = true;
  PaceLocked(Sent);
  // The next request is read once this answer has left the send queue: a client that
  // pipelines and does not read holds one answer, not one per request.
  FAwaitingDrain = true;
  if (!FClosed && FClient->QueuedBytes() > 0) {
    AwaitSendLocked(std::chrono::steady_clock::now());
    return false;
  }
  // The queue ran empty meanwhile: read on here, unless Resume took it up already.
  return FAwaitingDrain.exchange(false);
}
}  // namespace veltra
