/*
 * Implements the common part of a peer protocol handler: framing of packets, reading of whole
 * frames from a received byte stream, requests matched to their answers by id, a queue of delayed
 * tasks, and the close of a connection whose unfinished frame stalls. Bytes come in through the
 * receive hook that AfterConstruction installs on the connection; ClientReceive charges them to
 * the shared frame budget, appends them to the frame reader and hands each whole frame to
 * DoReceived. A request is registered under the handler's lock before its frame is sent, so an
 * answer found by ProcessResponse always finds its task; FailPendingRequests completes the rest as
 * failed. Due times and stall times come from one process-wide stopwatch, whose source
 * SetStopwatch can replace.
 */
#include "net/net_custom_handler.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/app_logs.h"

namespace veltra {

namespace {

// Process-wide counter behind NextRequestId; ids start at 1 and are unique across every handler.
std::atomic<uint64_t> GRequestId{0};

// Zero point of the default stopwatch, fixed at static initialisation on the steady clock, so
// wall-clock changes never move it.
const std::chrono::steady_clock::time_point GStopwatchStart = std::chrono::steady_clock::now();
std::mutex GStopwatchLock;
// When set, it replaces the steady clock as the stopwatch's source; read and written only under
// GStopwatchLock.
std::function<uint64_t()> GStopwatchSource;

std::string TextOf(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }
TBytes BytesOfText(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

// The level of a request's log lines: the two requests that the accepting side sends on every
// connection it accepts come and go with the connections, and are DEBUG.
TLevel RequestLogLevel(TPacketType PacketType) {
  return PacketType == TPacketType::Version || PacketType == TPacketType::SignSample ? TLevel::DEBUG
                                                                                     : TLevel::INFO;
}

}  // namespace

// A function-local static, so there is one budget for every caller, built on first use.
TSharedByteBudget& PeerFrameBudget() {
  static TSharedByteBudget budget(MaxHeldFrameBytes);
  return budget;
}

TSharedByteBudget& PeerSendBudget() {
  static TSharedByteBudget budget(MaxQueuedSendBytes);
  return budget;
}

// fetch_add returns the old value, so adding 1 yields the new one: 1, 2, 3 for three calls, never
// the same for two threads.
uint64_t NextRequestId() { return GRequestId.fetch_add(1) + 1; }

// The leading 32-bit length counts the packet header plus the body, not itself; the Require keeps
// that length within MaxFrameLength.
TBytes CreatePacket(uint64_t Id, TPacketType PacketType, std::span<const uint8_t> Body) {
  Require(Body.size() <= static_cast<size_t>(MaxFrameLength) - PacketHeaderSize, "packet body too large");
  TBytes frame;
  frame.reserve(FrameHeaderSize + Body.size());
  TCode::Append(frame, static_cast<int32_t>(PacketHeaderSize + Body.size()));
  TCode::Append(frame, TPacketHeader{Id, PacketType});
  const size_t n = frame.size();
  frame.resize(n + Body.size());
  // memcpy is skipped for an empty body, whose data pointer may be null.
  if (!Body.empty()) std::memcpy(frame.data() + n, Body.data(), Body.size());
  return frame;
}

TBytes CreatePacket(TPacketType PacketType, std::span<const uint8_t> Body) {
  return CreatePacket(UnsolicitedId, PacketType, Body);
}

// The source is called under the lock, so a concurrent SetStopwatch cannot swap the function while
// it runs.
uint64_t StopwatchMilliseconds() {
  {
    std::lock_guard guard(GStopwatchLock);
    if (GStopwatchSource) return GStopwatchSource();
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - GStopwatchStart)
                                   .count());
}

// An empty function brings back the steady clock.
void SetStopwatch(std::function<uint64_t()> Source) {
  std::lock_guard guard(GStopwatchLock);
  GStopwatchSource = std::move(Source);
}

// ---- TFrameReader --------------------------------------------------------------------------

size_t TCustomHandler::TFrameReader::PackedStart() const {
  // What was consumed is dropped once it is at least half of the buffer.
  return FStart > 0 && FStart >= FData.size() / 2 ? 0 : FStart;
}

// The capacity the buffer will have once Count more bytes are appended, packing counted in: the
// current capacity if they fit, else at least double. Example: capacity 64, nothing consumed, 10
// held, 100 arriving gives needed 110 and target 128; if a valid length prefix is readable and its
// frame ends before 128, the target shrinks to that end, but never below 110.
size_t TCustomHandler::TFrameReader::CapacityAfter(size_t Count) const {
  const size_t start = PackedStart();
  const size_t needed = start + Size() + Count;
  const size_t capacity = FData.capacity();
  if (needed <= capacity) return capacity;
  size_t target = std::max(needed, 2 * capacity);
  if (Size() >= FrameLengthSize) {
    int32_t length;
    std::memcpy(&length, FData.data() + FStart, sizeof(length));
    if (length >= MinFrameLength && length <= MaxFrameLength)
      target = std::min(target, std::max(needed, start + FrameLengthSize + static_cast<size_t>(length)));
  }
  return target;
}

void TCustomHandler::TFrameReader::Append(std::span<const uint8_t> Bytes) {
  // Taken before the pack below, since CapacityAfter already assumes it; the capacity reserved is
  // the one ClientReceive charged to the budget.
  const size_t capacity = CapacityAfter(Bytes.size());
  if (PackedStart() == 0 && FStart > 0) {
    FData.erase(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(FStart));
    FStart = 0;
  }
  FData.reserve(capacity);
  const size_t n = FData.size();
  FData.resize(n + Bytes.size());
  if (!Bytes.empty()) std::memcpy(FData.data() + n, Bytes.data(), Bytes.size());
}

// Takes one whole frame, or returns false and leaves the buffer as it is until more bytes come. A
// length outside MinFrameLength to Limit throws as soon as the prefix is readable, so an announced
// huge frame never makes the buffer grow to hold it.
bool TCustomHandler::TFrameReader::ReadRequest(TRequest& Request, int32_t Limit) {
  const size_t available = FData.size() - FStart;
  if (available < FrameLengthSize) return false;
  int32_t length;
  std::memcpy(&length, FData.data() + FStart, sizeof(length));
  if (length < MinFrameLength || length > Limit) {
    throw ERangeError("Invalid frame length " + std::to_string(length) + " (allowed " +
                      std::to_string(MinFrameLength) + " to " + std::to_string(Limit) + ")");
  }
  // available is at least FrameLengthSize here, so the subtraction cannot wrap.
  if (available - FrameLengthSize < static_cast<size_t>(length)) return false;
  const uint8_t* frame = FData.data() + FStart + FrameLengthSize;
  TPacketHeader header;
  // Copied rather than cast, as a frame may start at any offset in the buffer.
  std::memcpy(&header, frame, sizeof(header));
  Request.Id = header.Id;
  Request.PacketType = header.PacketType;
  Request.Body.assign(frame + PacketHeaderSize, frame + length);
  // Consumed bytes stay in place; Append or Compact drops them later.
  FStart += FrameLengthSize + static_cast<size_t>(length);
  return true;
}

void TCustomHandler::TFrameReader::Clear() {
  FData.clear();
  FStart = 0;
}

// Only a buffer above ReaderKeptCapacity that is mostly empty is rebuilt: the unread bytes move to
// a vector sized to them and the swap releases the large one.
void TCustomHandler::TFrameReader::Compact() {
  const size_t capacity = FData.capacity();
  if (capacity <= ReaderKeptCapacity || Size() * ReaderShrinkRatio >= capacity) return;
  TBytes held(FData.begin() + static_cast<std::ptrdiff_t>(FStart), FData.end());
  FData.swap(held);
  FStart = 0;
}

// ---- TCustomHandler ------------------------------------------------------------------------

TCustomHandler::TCustomHandler(std::shared_ptr<TConnection> Client, INetCore* NetCore)
    : FClient(std::move(Client)), FNetCore(NetCore) {}

// Every outstanding request is completed as failed, so no waiter is left waiting for an answer
// that cannot come.
TCustomHandler::~TCustomHandler() { FailPendingRequests("Connection closed"); }

// A null budget leaves this connection's frames uncounted; the cut callback holds only a weak
// pointer, so the account does not keep the connection alive.
void TCustomHandler::SetFrameBudget(TSharedByteBudget* Budget) {
  FFrameBudget = Budget;
  FFrameAccount.reset();
  if (!Budget) return;
  std::weak_ptr<TConnection> weak = FClient;
  // The budget ran short and this connection holds the most: it goes. The cut may come
  // under another connection's locks, so the close is only posted.
  FFrameAccount = Budget->Open([weak] {
    if (auto client = weak.lock()) client->CloseSoon(PeerFramesCutText);
  });
}

// Besides the account, this installs the connection's queue-charge hook; a null budget removes it.
void TCustomHandler::SetSendBudget(TSharedByteBudget* Budget) {
  FSendAccount.reset();
  if (!Budget) {
    FClient->SetOnQueueCharge(nullptr);
    return;
  }
  std::weak_ptr<TConnection> weak = FClient;
  FSendAccount = Budget->Open([weak] {
    if (auto client = weak.lock()) client->CloseSoon(PeerSendsCutText);
  });
  std::weak_ptr<TSharedByteBudget::TAccount> account = FSendAccount;
  // The hook keeps the budget as a raw pointer, so the budget must outlive the connection.
  FClient->SetOnQueueCharge([Budget, account](size_t Queued) {
    // Without the handler the connection is going: nothing more to count.
    auto held = account.lock();
    return !held || Budget->Charge(*held, Queued);
  });
}

// Busy while a receive step runs, while the connection is receiving, or while received bytes wait
// unread.
bool TCustomHandler::BusyWithReceived() const {
  return FHandling.load() || FClient->Receiving() || FClient->UnreadBytes() > 0;
}

// Returns true only when it closed the connection. Example: last progress at 1000 and a timeout of
// 5000 closes at 6001, not at 6000; the exchange lets only one of two concurrent checks do the
// close.
bool TCustomHandler::CheckFrameProgress() {
  // The receive step stores the time before it marks itself running: a look that finds it
  // not running reads a time no older than the bytes it had received.
  if (!FHolding.load() || FHandling.load()) return false;
  const uint64_t now = StopwatchMilliseconds();
  const uint64_t last = FProgressTime.load();
  const uint32_t timeout = FFrameStallTimeout.load();
  if (now <= last || now - last <= timeout) return false;
  // Bytes that arrived and wait for a free socket thread are no stall of the peer's.
  if (BusyWithReceived()) return false;
  if (!FHolding.exchange(false)) return false;
  DoLog("Close connection (no byte of an unfinished frame for " + std::to_string(timeout) + " ms) " +
            ReceiverName(),
        ChurnLevel());
  FClient->Close();
  return true;
}

// Must run once the handler is owned by a shared_ptr, since weak_from_this is empty before that
// and every receipt would be dropped; the weak capture keeps the connection from owning its
// handler.
void TCustomHandler::AfterConstruction() {
  std::weak_ptr<TCustomHandler> weak = weak_from_this();
  FClient->SetOnReceive([weak](TConnection& Client, const TBytes& Bytes) {
    if (auto self = weak.lock()) self->ClientReceive(Client, Bytes);
  });
}

// Returns a copy so the callback runs outside FFieldLock.
TLogEvent TCustomHandler::OnLog() const {
  std::lock_guard guard(FFieldLock);
  return FOnLog;
}

void TCustomHandler::SetOnLog(TLogEvent Value) {
  std::lock_guard guard(FFieldLock);
  FOnLog = std::move(Value);
}

std::string TCustomHandler::ReceiverName() {
  std::lock_guard guard(FFieldLock);
  return FReceiverName;
}

void TCustomHandler::SetReceiverName(const std::string& Value) {
  std::lock_guard guard(FFieldLock);
  FReceiverName = Value;
}

void TCustomHandler::DoLog(const std::string& S, TLevel Level) const {
  if (TLogEvent log = OnLog()) log(S, Level);
}

// The task is stored before the frame can be sent, so an answer arriving at once on a socket
// thread finds it; Id lets the caller remove it again.
TBytes TCustomHandler::CreateRequest(TPacketType PacketType, const TBytes& Body, std::shared_ptr<IWait> Wait,
                                     TRequestCallback CallbackProc, uint64_t& Id) {
  Id = NextRequestId();
  TBytes frame = CreatePacket(Id, PacketType, Body);
  {
    auto guard = Lock(*this);
    FRequests.push_back(TRequestTask{Id, PacketType, std::move(Wait), std::move(CallbackProc)});
  }
  Log("Request created, length = " + std::to_string(frame.size()) + " bytes", RequestLogLevel(PacketType));
  return frame;
}

bool TCustomHandler::SendBytes(const TBytes& Bytes) { return FClient->Send(Bytes); }

void TCustomHandler::SendRequest(TPacketType PacketType, const TBytes& Body, std::shared_ptr<IWait> Wait,
                                 TRequestCallback CallbackProc) {
  uint64_t id = 0;
  const TBytes frame = CreateRequest(PacketType, Body, std::move(Wait), std::move(CallbackProc), id);
  if (!SendBytes(frame)) {
    // The frame did not go out: nobody would ever answer it.
    auto guard = Lock(*this);
    for (size_t i = 0; i < FRequests.size(); ++i) {
      if (FRequests[i].Id == id) {
        TRequestTask task = std::move(FRequests[i]);
        FRequests.erase(FRequests.begin() + static_cast<std::ptrdiff_t>(i));
        Complete(task, BytesOfText("Connection closed"), false);
        break;
      }
    }
    return;
  }
  Log("Request sent", RequestLogLevel(PacketType));
}

// Blocks up to FRequestTimeout; a failed answer, such as "Connection closed", is raised as an
// Exception with its text.
TBytes TCustomHandler::DoRequest(TPacketType PacketType, const TBytes& Body) {
  // A thread that reads peer answers would wait for itself.
  Require(!IsSocketThread(), "DoRequest called on a network thread");
  auto wait = std::make_shared<TWait>();
  SendRequest(PacketType, Body, wait, nullptr);
  if (!wait->Wait(FRequestTimeout.load())) throw ERequestTimeout(TextOf(wait->GetResultBytes()));
  if (wait->GetSuccess()) return wait->GetResultBytes();
  throw Exception(TextOf(wait->GetResultBytes()));
}

void TCustomHandler::SendResponse(uint64_t Id, TPacketType PacketType, const TBytes& Body) {
  SendBytes(CreatePacket(Id, PacketType, Body));
}

void TCustomHandler::SendResponse(TPacketType PacketType, const TBytes& Body) {
  SendBytes(CreatePacket(PacketType, Body));
}

// The wait's result is set before Signal, so the woken thread reads it complete; the callback runs
// after.
void TCustomHandler::Complete(TRequestTask& Task, const TBytes& Data, bool Success) {
  if (Task.Wait) {
    Task.Wait->SetSuccess(Success);
    Task.Wait->SetResultBytes(Data);
    Task.Wait->Signal();
  }
  if (Task.CallbackProc) Task.CallbackProc(Data, Success);
}

// For Transaction and ValidatedTransaction the first body byte is a status: success only when it
// equals StatusSuccess, with the rest as data; an empty body fails with empty data. Other types
// pass the whole body as a success. False means no request holds this id.
bool TCustomHandler::ProcessResponse(uint64_t Id, const TBytes& Body, TRequestTask& Task) {
  auto guard = Lock(*this);
  for (size_t i = 0; i < FRequests.size(); ++i) {
    if (FRequests[i].Id != Id) continue;
    Task = std::move(FRequests[i]);
    FRequests.erase(FRequests.begin() + static_cast<std::ptrdiff_t>(i));
    bool success = true;
    TBytes data;
    if (Task.PacketType == TPacketType::Transaction || Task.PacketType == TPacketType::ValidatedTransaction) {
      success = !Body.empty() && Body[0] == StatusSuccess;
      if (!Body.empty()) data.assign(Body.begin() + 1, Body.end());
    } else {
      data = Body;
    }
    Complete(Task, data, success);
    return true;
  }
  return false;
}

// The list is moved out first, so callbacks see no pending request; each callback's exception is
// logged and the others still run.
void TCustomHandler::FailPendingRequests(const std::string& Reason) {
  auto guard = Lock(*this);
  std::vector<TRequestTask> requests = std::move(FRequests);
  FRequests.clear();
  const TBytes data = BytesOfText(Reason);
  for (TRequestTask& task : requests) {
    try {
      Complete(task, data, false);
    } catch (const std::exception& E) {
      DoLog("Request failure callback exception: " + std::string(E.what()), TLevel::ERROR);
    }
  }
}

size_t TCustomHandler::PendingRequestCount() const {
  auto guard = Lock(*this);
  return FRequests.size();
}

void TCustomHandler::AddQueueTask(TProc Proc, uint64_t Delay) {
  auto guard = Lock(FQueueLock);
  // Due time is now plus Delay milliseconds on the stopwatch.
  FQueue.push_back(TQueueTask{StopwatchMilliseconds() + Delay, std::move(Proc)});
}

// Walks from the back so erasing an entry never shifts one not yet visited; a task added during
// the walk waits for the next run. A task runs only once the stopwatch is past its due time: one
// due at 1000 runs at 1001 or later.
void TCustomHandler::DoQueue() {
  auto guard = Lock(FQueueLock);
  for (size_t i = FQueue.size(); i-- > 0;) {
    if (i >= FQueue.size()) continue;  // a task emptied the queue
    if (FQueue[i].ExecuteTime >= StopwatchMilliseconds()) continue;
    TProc proc = std::move(FQueue[i].Proc);
    FQueue.erase(FQueue.begin() + static_cast<std::ptrdiff_t>(i));
    try {
      if (proc) proc();
    } catch (const std::exception& E) {
      DoLog("Execute queue proc exception: " + std::string(E.what()), TLevel::ERROR);
    }
  }
}

void TCustomHandler::ClearQueue() {
  auto guard = Lock(FQueueLock);
  FQueue.clear();
  // The new generation tells work that captured QueueGeneration earlier that the queue was cleared
  // since.
  ++FQueueGeneration;
}

uint64_t TCustomHandler::QueueGeneration() const {
  auto guard = Lock(FQueueLock);
  return FQueueGeneration;
}

// Check and run share the queue lock, so no ClearQueue can fall between them; false means Proc was
// not run.
bool TCustomHandler::RunInQueueGeneration(uint64_t Generation, const TProc& Proc) {
  auto guard = Lock(FQueueLock);
  if (Generation != FQueueGeneration) return false;
  if (Proc) Proc();
  return true;
}

size_t TCustomHandler::QueueCount() const {
  auto guard = Lock(FQueueLock);
  return FQueue.size();
}

void TCustomHandler::ClientReceive(TConnection&, const TBytes& Bytes) {
  // From here until the frames are handled the node is busy, not the peer: the stall check
  // looks away, and the wait for the next bytes counts from the end.
  FProgressTime.store(StopwatchMilliseconds());
  // The budget is charged before the bytes go in; a refusal throws with the buffer untouched.
  TSharedByteBudget* budget = FFrameBudget;
  TSharedByteBudget::TAccount* account = FFrameAccount.get();
  // The buffer's memory counts while it holds any byte.
  if (budget && account && !budget->Charge(*account, FData.CapacityAfter(Bytes.size())))
    throw ERangeError("Unfinished frames of all peers hold " + std::to_string(budget->Held()) +
                      " bytes, the most allowed is " + std::to_string(budget->Limit()) +
                      "; this connection would hold " + std::to_string(FData.CapacityAfter(Bytes.size())) +
                      " bytes, the most of all");
  FHandling.store(true);
  // Runs on every exit, a throw from ReadRequest or DoReceived included: the charge falls to zero
  // when no byte is held, and FHolding is set only while a partial frame remains, so the stall
  // check watches just that case.
  auto settle = Defer([this, budget, account] {
    FData.Compact();
    const size_t held = FData.Size();
    if (budget && account) budget->Charge(*account, held > 0 ? FData.Capacity() : 0);
    FProgressTime.store(StopwatchMilliseconds());
    FHolding.store(held > 0);
    FHandling.store(false);
  });
  // Every whole frame in the buffer is handled in arrival order before the step ends.
  FData.Append(Bytes);
  TRequest request;
  while (FData.ReadRequest(request, FrameLimit())) DoReceived(request);
}

}  // namespace veltra
