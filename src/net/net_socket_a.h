#pragma once

// The asynchronous socket layer: an outgoing connection that reconnects by itself
// (TClientConnection), an accepted connection (TServerConnection), a listening server
// (TSocketServer), their two bases (TAbstractSocket, TConnection), and the pool of threads
// that runs their completions (TSocketThreads).
//
// Ownership and threads
// - Every socket object is owned through std::shared_ptr (create it with std::make_shared or
//   TServerConnection::Accept). Pending asynchronous operations hold only a weak reference;
//   a completion step that runs holds a strong one, so an object is never destroyed while
//   one of its own steps runs (when its last owner lets go meanwhile, it is destroyed on
//   that step's thread as the step ends).
// - Completion steps (connect, accept, receive) and every event they fire (OnReceive,
//   OnDisconnect, OnConnected, OnAccept, OnStop) run on the threads of the TSocketThreads
//   whose io_context the object was created on. The steps of one object never overlap:
//   the next receive is posted only after OnReceive has returned. Different objects run in
//   parallel.
// - No lock of this layer is held while an event runs. Events may be replaced from any
//   thread at any time; a step reads the event once, just before it calls it.
// - Events should capture weak references to what they call: Disconnect returns once the
//   step has signalled its completion, while OnDisconnect may still be running.
// - Destroying an object (dropping its last reference) closes its socket without firing
//   events and without waiting; an owner that wants the events and the wait calls
//   BeforeDestruction (Disconnect, or Stop for a server) first. TSafeList does that.
// - The TSocketThreads must outlive every socket object created on its io_context.

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/app_types.h"

namespace veltra {

class TConnection;
class TClientConnection;
class TSocketServer;

using TSocket = asio::ip::tcp::socket;

// A failure of the socket layer.
class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

// ---- event types ---------------------------------------------------------------------
using TLogEvent = std::function<void(const std::string& S, TLevel Level)>;
using TReceiveEvent = std::function<void(TConnection& Client, const TBytes& Bytes)>;
using TConnectionDisconnectEvent = std::function<void(TConnection& Client)>;
using TClientEvent = std::function<void(TClientConnection& Client)>;
using TServerEvent = std::function<void(TSocketServer& Server)>;
// A newly accepted socket, handed over to the event's owner (dropping it closes it).
using TAcceptEvent = std::function<void(TSocket Socket)>;
// The io_context that the next accepted socket is to live on (a thread of its own pool).
using TAcceptContextEvent = std::function<asio::io_context&()>;
// Told the new byte count of a connection's send queue each time it changes, under the
// connection's send lock (so it takes no lock of another connection); false refuses a growth.
using TQueueChargeEvent = std::function<bool(size_t Queued)>;

// ---- constants -------------------------------------------------------------------------
// Milliseconds between the end of a failed or lost outgoing connection and its next attempt.
inline constexpr uint32_t DefaultReconnectInterval = 1000;
// Bytes asked for by one receive.
inline constexpr size_t ReceiveChunkSize = 65536;
// After a read once more (ReadAgainSoon) found nothing, the receives that follow wait at once
// (a client that sends its next request only once it has the answer), and only the one after
// this many reads once more again.
inline constexpr uint32_t ReadAgainPause = 8;
// Bytes that may wait in a connection's send queue (a peer that stops reading while it
// keeps asking). Beyond it the connection is closed with a log line.
inline constexpr size_t MaxSendQueueBytes = 64u * 1024u * 1024u;
// TCP keep-alive: idle seconds before the first probe, seconds between probes, probes.
inline constexpr int KeepAliveIdleSeconds = 3;
inline constexpr int KeepAliveIntervalSeconds = 1;
inline constexpr int KeepAliveProbeCount = 10;
// Threads of a TSocketThreads when none are given.
inline constexpr size_t DefaultSocketThreads = 4;
// Milliseconds a listening server waits after a failed accept (out of descriptors, of
// buffers, ...) before it accepts again. The connection waits in the backlog meanwhile.
inline constexpr uint32_t AcceptRetryDelay = 100;

// One process-wide counter shared by outgoing and accepted connections (also the HTTP
// server's): the first call returns 1; no two calls return the same number.
uint64_t NextConnectionNumber();

// True on a thread of some TSocketThreads pool (completion steps, events). Such a thread
// reads peer answers and so must never block waiting for one.
bool IsSocketThread();

// The class name of an exception as the log shows it ("ESocketError", "ERequireException").
std::string ExceptionClassName(const std::exception& E);

// Raises the soft limit on open descriptors of the process to its hard limit (every
// connection takes one). Returns the soft limit in force afterwards.
uint64_t RaiseDescriptorLimit();

// A manual-reset event: Set, Reset, Wait.
class TEvent {
 public:
  explicit TEvent(bool InitialState = false) : FSignalled(InitialState) {}
  void Set();
  void Reset();
  bool IsSet();
  // Blocks until set; true.
  void WaitFor();
  // Blocks until set or Timeout milliseconds have passed; true when set.
  bool WaitFor(uint32_t Timeout);

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FSignalled;
};

// An io_context run by a fixed pool of threads. Start runs the threads (idle until work
// arrives); Stop ends them and joins them. The destructor stops.
class TSocketThreads {
 public:
  explicit TSocketThreads(size_t ThreadCount = DefaultSocketThreads);
  ~TSocketThreads();
  TSocketThreads(const TSocketThreads&) = delete;
  TSocketThreads& operator=(const TSocketThreads&) = delete;

