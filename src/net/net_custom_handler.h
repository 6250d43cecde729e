#pragma once

// The peer protocol's wire format and its request layer.
//
// Frame (frames follow each other without separator; integers little-endian):
//   offset 0   4 bytes  length L (signed 32-bit): the bytes that follow, 9 + body length
//   offset 4   8 bytes  request id (unsigned 64-bit)
//   offset 12  1 byte   packet type
//   offset 13  L - 9    body (may be empty)
// Requests take a new id from NextRequestId; answers carry the id of their request and
// type Response; unsolicited packets carry UnsolicitedId.
//
// TCustomHandler is the common base of the two protocol sides of one connection
// (TClientHandler on a connection this node opened, TServerHandler on an accepted one). It
// cuts the connection's bytes into frames, numbers requests, keeps the table of requests
// waiting for an answer and matches answers to them, offers the blocking DoRequest, keeps
// a queue of delayed work run by the network core's timer, and hands every received packet
// to DoReceived.
//
// Ownership: handlers are owned through std::shared_ptr and made with
// TCustomHandler::New<THandler>(args...), which calls AfterConstruction once the object is
// owned; AfterConstruction takes over the connection's OnReceive with a callback that holds
// a weak reference. A subclass that sets more connection events overrides
// AfterConstruction, calls the inherited one and captures weak references
// (WeakSelf<THandler>()) in its own callbacks.
//
// Waits: a caller of DoRequest blocks at most RequestTimeout() milliseconds (60 seconds by
// default) and then fails with ERequestTimeout. FailPendingRequests fails every pending
// request at once (wait slots are signalled with failure, callbacks called with
// Success false and the reason as data): the destructor calls it, and so must the
// subclasses when their connection is lost or reset.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/app_types.h"
#include "net/net_byte_budget.h"
#include "net/net_event.h"
#include "net/net_intf.h"
#include "net/net_socket_a.h"

