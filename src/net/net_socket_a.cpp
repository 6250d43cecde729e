#include "net/net_socket_a.h"

#include <cxxabi.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "common/app_logs.h"

namespace veltra {

namespace {

std::atomic<uint64_t> GConnectionNumber{0};
thread_local bool GSocketThread = false;

// The io_context of a socket's executor.
asio::io_context& ContextOf(TSocket& Socket) {
  return static_cast<asio::io_context&>(asio::query(Socket.get_executor(), asio::execution::context));
}

}  // namespace

uint64_t NextConnectionNumber() { return GConnectionNumber.fetch_add(1) + 1; }

bool IsSocketThread() { return GSocketThread; }

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

std::string ExceptionClassName(const std::exception& E) {
  const char* mangled = typeid(E).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // The node's own classes without their namespace.
  const std::string prefix = "veltra::";
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  return name;
}

// True when Error says that the other side closed or reset the connection: the way a peer
// or client ends it, no error of this node.
bool ClosedByPeer(const std::error_code& Error) {
  return Error == asio::error::connection_reset || Error == asio::error::broken_pipe ||
         Error == asio::error::connection_aborted;
}

// ---- TEvent ------------------------------------------------------------------------------

void TEvent::Set() {
  {
    std::lock_guard guard(FMutex);
    FSignalled = true;
  }
  FCond.notify_all();
}

void TEvent::Reset() {
  std::lock_guard guard(FMutex);
  FSignalled = false;
}

bool TEvent::IsSet() {
  std::lock_guard guard(FMutex);
  return FSignalled;
}

void TEvent::WaitFor() {
  std::unique_lock lock(FMutex);
  FCond.wait(lock, [this] { return FSignalled; });
}

bool TEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock lock(FMutex);
  return FCond.wait_for(lock, std::chrono::milliseconds(Timeout), [this] { return FSignalled; });
}

// ---- TSocketThreads ------------------------------------------------------------------------

TSocketThreads::TSocketThreads(size_t ThreadCount) : FThreadCount(ThreadCount == 0 ? 1 : ThreadCount) {}

TSocketThreads::~TSocketThreads() { Stop(); }

void TSocketThreads::Start() {
  std::lock_guard guard(FLock);
  if (!FThreads.empty()) return;
  FContext.restart();
  FWork =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(FContext.get_executor());
  for (size_t i = 0; i < FThreadCount; ++i) {
    FThreads.emplace_back([this] {
      GSocketThread = true;
      FContext.run();
    });
  }
}

void TSocketThreads::Stop() {
  std::lock_guard guard(FLock);
  if (FThreads.empty()) return;
  FWork.reset();
  FContext.stop();
  for (auto& thread : FThreads) thread.join();
  FThreads.clear();
}

// ---- TAbstractSocket -----------------------------------------------------------------------

TAbstractSocket::TAbstractSocket(asio::io_context& Context) : FContext(Context) {}

TAbstractSocket::~TAbstractSocket() { DoLog("destroy", TLevel::DEBUG); }

std::string TAbstractSocket::Name() const {
  std::lock_guard guard(FFieldLock);
  return FName;
}

void TAbstractSocket::SetName(const std::string& Value) {
  std::lock_guard guard(FFieldLock);
  FName = Value;
}

TLogEvent TAbstractSocket::OnLog() const { return GetEvent(FOnLog); }

void TAbstractSocket::SetOnLog(TLogEvent Value) {
  const bool has = static_cast<bool>(Value);
  SetEvent(FOnLog, std::move(Value));
  FHasOnLog.store(has, std::memory_order_release);
}

std::string TAbstractSocket::GetDisplayName() const { return Name(); }

void TAbstractSocket::DoLog(const std::string& S, TLevel Level) const {
  if (!FHasOnLog.load(std::memory_order_acquire)) return;
  TLogEvent log = OnLog();
  if (!log) return;
  try {
    log(GetDisplayName() + " " + S, Level);
  } catch (...) {
    // A log sink that fails must not break the socket's loop.
  }
}

void TAbstractSocket::LogException(const std::exception& E) const {
  DoLog(ExceptionClassName(E) + ": " + E.what(), TLevel::ERROR);
}