  asio::io_context& Context() { return FContext; }
  void Start();
  // Close the sockets first: handlers still pending are dropped without running.
  void Stop();

 private:
  asio::io_context FContext;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> FWork;
  std::vector<std::thread> FThreads;
  size_t FThreadCount;
  std::mutex FLock;
};

class TAbstractSocket : public TLockable, public std::enable_shared_from_this<TAbstractSocket> {
 public:
  virtual ~TAbstractSocket();
  TAbstractSocket(const TAbstractSocket&) = delete;
  TAbstractSocket& operator=(const TAbstractSocket&) = delete;

  std::string Name() const;
  void SetName(const std::string& Value);
  TLogEvent OnLog() const;
  void SetOnLog(TLogEvent Value);

  virtual std::string GetDisplayName() const;
  // What an owner calls before it lets the object go: Disconnect, or Stop for a server.
  virtual void BeforeDestruction() = 0;

  // When OnLog is set: calls it with the display name, one space and S.
  void DoLog(const std::string& S, TLevel Level) const;
  // The exception's class name, ": " and its message, at ERROR.
  void LogException(const std::exception& E) const;

 protected:
  explicit TAbstractSocket(asio::io_context& Context);

  // The completion-event protocol.
  void CompleteSignal();
  void CompleteReset();
  void CompleteWait();
  // Marks the current thread as running a completion step of this object (and unmarks it
  // when the returned guard ends); CompleteWait does not wait on such a thread.
  [[nodiscard]] TDefer EnterStep();

  asio::io_context& FContext;
  // Guards every call into the asio socket objects and the send queue.
  mutable std::mutex FSocketLock;

 private:
  mutable std::mutex FFieldLock;  // FName and the events
  std::string FName;
  TEvent FCompleted;
  std::mutex FCompleteLock;  // held by CompleteWait for its whole wait, and by CompleteReset
  TLogEvent FOnLog;
  std::atomic<bool> FHasOnLog{false};  // FOnLog is set: most lines are built only then
  std::atomic<std::thread::id> FAsyncThread{};

 protected:
  template <typename T>
  T GetEvent(const T& Field) const {
    std::lock_guard guard(FFieldLock);
    return Field;
  }
  template <typename T>
  void SetEvent(T& Field, T Value) {
    std::lock_guard guard(FFieldLock);
    Field = std::move(Value);
  }
};

// A connected stream socket with its receive loop.
class TConnection : public TAbstractSocket {
 public:
  ~TConnection() override;