namespace veltra {

// The one-byte packet type (declared opaque in net/net_intf.h).
enum class TPacketType : uint8_t {
  Response = 1,
  Approved = 2,
  Version = 4,
  SignSample = 5,
  BlocksCount = 6,
  Ping = 7,
  Transaction = 50,
  ValidatedTransaction = 51,
  SyncRequest = 60,
  BlockchainData = 61,
  InitConnectError = 200,
  KeyAlreadyUsesError = 201,
};

// Status bytes that lead the answers to Transaction and ValidatedTransaction requests.
inline constexpr uint8_t StatusSuccess = 2;
inline constexpr uint8_t StatusFailure = 3;

#pragma pack(push, 1)
// The 9 bytes behind the length field.
struct TPacketHeader {
  uint64_t Id;
  TPacketType PacketType;
};
#pragma pack(pop)
static_assert(sizeof(TPacketHeader) == 9);
static_assert(offsetof(TPacketHeader, PacketType) == 8);

// The id of an unsolicited packet (all 64 bits set).
inline constexpr uint64_t UnsolicitedId = std::numeric_limits<uint64_t>::max();
inline constexpr size_t FrameLengthSize = 4;
inline constexpr size_t PacketHeaderSize = sizeof(TPacketHeader);
inline constexpr size_t FrameHeaderSize = FrameLengthSize + PacketHeaderSize;  // 13
// The smallest length field: a header without body.
inline constexpr int32_t MinFrameLength = static_cast<int32_t>(PacketHeaderSize);
// The largest length field accepted from a peer (header and body). The largest packet the
// protocol carries is a BlockchainData answer of about 1 MiB (one read of the ledger, plus
// at most one record beyond its budget); 16 MiB leaves ample room. A frame announcing more,
// or less than MinFrameLength, closes the connection with a log line.
inline constexpr int32_t MaxFrameLength = 16 * 1024 * 1024;
// Milliseconds a DoRequest caller waits for its answer by default: a submission waiting at an
// upstream node that never answers fails with ERequestTimeout "Timeout" (HTTP 408) then.
inline constexpr uint32_t DefaultRequestTimeout = 60000;
// The body of the key answer: the public key (65 bytes) and its signature of the sample
// (65 bytes).
inline constexpr size_t KeyAnswerSize = 130;
// The largest length field an accepting node takes from a peer that has not proven its key:
// the key answer is the largest packet the handshake needs. A longer frame before Approved
// closes the connection as soon as its length field has arrived.
inline constexpr int32_t MaxUnapprovedFrameLength = static_cast<int32_t>(PacketHeaderSize + KeyAnswerSize);
// The node-wide bound on the memory that accepted peer connections hold for frames that have
// not arrived whole (the capacity of their receive buffers while they hold any byte).
inline constexpr size_t MaxHeldFrameBytes = 64u * 1024u * 1024u;
// The node-wide bound on the bytes that wait in the send queues of accepted peer connections
// (answers to peers that ask and do not read). Each queue has its own bound as well
// (MaxSendQueueBytes).
inline constexpr size_t MaxQueuedSendBytes = 64u * 1024u * 1024u;
// Milliseconds an unfinished frame may go without a new byte before its connection is closed.
// Only the time the node waits for the peer's bytes counts: not the time it spends handling
// what arrived, nor the time bytes that arrived wait in the system for the node to read them.
inline constexpr uint32_t FrameStallTimeout = 30000;
// A receive buffer of up to this capacity is kept for the next frames; a larger one is given
// back once it holds less than 1 / ReaderShrinkRatio of its capacity.
inline constexpr size_t ReaderKeptCapacity = 2 * ReceiveChunkSize;
inline constexpr size_t ReaderShrinkRatio = 4;

// The log lines of connections cut by the two budgets.
inline constexpr char PeerFramesCutText[] =
    "closing: it holds the most bytes of unfinished frames and the peers' budget ran short";
inline constexpr char PeerSendsCutText[] =
    "closing: it has the most bytes waiting to be sent and the peers' budget ran short";

// The node's budget (MaxHeldFrameBytes) for the frames of accepted peer connections.
TSharedByteBudget& PeerFrameBudget();
// The node's budget (MaxQueuedSendBytes) for the send queues of accepted peer connections.
TSharedByteBudget& PeerSendBudget();

// One process-wide counter of request ids: the first call returns 1; never repeats.
uint64_t NextRequestId();

// Builds a frame: length, id, type, body.
TBytes CreatePacket(uint64_t Id, TPacketType PacketType, std::span<const uint8_t> Body);
// Builds an unsolicited frame (UnsolicitedId).
TBytes CreatePacket(TPacketType PacketType, std::span<const uint8_t> Body);

// Milliseconds elapsed on the module's stopwatch (started when the module is initialised);
// the time base of the delayed-work queue.
uint64_t StopwatchMilliseconds();
// Replaces the stopwatch (tests); an empty function restores the real one.
void SetStopwatch(std::function<uint64_t()> Source);

class TCustomHandler : public IConnection,
                       public TLockable,
                       public std::enable_shared_from_this<TCustomHandler> {
 public:
  // One received packet.
  struct TRequest {
    uint64_t Id = 0;
    TPacketType PacketType = TPacketType::Response;
    TBytes Body;
  };
  // One pending request.
  struct TRequestTask {
    uint64_t Id = 0;
    TPacketType PacketType = TPacketType::Response;
    std::shared_ptr<IWait> Wait;
    TRequestCallback CallbackProc;
  };
  // One delayed task.
  struct TQueueTask {
    uint64_t ExecuteTime = 0;  // StopwatchMilliseconds
    TProc Proc;
  };

  // The incremental frame reader of one connection: bytes in, packets out.
  class TFrameReader {
   public:
    void Append(std::span<const uint8_t> Bytes);
    // Cuts the next packet from the front of the buffer. False when no whole frame is
    // buffered yet. A length field below MinFrameLength or above Limit raises ERangeError
    // (the connection is then closed).
    bool ReadRequest(TRequest& Request, int32_t Limit = MaxFrameLength);
    void Clear();
    size_t Size() const { return FData.size() - FStart; }
    // The memory the buffer takes.
    size_t Capacity() const { return FData.capacity(); }
    // The capacity after appending Count bytes. The buffer grows by doubling, but never past
    // the end of the frame it is filling (so a whole large frame takes its own size).
    size_t CapacityAfter(size_t Count) const;
    // Gives memory back: a buffer larger than ReaderKeptCapacity that holds less than
    // 1 / ReaderShrinkRatio of its capacity keeps only what it holds.
    void Compact();

   private:
    // Where FStart will be once Append has dropped what was consumed.
    size_t PackedStart() const;
    TBytes FData;
    size_t FStart = 0;  // bytes before it are consumed
  };

  template <typename THandler, typename... TArgs>
  static std::shared_ptr<THandler> New(TArgs&&... Args) {
    auto handler = std::make_shared<THandler>(std::forward<TArgs>(Args)...);
    static_cast<TCustomHandler&>(*handler).AfterConstruction();
    return handler;
  }

  // State None; keeps Client and NetCore (NetCore may be empty in tests).
  TCustomHandler(std::shared_ptr<TConnection> Client, INetCore* NetCore);
  // Fails the pending requests ("Connection closed"). The connection is not touched.
  ~TCustomHandler() override;

  const std::shared_ptr<TConnection>& Client() const { return FClient; }
  TLogEvent OnLog() const;
  void SetOnLog(TLogEvent Value);
  // The budget that the memory of unfinished frames is taken from (none by default). Set
  // before the first receive. Cut by the budget, the connection is closed.
  void SetFrameBudget(TSharedByteBudget* Budget);
  // The budget that the connection's send queue is taken from (none by default). Set before
  // the first send.
  void SetSendBudget(TSharedByteBudget* Budget);
  // The level of the lines about this connection's life (accepted, closed, lost): INFO once
  // its peer is approved, DEBUG before, when connections come and go by the thousand.
  TLevel ChurnLevel() const {
    return FState.load() == TConnectionState::Passed ? TLevel::INFO : TLevel::DEBUG;
  }
  // Closes the connection when it holds an unfinished frame that has had no new byte for
  // more than FrameStallTimeout() milliseconds while the node waited for the peer (with a log
  // line); true when it did. Called by the network core's timer.
  bool CheckFrameProgress();
  // Whether the receive buffer holds bytes of an unfinished frame, and when the node last
  // began to wait for the peer's bytes (StopwatchMilliseconds): a new byte, or the end of
  // handling what arrived.
  bool HoldsUnfinishedFrame() const { return FHolding.load(); }
  uint64_t FrameProgressTime() const { return FProgressTime.load(); }
  // True while the receive step handles what arrived (the node's own time, not the peer's),
  // or while bytes that arrived wait in the system for the node to read them.
  bool BusyWithReceived() const;
  uint32_t FrameStallTimeout() const { return FFrameStallTimeout; }
  void SetFrameStallTimeout(uint32_t Value) { FFrameStallTimeout = Value; }
  uint32_t RequestTimeout() const { return FRequestTimeout; }
  void SetRequestTimeout(uint32_t Value) { FRequestTimeout = Value; }

  // IConnection
  TBytes DoRequest(TPacketType PacketType, const TBytes& Body) override;
  void SendRequest(TPacketType PacketType, const TBytes& Body, std::shared_ptr<IWait> Wait,
                   TRequestCallback CallbackProc) override;
  std::string ReceiverName() override;
  TConnectionState State() override { return FState.load(); }

  // Sends a frame with the given id (answers use TPacketType::Response).
  void SendResponse(uint64_t Id, TPacketType PacketType, const TBytes& Body);
  // Sends an unsolicited frame.
  void SendResponse(TPacketType PacketType, const TBytes& Body);
  // Matches an answer to its pending request: removes the entry, stores the outcome in its
  // wait slot, signals it, calls its callback (under the handler's lock) and returns it in
  // Task. False (and nothing else) when no entry has this id.
  bool ProcessResponse(uint64_t Id, const TBytes& Body, TRequestTask& Task);
  // Queues Proc to run once at the first DoQueue after Delay milliseconds.
  void AddQueueTask(TProc Proc, uint64_t Delay);
  // Runs the due delayed work; a task that raises is logged and dropped.
  void DoQueue();
  // Removes every pending request and fails it with Reason.
  void FailPendingRequests(const std::string& Reason);

  // The number of pending requests and of queued tasks.
  size_t PendingRequestCount() const;
  size_t QueueCount() const;

  // The connection's receive event: buffers the bytes and dispatches every whole frame. A
  // broken frame, or no room for it in the frame budget, raises (the connection logs it and
  // ends).
  virtual void ClientReceive(TConnection& Client, const TBytes& Bytes);

 protected:
  // Takes over the connection's receive event. Called by New once the handler is owned.
  virtual void AfterConstruction();
  // Handles one received packet.
  virtual void DoReceived(const TRequest& Request) = 0;
  // The largest length field taken now (read before each frame).
  virtual int32_t FrameLimit() { return MaxFrameLength; }

  template <typename THandler>
  std::weak_ptr<THandler> WeakSelf() {
    return std::static_pointer_cast<THandler>(shared_from_this());
  }

  void DoLog(const std::string& S, TLevel Level) const;
  void SetState(TConnectionState Value) { FState.store(Value); }
  void SetReceiverName(const std::string& Value);
  // Empties the receive buffer (only on the connection's receive thread or while it is idle).
  void ClearData() {
    FData.Clear();
    FHolding.store(false);
  }
  // Empties the delayed-work queue; work queued before it is forgotten (the generation moves on).
  void ClearQueue();
  // The queue's generation: it moves on with every ClearQueue.
  uint64_t QueueGeneration() const;
  // Runs Proc under the queue lock when no ClearQueue came since Generation was read; false
  // (and nothing run) otherwise. For work that ran elsewhere and must not outlive a reset.
  bool RunInQueueGeneration(uint64_t Generation, const TProc& Proc);
  // Adds the pending entry and builds the frame; returns the frame.
  TBytes CreateRequest(TPacketType PacketType, const TBytes& Body, std::shared_ptr<IWait> Wait,
                       TRequestCallback CallbackProc, uint64_t& Id);
  bool SendBytes(const TBytes& Bytes);

  std::shared_ptr<TConnection> FClient;
  INetCore* FNetCore;

 private:
  static void Complete(TRequestTask& Task, const TBytes& Data, bool Success);

  mutable std::mutex FFieldLock;  // FOnLog, FReceiverName
  TLogEvent FOnLog;
  std::atomic<TConnectionState> FState{TConnectionState::None};
  std::string FReceiverName;
  TFrameReader FData;                   // the receive thread only
  TSharedByteBudget* FFrameBudget = nullptr;                      // set before the first receive
  std::shared_ptr<TSharedByteBudget::TAccount> FFrameAccount;     // of FFrameBudget
  std::shared_ptr<TSharedByteBudget::TAccount> FSendAccount;      // the connection's queue hook sees it weakly
  std::atomic<bool> FHolding{false};          // FData holds bytes of an unfinished frame
  std::atomic<uint64_t> FProgressTime{0};     // StopwatchMilliseconds: see FrameProgressTime
  std::atomic<bool> FHandling{false};         // the receive step runs
  std::atomic<uint32_t> FFrameStallTimeout{veltra::FrameStallTimeout};
  std::vector<TRequestTask> FRequests;  // the handler's lock
  std::vector<TQueueTask> FQueue;       // FQueueLock
  uint64_t FQueueGeneration = 0;        // FQueueLock
  TLockable FQueueLock;
  std::atomic<uint32_t> FRequestTimeout{DefaultRequestTimeout};
};

}  // namespace veltra