void TAbstractSocket::CompleteSignal() {
  DoLog("CompleteSignal", TLevel::DEBUG);
  FCompleted.Set();
}

void TAbstractSocket::CompleteReset() {
  DoLog("CompleteReset", TLevel::DEBUG);
  std::lock_guard guard(FCompleteLock);
  FCompleted.Reset();
}

void TAbstractSocket::CompleteWait() {
  DoLog("CompleteWait... enter", TLevel::DEBUG);
  {
    std::lock_guard guard(FCompleteLock);
    if (FAsyncThread.load() != std::this_thread::get_id()) FCompleted.WaitFor();
  }
  DoLog("CompleteWait... leave", TLevel::DEBUG);
}

TDefer TAbstractSocket::EnterStep() {
  const std::thread::id self = std::this_thread::get_id();
  FAsyncThread.store(self);
  return Defer([this, self] {
    std::thread::id expected = self;
    FAsyncThread.compare_exchange_strong(expected, std::thread::id());
  });
}

// ---- TConnection -----------------------------------------------------------------------------

TConnection::TConnection(asio::io_context& Context, TSocket Socket)
    : TAbstractSocket(Context), FSocket(std::move(Socket)) {
  FConnected = FSocket.is_open();
}

TConnection::TConnection(asio::io_context& Context)
    : TAbstractSocket(Context), FSocket(Context) {}

TConnection::~TConnection() {
  // No step of this object runs (a running step holds a reference); pending operations
  // complete without an owner.
  std::error_code ignored;
  {
    std::lock_guard guard(FSocketLock);
    if (FSocket.is_open()) {
      FSocket.shutdown(asio::socket_base::shutdown_both, ignored);
      FSocket.close(ignored);
    }
  }
}

bool TConnection::Connected() const { return FConnected.load(); }

void TConnection::Close() {
  bool closed = false;
  {
    auto guard = Lock(*this);
    std::lock_guard socketGuard(FSocketLock);
    if (FConnected.exchange(false)) {
      std::error_code ignored;
      FSocket.shutdown(asio::socket_base::shutdown_both, ignored);
      FSocket.close(ignored);
      FSendQueue.clear();
      FSendQueueBytes = 0;
      if (FOnQueueCharge) FOnQueueCharge(0);
      FWriteOffset = 0;
      FWriting = false;
      FFinishSending = false;
      ++FWriteGeneration;
      closed = true;
    } else if (FSocket.is_open()) {
      // Opened by a connect that has not completed: closing cancels it.
      std::error_code ignored;
      FSocket.close(ignored);
    }
  }
  if (closed) DoLog("closed", FClosedLogLevel);
}