  TReceiveEvent OnReceive() const { return GetEvent(FOnReceive); }
  void SetOnReceive(TReceiveEvent Value) { SetEvent(FOnReceive, std::move(Value)); }
  TConnectionDisconnectEvent OnDisconnect() const { return GetEvent(FOnDisconnect); }
  void SetOnDisconnect(TConnectionDisconnectEvent Value) { SetEvent(FOnDisconnect, std::move(Value)); }
  // Always the empty text.
  std::string RemoteAddress() const { return {}; }

  bool Connected() const;
  // Closes the socket gracefully when it is connected and logs "closed" (INFO; DEBUG for an
  // accepted connection); else nothing.
  void Close();
  // Closes the connection with a reset (a zero linger), so that the system drops what its
  // send buffer still holds instead of delivering it: for a peer the node cuts off. Logs as
  // Close does; nothing when not connected.
  void Abort();
  // Queues the whole array for sending; never raises. False when it could not be queued
  // (the connection is closed, or its send queue is full, which closes it); the failure is
  // logged.
  bool Send(const TBytes& B);
  // The same, taking the bytes over: what the socket does not take at once waits in the
  // queue without a copy (the caller's array is left empty or unspecified).
  bool Send(TBytes&& B);
  // Bytes in the send queue, as MaxSendQueueBytes counts them.
  size_t QueuedBytes() const;
  // Counts the send queue against a bound shared with other connections: a send that the
  // event refuses is not queued, and the connection is closed as on a full queue.
  void SetOnQueueCharge(TQueueChargeEvent Value);
  // Logs Reason at INFO and closes the connection, on a thread of its pool: for callers that
  // hold locks of other connections.
  void CloseSoon(const std::string& Reason);
  // How far the peer has taken what was sent: Taken counts the bytes it acknowledged since
  // the connection began (it only grows while the peer reads); Outstanding the bytes not
  // acknowledged yet, in the send queue and in the system's send buffer (0 once closed).
  struct TSendProgress {
    uint64_t Taken = 0;
    size_t Outstanding = 0;
  };
  TSendProgress SendProgress() const;
  // Bytes that arrived and wait in the system for the receive loop to take them (0 once
  // closed). The loop takes bytes only on a socket thread that hands them to OnReceive at
  // once, so bytes that wait for a free thread are counted here.
  size_t UnreadBytes() const;
  // True while a receive step takes bytes and hands them to OnReceive.
  bool Receiving() const;
  // Ends the sending side (TCP FIN) once everything queued so far has been written; the
  // receive side stays open until the peer closes or Close is called. Sends after it fail.
  void FinishSending();
  // Posts one asynchronous receive; its completion runs the receive step.
  virtual void BeginReceive();
  // Closes and waits until the receive loop has completed (not on the loop's own thread).
  virtual void Disconnect();
  void BeforeDestruction() override { Disconnect(); }
  // Switches TCP keep-alive on; raises ESocketError "Invalid socket handle" on a closed socket.
  bool SetKeepAlive();

 protected:
  TConnection(asio::io_context& Context, TSocket Socket);
  explicit TConnection(asio::io_context& Context);

  virtual void DoComplete();
  virtual void DoDisconnect();
  virtual void DoReceive(const TBytes& Bytes);

  // Runs when bytes (or the end) arrived, or once more after a step that handed bytes over
  // (Again): reads what the socket holds and hands it over; when nothing is there, waits
  // (BeginReceive).
  void ReceiveStep(const std::error_code& WaitError, bool Again = false);
  // After a step that handed bytes over: a step that reads once more, on a thread of the pool
  // once the work waiting for it has run, before any wait is armed. A busy connection (a next
  // request sent while the last was answered) is read without a wait; the bytes still stay in
  // the system while no thread is free.
  void ReadAgainSoon();
  // FSocketLock not held: reads at most one chunk without waiting into Buffer (of
  // ReceiveChunkSize bytes); the count read.
  size_t ReadNow(uint8_t* Buffer, std::error_code& Error);
  // One async_write_some at a time, each started under FSocketLock: a composed async_write
  // would go on touching the socket from its own completions, unguarded against Close.
  void StartWrite();  // FSocketLock held
  // FSocketLock held, nothing queued: writes what the socket takes without waiting; the
  // count written.
  size_t SendNow(std::span<const uint8_t> B);
  // Send; Owned, when given, is B itself and may be moved into the queue.
  bool Queue(const TBytes& B, TBytes* Owned);
  void WriteStep(const std::error_code& Error, size_t Count, uint64_t Generation);