void TConnection::Abort() {
  {
    std::lock_guard socketGuard(FSocketLock);
    if (!FConnected.load() || !FSocket.is_open()) return;
    std::error_code ignored;
    FSocket.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  Close();
}

size_t TConnection::SendNow(std::span<const uint8_t> B) {
  std::error_code ec;
  if (!FSocket.non_blocking()) {
    FSocket.non_blocking(true, ec);
    if (ec) return 0;
  }
  const size_t written = FSocket.write_some(asio::buffer(B.data(), B.size()), ec);
  // A full send buffer (or any failure) leaves the rest to the asynchronous write, which
  // reports a failure the usual way.
  if (ec) return 0;
  FWrittenBytes += written;
  return written;
}

bool TConnection::Send(const TBytes& B) { return Queue(B, nullptr); }

bool TConnection::Send(TBytes&& B) { return Queue(B, &B); }

bool TConnection::Queue(const TBytes& B, TBytes* Owned) {
  if (LogWanted(TLevel::TRACE)) DoLog("send " + std::to_string(B.size()) + " bytes", TLevel::TRACE);
  std::string failure;
  bool overflow = false;
  {
    std::lock_guard guard(FSocketLock);
    if (!FConnected.load() || !FSocket.is_open() || FFinishSending) {
      failure = "Unable to send data when connection is closed";
    } else if (FSendQueueBytes + B.size() > MaxSendQueueBytes) {
      failure =
          "Send queue full (" + std::to_string(FSendQueueBytes) + " bytes waiting), closing the connection";
      overflow = true;
    } else if (!B.empty()) {
      // Nothing waits before these bytes: they go out now as far as the socket takes them,
      // and only the rest waits for the asynchronous write.
      const size_t written = !FWriting && FSendQueue.empty() ? SendNow(B) : 0;
      // Taken over, the whole array waits (what was written is skipped at the front); it is
      // counted whole, as it is held whole.
      const size_t held = Owned && written > 0 ? B.size() : B.size() - written;
      if (written < B.size() && FOnQueueCharge && !FOnQueueCharge(FSendQueueBytes + held)) {
        failure = "Send queues of all peers full (" + std::to_string(FSendQueueBytes) +
                  " bytes waiting here, the most), closing the connection";
        overflow = true;
      } else if (written < B.size()) {
        if (Owned) {
          // SendNow wrote only when the queue was empty: the array is then its front.
          FSendQueue.push_back(std::make_shared<const TBytes>(std::move(*Owned)));
          if (written > 0) FWriteOffset = written;
        } else {
          FSendQueue.push_back(written == 0 ? std::make_shared<const TBytes>(B)
                                            : std::make_shared<const TBytes>(B.begin() + written, B.end()));
        }
        FSendQueueBytes += held;
        if (!FWriting) StartWrite();
      }
    }
  }
  if (failure.empty()) return true;
  if (!overflow && (FClosedByPeer.load() || FDisconnected.load()))
    DoLog("ESocketError: " + failure, TLevel::DEBUG);  // the peer has gone, or the node ended it
  else
    LogException(ESocketError(failure));
  if (overflow) Close();
  return false;
}

size_t TConnection::QueuedBytes() const {
  std::lock_guard guard(FSocketLock);
  return FSendQueueBytes;
}

void TConnection::SetOnQueueCharge(TQueueChargeEvent Value) {
  std::lock_guard guard(FSocketLock);
  FOnQueueCharge = std::move(Value);
}

void TConnection::CloseSoon(const std::string& Reason) {
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  asio::post(FContext, [weak, Reason] {
    if (auto self = std::static_pointer_cast<TConnection>(weak.lock())) {
      self->DoLog(Reason, TLevel::INFO);
      self->Close();
    }
  });
}

TConnection::TSendProgress TConnection::SendProgress() const {
  std::lock_guard guard(FSocketLock);
  if (!FConnected.load() || !FSocket.is_open()) return {FWrittenBytes, 0};
  // The system's count of bytes written but not yet acknowledged by the peer (a FIN that
  // waits for its acknowledgement counts as one).
  int inSystem = 0;
  if (::ioctl(const_cast<TSocket&>(FSocket).native_handle(), SIOCOUTQ, &inSystem) != 0 || inSystem < 0)
    inSystem = 0;
  const uint64_t unacknowledged = std::min<uint64_t>(static_cast<uint64_t>(inSystem), FWrittenBytes);
  return {FWrittenBytes - unacknowledged, FSendQueueBytes - FWriteOffset + static_cast<size_t>(inSystem)};
}

bool TConnection::Receiving() const { return FReceiving.load(); }

size_t TConnection::UnreadBytes() const {
  std::lock_guard guard(FSocketLock);
  if (!FConnected.load() || !FSocket.is_open()) return 0;
  int unread = 0;
  if (::ioctl(const_cast<TSocket&>(FSocket).native_handle(), FIONREAD, &unread) != 0 || unread < 0) return 0;
  return static_cast<size_t>(unread);
}

void TConnection::FinishSending() {
  std::lock_guard guard(FSocketLock);
  if (!FConnected.load() || !FSocket.is_open()) return;
  FFinishSending = true;
  if (!FWriting && FSendQueue.empty()) {
    std::error_code ignored;
    FSocket.shutdown(asio::socket_base::shutdown_send, ignored);
  }
}

void TConnection::StartWrite() {
  FWriting = true;
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  std::shared_ptr<const TBytes> front = FSendQueue.front();
  const uint64_t generation = FWriteGeneration;
  FSocket.async_write_some(asio::buffer(*front) + FWriteOffset,
                           [weak, front, generation](const std::error_code& Error, size_t Count) {
                             if (auto self = std::static_pointer_cast<TConnection>(weak.lock())) {
                               self->WriteStep(Error, Count, generation);
                             }
                           });
}

void TConnection::WriteStep(const std::error_code& Error, size_t Count, uint64_t Generation) {
  bool failed = false;
  {
    std::lock_guard guard(FSocketLock);
    if (Generation != FWriteGeneration) return;  // a write of a socket closed since
    FWriting = false;
    if (Error) {
      failed = FConnected.load();
      // The peer closed or reset the connection: the sends that find it closed from now on
      // are no error of this node (the receive loop may learn of the end only later).
      if (failed && ClosedByPeer(Error)) FClosedByPeer.store(true);
    } else if (!FSendQueue.empty()) {
      FWrittenBytes += Count;
      FWriteOffset += Count;
      if (FWriteOffset >= FSendQueue.front()->size()) {
        FSendQueueBytes -= FSendQueue.front()->size();
        FSendQueue.erase(FSendQueue.begin());
        FWriteOffset = 0;
        if (FOnQueueCharge) FOnQueueCharge(FSendQueueBytes);
      }
      if (!FSendQueue.empty() && FSocket.is_open()) {
        StartWrite();
      } else if (FSendQueue.empty() && FFinishSending && FSocket.is_open()) {
        std::error_code ignored;
        FSocket.shutdown(asio::socket_base::shutdown_send, ignored);
      }
    }
  }
  if (failed) {
    // The receive loop notices the closed socket and completes the connection.
    if (ClosedByPeer(Error))
      DoLog("send failed, closed by the peer: " + Error.message(), TLevel::DEBUG);
    else
      LogException(ESocketError(Error.message()));
    Close();
  }
}

void TConnection::BeginReceive() {
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  Require(!weak.expired(), "socket object not owned by a shared pointer");
  std::lock_guard guard(FSocketLock);
  if (!FSocket.is_open()) throw ESocketError("Invalid socket handle");
  // Only a wait: the bytes stay in the system until the step that hands them over runs (an
  // asynchronous read would take them at once and park them until a socket thread is free,
  // where UnreadBytes no longer sees them). Arming it costs a change of the socket's
  // registration (epoll_ctl), which a step that found bytes spares (ReadAgainSoon).
  FSocket.async_wait(TSocket::wait_read, [weak](const std::error_code& Error) {
    if (auto self = std::static_pointer_cast<TConnection>(weak.lock())) self->ReceiveStep(Error);
  });
}

size_t TConnection::ReadNow(uint8_t* Buffer, std::error_code& Error) {
  std::lock_guard guard(FSocketLock);
  if (!FSocket.is_open()) {
    Error = asio::error::operation_aborted;
    return 0;
  }
  if (!FSocket.non_blocking()) {
    FSocket.non_blocking(true, Error);
    if (Error) return 0;
  }
  return FSocket.read_some(asio::buffer(Buffer, ReceiveChunkSize), Error);
}

namespace {

// Where a thread reads a chunk before it copies out what came: a connection holds no read
// buffer of its own, so an accept zeroes and maps no chunk (a burst of accepts once spent
// about a millisecond each on that, while the connections after them waited).
uint8_t* ThreadReadBuffer() {
  thread_local const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(ReceiveChunkSize);
  return buffer.get();
}

}  // namespace

void TConnection::ReceiveStep(const std::error_code& WaitError, bool Again) {
  auto step = EnterStep();
  FReceiving.store(true);
  auto received = Defer([this] { FReceiving.store(false); });
  try {
    std::error_code error = WaitError;
    uint8_t* const buffer = ThreadReadBuffer();
    const size_t count = error ? 0 : ReadNow(buffer, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      // Nothing came since the last step (or woken without bytes): wait.
      if (Again) FReadAgainSkips = ReadAgainPause;
      BeginReceive();
      return;
    }
    if (error && error != asio::error::eof && error != asio::error::operation_aborted && !ClosedByPeer(error)) {
      throw ESocketError(error.message());
    }
    if (error || count < 1) {
      // An end that our own Close caused (its shutdown ends a pending read) is not the
      // peer's: Close clears FConnected before it shuts the socket down.
      if (error != asio::error::operation_aborted && FConnected.load()) FClosedByPeer.store(true);
      DoLog("received " + std::to_string(count) + " bytes (closed" +
                (ClosedByPeer(error) ? ": " + error.message() : std::string()) + ")",
            TLevel::DEBUG);
    } else {
      if (LogWanted(TLevel::TRACE)) DoLog("received " + std::to_string(count) + " bytes", TLevel::TRACE);
      const TBytes bytes(buffer, buffer + count);
      DoReceive(bytes);
      bool open;
      {
        std::lock_guard guard(FSocketLock);
        open = FSocket.is_open();
      }
      if (open) {
        if (FReadAgainSkips == 0) {
          ReadAgainSoon();
        } else {
          --FReadAgainSkips;
          BeginReceive();
        }
        return;
      }
    }
  } catch (const std::exception& E) {
    LogException(E);
  }
  DoComplete();
}

void TConnection::ReadAgainSoon() {
  // Posted behind the work already waiting for the pool's threads, so that the other side has
  // had that long to send its next bytes; the bytes stay in the system until then.
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  asio::post(FContext, [weak] {
    if (auto self = std::static_pointer_cast<TConnection>(weak.lock())) self->ReceiveStep({}, true);
  });
}

void TConnection::DoComplete() {
  DoLog("DoComplete", TLevel::DEBUG);
  Close();
  CompleteSignal();
  DoDisconnect();
}

void TConnection::DoDisconnect() {
  DoLog("DoDisconnect", TLevel::DEBUG);
  if (TConnectionDisconnectEvent event = OnDisconnect()) event(*this);
}

void TConnection::DoReceive(const TBytes& Bytes) {
  if (TReceiveEvent event = OnReceive()) event(*this, Bytes);
}

void TConnection::Disconnect() {
  DoLog("Disconnect... enter", TLevel::DEBUG);
  auto leave = Defer([this] { DoLog("Disconnect... leave", TLevel::DEBUG); });
  FDisconnected.store(true);
  Close();
  CompleteWait();
}

bool TConnection::SetKeepAlive() {
  int handle;
  {
    std::lock_guard guard(FSocketLock);
    if (!FSocket.is_open()) throw ESocketError("Invalid socket handle");
    handle = FSocket.native_handle();
  }
  const int on = 1;
  const int idle = KeepAliveIdleSeconds;
  const int interval = KeepAliveIntervalSeconds;
  const int count = KeepAliveProbeCount;
  const bool result = setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0 &&
                      setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 &&
                      setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 &&
                      setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) == 0;
  DoLog(std::string("set KeepAlive: ") + (result ? "True" : "False"), TLevel::DEBUG);
  return result;
}

// ---- TClientConnection -----------------------------------------------------------------------

TClientConnection::TClientConnection(asio::io_context& Context)
    : TConnection(Context), FResolver(Context), FReconnect(Context) {
  SetName("Client_" + std::to_string(NextConnectionNumber()));
  // A Disconnect before any Connect returns at once.
  CompleteSignal();
}

TClientConnection::~TClientConnection() {
  {
    std::lock_guard guard(FStateLock);
    FDisconnect = true;
    ++FReconnectGeneration;
  }
  std::lock_guard guard(FSocketLock);
  FResolver.cancel();
  FReconnect.cancel();
}

std::string TClientConnection::Address() const {
  std::lock_guard guard(FAddressLock);
  return FAddress;
}

void TClientConnection::SetAddress(const std::string& Value) {
  std::lock_guard guard(FAddressLock);
  FAddress = Value;
}

std::string TClientConnection::GetDisplayName() const { return Name() + "/" + Address(); }

void TClientConnection::Connect() {
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  Require(!weak.expired(), "socket object not owned by a shared pointer");
  {
    std::lock_guard guard(FStateLock);
    if (FDisconnect || FLoopActive) return;
    FLoopActive = true;
  }
  CompleteReset();
  // While the address stays unreachable the attempts go on quietly.
  DoLog("connecting...", FUnreachable.load() ? TLevel::DEBUG : TLevel::INFO);
  const std::string address = Address();
  std::lock_guard guard(FSocketLock);
  FResolver.async_resolve(
      address, std::to_string(FPort.load()),
      [weak](const std::error_code& Error, const asio::ip::tcp::resolver::results_type& Results) {
        auto self = std::static_pointer_cast<TClientConnection>(weak.lock());
        if (!self) return;
        if (Error) {
          self->ConnectStep(Error);
          return;
        }
        self->ConnectNext(Results, 0, asio::error::host_not_found);
      });
}