  TSocket FSocket;
  std::atomic<bool> FConnected{false};
  // The receive loop ended, or a write failed, because the other side closed or reset the
  // connection: a send that finds the connection closed then is no error of this node.
  // Cleared at a connect.
  std::atomic<bool> FClosedByPeer{false};
  // The node disconnected it for good (a stop, a deliberate end): a send that races with that
  // and finds the connection closed is no error either. Cleared at a connect.
  std::atomic<bool> FDisconnected{false};
  // The level of the "closed" line (set once, at construction).
  TLevel FClosedLogLevel = TLevel::INFO;

 private:
  TReceiveEvent FOnReceive;
  TConnectionDisconnectEvent FOnDisconnect;
  std::atomic<bool> FReceiving{false};  // a receive step runs
  uint32_t FReadAgainSkips = 0;  // the receive loop's steps only: steps left that wait at once
  std::vector<std::shared_ptr<const TBytes>> FSendQueue;  // FSocketLock
  size_t FSendQueueBytes = 0;                             // FSocketLock
  size_t FWriteOffset = 0;                                // FSocketLock; bytes of the front sent
  uint64_t FWrittenBytes = 0;                             // FSocketLock; handed to the system in all
  bool FWriting = false;                                  // FSocketLock
  bool FFinishSending = false;                            // FSocketLock; FIN once the queue drains
  uint64_t FWriteGeneration = 0;                          // FSocketLock; advanced by Close
  TQueueChargeEvent FOnQueueCharge;                       // FSocketLock
};

// An outgoing connection that reconnects by itself until Disconnect.
class TClientConnection : public TConnection {
 public:
  explicit TClientConnection(asio::io_context& Context);
  ~TClientConnection() override;

  std::string Address() const;
  void SetAddress(const std::string& Value);
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t Value) { FPort = Value; }
  uint32_t ReconnectInterval() const { return FReconnectInterval; }
  void SetReconnectInterval(uint32_t Value) { FReconnectInterval = Value; }
  TClientEvent OnConnected() const { return GetEvent(FOnConnected); }
  void SetOnConnected(TClientEvent Value) { SetEvent(FOnConnected, std::move(Value)); }

  // Name, "/" and the address.
  std::string GetDisplayName() const override;
  // Starts one asynchronous connection attempt; nothing while a Disconnect is pending.
  // The first failed attempt of an outage logs at ERROR, the ones after it (and their
  // "connecting...") at DEBUG; "connected" ends the outage at INFO.
  void Connect();
  // Stops the connection for good: no reconnect until the next Connect.
  void Disconnect() override;

 protected:
  void DoComplete() override;
  void DoDisconnect() override;
  virtual void DoConnected();
  // Schedules the next Connect after ReconnectInterval, unless Disconnect comes first.
  virtual void Reconnect();

 private:
  void ConnectNext(const asio::ip::tcp::resolver::results_type& Results, size_t Index,
                   std::error_code LastError);
  void ConnectStep(const std::error_code& Error);
  void ReconnectStep(const std::error_code& Error, uint64_t Generation);