void TClientConnection::ConnectNext(const asio::ip::tcp::resolver::results_type& Results, size_t Index,
                                    std::error_code LastError) {
  if (Index >= Results.size()) {
    ConnectStep(LastError);
    return;
  }
  auto entry = Results.begin();
  std::advance(entry, static_cast<std::ptrdiff_t>(Index));
  const asio::ip::tcp::endpoint endpoint = entry->endpoint();
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  std::error_code error;
  {
    // Every touch of the socket happens under its lock, so a Close from another thread
    // either comes first (and the attempt is not made) or cancels the attempt.
    std::lock_guard guard(FSocketLock);
    bool disconnect;
    {
      std::lock_guard stateGuard(FStateLock);
      disconnect = FDisconnect;
    }
    if (disconnect) {
      error = asio::error::operation_aborted;
    } else {
      std::error_code ignored;
      FSocket.close(ignored);
      FSocket.open(endpoint.protocol(), error);
      if (!error) {
        FSocket.async_connect(endpoint, [weak, Results, Index](const std::error_code& ConnectError) {
          auto self = std::static_pointer_cast<TClientConnection>(weak.lock());
          if (!self) return;
          if (!ConnectError || ConnectError == asio::error::operation_aborted) {
            self->ConnectStep(ConnectError);
          } else {
            self->ConnectNext(Results, Index + 1, ConnectError);  // the next address of the host
          }
        });
        return;
      }
    }
  }
  if (error == asio::error::operation_aborted) {
    ConnectStep(error);
  } else {
    ConnectNext(Results, Index + 1, error);
  }
}