  mutable std::mutex FAddressLock;
  std::string FAddress;
  std::atomic<uint16_t> FPort{0};
  std::mutex FStateLock;              // FDisconnect, FLoopActive, FReconnectGeneration
  bool FDisconnect = false;           // from Disconnect until the loop has completed
  bool FLoopActive = false;           // from Connect until the end of the completion step
  uint64_t FReconnectGeneration = 0;  // a scheduled reconnect runs only if still current
  std::atomic<uint32_t> FReconnectInterval{DefaultReconnectInterval};
  // From a failed attempt until the next connect: the attempts log quietly.
  std::atomic<bool> FUnreachable{false};
  asio::ip::tcp::resolver FResolver;
  asio::steady_timer FReconnect;
  TClientEvent FOnConnected;
};

// An accepted connection.
class TServerConnection : public TConnection {
 public:
  // Takes over an accepted socket (on its own io_context), named "ServerConnection_" and
  // the next number. Nothing is received until BeginReceive; a connection freed before it
  // has no loop to wait for.
  static std::shared_ptr<TServerConnection> Accept(TSocket Socket);
  TServerConnection(asio::io_context& Context, TSocket Socket);

  // The first call logs "accepted from " and posts the first receive step, which switches
  // keep-alive on and reads at once (a client has usually sent its request with its
  // connect) on the connection's own thread; on a socket closed meanwhile that step ends the
  // loop (DoComplete, OnDisconnect). Later calls wait for bytes.
  void BeginReceive() override;

 private:
  bool FStarted = false;
};

// A listening socket with its accept loop.
class TSocketServer : public TAbstractSocket {
 public:
  explicit TSocketServer(asio::io_context& Context);
  ~TSocketServer() override;

  // The listening port; after Start with port 0 it holds the port the system chose.
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t Value) { FPort = Value; }
  // The local address to listen on; empty (the default) means all local interfaces.
  std::string BindAddress() const;
  void SetBindAddress(const std::string& Value);
  TServerEvent OnStart() const { return GetEvent(FOnStart); }
  void SetOnStart(TServerEvent Value) { SetEvent(FOnStart, std::move(Value)); }
  TServerEvent OnStop() const { return GetEvent(FOnStop); }
  void SetOnStop(TServerEvent Value) { SetEvent(FOnStop, std::move(Value)); }
  TAcceptEvent OnAccept() const { return GetEvent(FOnAccept); }
  void SetOnAccept(TAcceptEvent Value) { SetEvent(FOnAccept, std::move(Value)); }
  // Where each accepted socket goes: asked before each accept, so that the socket is
  // registered once, on its own context. Without it, sockets live on the server's context.
  // Set before Start.
  void SetAcceptContext(TAcceptContextEvent Value) { SetEvent(FAcceptContext, std::move(Value)); }

  bool Listening() const;
  // Listens and posts the first accept; a failure to listen raises ESocketError. A failed
  // accept does not end the loop: the server logs the first failure of a series, waits
  // AcceptRetryDelay and accepts again (and logs when an accept succeeds again). Only Stop,
  // or an exception escaping OnAccept, ends it.
  void Start();
  // Closes the listener and waits until the accept loop has completed; nothing when not
  // listening.
  void Stop();
  void BeforeDestruction() override { Stop(); }

 protected:
  virtual void DoStart();
  virtual void DoStop();
  virtual void DoAccept(TSocket Socket);

 private:
  // Posts the next accept; false when the listener is closed.
  bool BeginAccept();
  void AcceptStep(const std::error_code& Error, TSocket Socket);
  // Waits AcceptRetryDelay, then accepts again; false when the listener is closed.
  bool RetryAccept();
  void RetryStep();
  void DoComplete();
  void CloseListener();

  std::atomic<uint16_t> FPort{0};
  std::string FBindAddress;
  asio::ip::tcp::acceptor FAcceptor;
  asio::steady_timer FRetry;       // FSocketLock
  uint64_t FAcceptFailures = 0;    // failed accepts in a row (the loop's steps only)
  TServerEvent FOnStart;
  TServerEvent FOnStop;
  TAcceptEvent FOnAccept;
  TAcceptContextEvent FAcceptContext;
};

}  // namespace veltra