void TClientConnection::ConnectStep(const std::error_code& Error) {
  auto step = EnterStep();
  bool attemptFailed = false;
  try {
    if (Error) {
      attemptFailed = true;
      throw ESocketError(Error.message());
    }
    {
      std::lock_guard guard(FSocketLock);
      if (!FSocket.is_open()) throw ESocketError("Unhandled connection error");
      FConnected = true;
      FClosedByPeer.store(false);
      FDisconnected.store(false);
    }
    FUnreachable.store(false);
    DoLog("connected", TLevel::INFO);
    bool disconnect;
    {
      std::lock_guard guard(FStateLock);
      disconnect = FDisconnect;
    }
    if (!disconnect) {
      SetKeepAlive();
      DoConnected();
      BeginReceive();
      return;
    }
  } catch (const std::exception& E) {
    bool disconnect;
    {
      std::lock_guard guard(FStateLock);
      disconnect = FDisconnect;
    }
    // An attempt cut short by a Disconnect (the node stops) is no error. An address that
    // cannot be reached is reported once per outage; the attempts that follow at the
    // reconnect interval log at DEBUG until one connects.
    if (disconnect || (attemptFailed && FUnreachable.exchange(true)))
      DoLog(ExceptionClassName(E) + ": " + E.what(), TLevel::DEBUG);
    else
      LogException(E);
  }
  DoComplete();
}

void TClientConnection::DoComplete() {
  TConnection::DoComplete();
  std::lock_guard guard(FStateLock);
  FDisconnect = false;
  FLoopActive = false;
}

void TClientConnection::DoDisconnect() {
  TConnection::DoDisconnect();
  Reconnect();
}

void TClientConnection::DoConnected() {
  if (TClientEvent event = OnConnected()) event(*this);
}

void TClientConnection::Reconnect() {
  uint64_t generation;
  {
    std::lock_guard guard(FStateLock);
    if (FDisconnect) return;
    generation = ++FReconnectGeneration;
  }
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  std::lock_guard guard(FSocketLock);
  FReconnect.expires_after(std::chrono::milliseconds(FReconnectInterval.load()));
  FReconnect.async_wait([weak, generation](const std::error_code& Error) {
    if (auto self = std::static_pointer_cast<TClientConnection>(weak.lock()))
      self->ReconnectStep(Error, generation);
  });
}

void TClientConnection::ReconnectStep(const std::error_code& Error, uint64_t Generation) {
  if (Error) return;
  {
    std::lock_guard guard(FStateLock);
    if (FDisconnect || Generation != FReconnectGeneration) return;
  }
  try {
    Connect();
  } catch (const std::exception& E) {
    LogException(E);
  }
}

void TClientConnection::Disconnect() {
  {
    std::lock_guard guard(FStateLock);
    FDisconnect = true;
    ++FReconnectGeneration;  // a scheduled reconnect does not run
  }
  {
    std::lock_guard guard(FSocketLock);
    FResolver.cancel();
    FReconnect.cancel();
  }
  TConnection::Disconnect();
  std::lock_guard guard(FStateLock);
  // With no loop running nobody else clears the flag; a loop still running clears it at its end.
  if (!FLoopActive) FDisconnect = false;
}

// ---- TServerConnection -----------------------------------------------------------------------

std::shared_ptr<TServerConnection> TServerConnection::Accept(TSocket Socket) {
  asio::io_context& context = ContextOf(Socket);
  return std::make_shared<TServerConnection>(context, std::move(Socket));
}

TServerConnection::TServerConnection(asio::io_context& Context, TSocket Socket)
    : TConnection(Context, std::move(Socket)) {
  SetName("ServerConnection_" + std::to_string(NextConnectionNumber()));
  // Accepted connections come and go by the thousand; their owner logs the end of one that
  // matters.
  FClosedLogLevel = TLevel::DEBUG;
  // An accepted connection that never starts receiving has no loop to wait for.
  CompleteSignal();
}

void TServerConnection::BeginReceive() {
  if (FStarted) {
    TConnection::BeginReceive();
    return;
  }
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  Require(!weak.expired(), "socket object not owned by a shared pointer");
  // A connection closed meanwhile (its peer reset it while the node greeted it) ends through
  // that step like any other: its owner hears of it from OnDisconnect.
  FStarted = true;
  DoLog("accepted from " + RemoteAddress(), TLevel::DEBUG);
  CompleteReset();
  // The thread that accepts only hands the connection over: its system calls are made by the
  // connection's own thread, so that a burst of connections is taken in quickly.
  asio::post(FContext, [weak] {
    auto self = std::static_pointer_cast<TServerConnection>(weak.lock());
    if (!self) return;
    try {
      self->SetKeepAlive();
    } catch (const ESocketError&) {
      // Closed: the step below ends the loop.
    }
    self->ReceiveStep({});
  });
}

// ---- TSocketServer ---------------------------------------------------------------------------

TSocketServer::TSocketServer(asio::io_context& Context)
    : TAbstractSocket(Context), FAcceptor(Context), FRetry(Context) {
  SetName("Server");
  CompleteSignal();
}

TSocketServer::~TSocketServer() {
  std::lock_guard guard(FSocketLock);
  std::error_code ignored;
  if (FAcceptor.is_open()) FAcceptor.close(ignored);
  FRetry.cancel();
}

std::string TSocketServer::BindAddress() const {
  std::lock_guard guard(FSocketLock);
  return FBindAddress;
}

void TSocketServer::SetBindAddress(const std::string& Value) {
  std::lock_guard guard(FSocketLock);
  FBindAddress = Value;
}

bool TSocketServer::Listening() const {
  std::lock_guard guard(FSocketLock);
  return FAcceptor.is_open();
}

void TSocketServer::Start() {
  Require(!weak_from_this().expired(), "socket object not owned by a shared pointer");
  {
    std::lock_guard guard(FSocketLock);
    if (FAcceptor.is_open()) return;
    std::error_code error;
    asio::ip::address address = asio::ip::address_v4::any();
    if (!FBindAddress.empty()) address = asio::ip::make_address(FBindAddress, error);
    const asio::ip::tcp::endpoint endpoint(address, FPort.load());
    if (!error) FAcceptor.open(endpoint.protocol(), error);
    if (!error) FAcceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) FAcceptor.bind(endpoint, error);
    if (!error) FAcceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      std::error_code ignored;
      FAcceptor.close(ignored);
      throw ESocketError("Unable to listen on port " + std::to_string(FPort.load()) + ": " + error.message());
    }
    FPort = FAcceptor.local_endpoint().port();
  }
  DoLog("started at port: " + std::to_string(FPort.load()), TLevel::INFO);
  CompleteReset();
  FAcceptFailures = 0;
  if (!BeginAccept()) throw ESocketError("Invalid socket handle");
}

bool TSocketServer::BeginAccept() {
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  std::lock_guard guard(FSocketLock);
  if (!FAcceptor.is_open()) return false;
  auto step = [weak](const std::error_code& Error, TSocket Socket) {
    if (auto self = std::static_pointer_cast<TSocketServer>(weak.lock()))
      self->AcceptStep(Error, std::move(Socket));
  };
  if (TAcceptContextEvent context = GetEvent(FAcceptContext))
    FAcceptor.async_accept(asio::any_io_executor(context().get_executor()), std::move(step));
  else
    FAcceptor.async_accept(std::move(step));
  return true;
}

bool TSocketServer::RetryAccept() {
  std::weak_ptr<TAbstractSocket> weak = weak_from_this();
  std::lock_guard guard(FSocketLock);
  if (!FAcceptor.is_open()) return false;
  FRetry.expires_after(std::chrono::milliseconds(AcceptRetryDelay));
  FRetry.async_wait([weak](const std::error_code&) {
    // Cancelled by Stop or due: either way the step looks at the listener.
    if (auto self = std::static_pointer_cast<TSocketServer>(weak.lock())) self->RetryStep();
  });
  return true;
}

void TSocketServer::RetryStep() {
  auto step = EnterStep();
  try {
    if (BeginAccept()) return;
  } catch (const std::exception& E) {
    LogException(E);
  }
  DoComplete();
}

void TSocketServer::AcceptStep(const std::error_code& Error, TSocket Socket) {
  auto step = EnterStep();
  try {
    if (Error) {
      // A listener closed by Stop ends the loop; that is no failure.
      if (Error == asio::error::operation_aborted || !Listening()) {
        DoComplete();
        return;
      }
      // Out of descriptors (EMFILE, ENFILE), of buffers (ENOBUFS, ENOMEM), a connection
      // reset in the backlog ...: the server goes on after a pause.
      if (FAcceptFailures++ == 0)
        DoLog("accept failed: " + Error.message() + "; accepting again every " +
                  std::to_string(AcceptRetryDelay) + " ms",
              TLevel::ERROR);
      if (RetryAccept()) return;
      DoComplete();
      return;
    }
    if (Socket.is_open()) {
      if (FAcceptFailures > 0) {
        DoLog("accepting again after " + std::to_string(FAcceptFailures) + " failed accepts", TLevel::INFO);
        FAcceptFailures = 0;
      }
      DoAccept(std::move(Socket));
      if (BeginAccept()) return;
    }
  } catch (const std::exception& E) {
    LogException(E);
  }
  DoComplete();
}

void TSocketServer::DoComplete() {
  DoLog("DoComplete", TLevel::DEBUG);
  CloseListener();
  CompleteSignal();
  DoStop();
}

void TSocketServer::CloseListener() {
  auto guard = Lock(*this);
  std::lock_guard socketGuard(FSocketLock);
  if (FAcceptor.is_open()) {
    DoLog("stopping...", TLevel::DEBUG);
    std::error_code ignored;
    FAcceptor.close(ignored);
    FRetry.cancel();
  }
}

void TSocketServer::Stop() {
  if (!Listening()) return;
  CloseListener();
  CompleteWait();
  DoLog("stopped", TLevel::INFO);
}

void TSocketServer::DoStart() {
  if (TServerEvent event = OnStart()) event(*this);
}

void TSocketServer::DoStop() {
  DoLog("DoStop", TLevel::DEBUG);
  if (TServerEvent event = OnStop()) event(*this);
}

void TSocketServer::DoAccept(TSocket Socket) {
  DoLog("accept client", TLevel::DEBUG);
  if (TAcceptEvent event = OnAccept()) event(std::move(Socket));
}

}  // namespace veltra
