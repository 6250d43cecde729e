#pragma once

// The two process-wide service interfaces of the node: the operator front end (IUI) and
// the node core (IAppCore), the small types passing through them, and the two globals
// through which every part of the node reaches them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_types.h"

namespace veltra {

// Query records and block data, defined with the ledger records.
struct TToken;
struct TRewardInfo;
struct TStakingInfo;
struct TTransactionInfo;
struct TBlockInfo;
struct TBlockData;
// Called once per listed record, newest first; clearing the flag ends the walk.
using TTxFilterPredicate = std::function<void(const TTransactionInfo& info, bool& doContinue)>;

// State of one peer connection.
enum class TConnectionState : uint8_t { None = 0, Connected = 1, Passed = 2, Failed = 3 };

enum class TAppState : uint8_t { Synchronized = 0, Halted = 1 };

// Set of TAppState: bit n for the value n.
class TAppStates {
 public:
  constexpr TAppStates() = default;
  constexpr explicit TAppStates(uint8_t bits) : FBits(bits) {}
  constexpr bool Contains(TAppState s) const { return (FBits >> static_cast<int>(s)) & 1u; }
  constexpr void Include(TAppState s) { FBits |= static_cast<uint8_t>(1u << static_cast<int>(s)); }
  constexpr void Exclude(TAppState s) { FBits &= static_cast<uint8_t>(~(1u << static_cast<int>(s))); }
  constexpr uint8_t Bits() const { return FBits; }
  constexpr bool operator==(const TAppStates&) const = default;

 private:
  uint8_t FBits = 0;
};

struct TNetNode {
  std::string Name;
  TConnectionState State = TConnectionState::None;
};

struct TNetStatistics {
  std::vector<TNetNode> Servers;  // connections this node opened to its configured nodes
  std::vector<TNetNode> Clients;  // connections other nodes opened to this node
};

struct TTransferTo {
  std::string Address;
  uint64_t Amount = 0;
};

// The operator front end.
class IUI {
 public:
  virtual ~IUI() = default;
  virtual void Run() = 0;
  virtual void DoTerminate() = 0;
  virtual void DoMessage(const std::string& AMessage) = 0;
  virtual void ShowMessage(const std::string& AMessage, TProc OnCloseProc) = 0;
  virtual void ShowException(const std::string& Reason, TProc OnCloseProc) = 0;
  virtual void ShowWarning(const std::string& Reason, TProc OnCloseProc) = 0;
  virtual void DoSynchronize(uint64_t Position, uint64_t Count) = 0;
  virtual void DataChange() = 0;
  virtual void DoConnectionFailed(const std::string& Address) = 0;
};

// The node core.
class IAppCore {
 public:
  virtual ~IAppCore() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Reset() = 0;
  virtual std::string GetPrKey() = 0;
  virtual std::string GetPubKey() = 0;
  virtual std::string GetAddress() = 0;
  virtual void GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                          std::string& AAddress) = 0;
  virtual std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                                    std::string& AAddress) = 0;
  virtual void ChangePrivateKey(const std::string& PrKey) = 0;
  virtual uint64_t CalculateFee(uint64_t Amount) = 0;
  virtual uint64_t CalculateMaxSendValue(uint64_t Amount) = 0;
  virtual int64_t RecordsCount() = 0;
  // The records and the blocks the ledger holds, read without its monitor: never a wait, on
  // any thread. Each is published once what it counts can be read (RecordsHeld may run ahead
  // of the state while a write applies what it stored).
  virtual int64_t RecordsHeld() = 0;
  virtual int64_t BlocksHeld() = 0;
  virtual int32_t Valid4RecordsCount() = 0;
  virtual TBytes ReadRawData(int64_t StartIndex) = 0;
  // Raises EStateBehind when records were stored but the state could not take them.
  virtual void WriteRawData(const TBytes& Data) = 0;
  // Brings the ledger's state up to its store; raises EStateBehind while it cannot.
  virtual void UpdateLedgerState() = 0;
  virtual TBytes DoTransaction(const TBytes& Bytes) = 0;
  virtual TBytes DoValidation(const TBytes& Bytes) = 0;
  virtual std::string DoMineBlock(const TBlockData& BlockData) = 0;
  virtual std::string DoTokenMint(const std::string& Name, const std::string& Ticker,
                                  const std::string& Description, uint8_t Digits, uint64_t AAmount,
                                  uint64_t ALiquidity, const TBytes& IconBytes,
                                  const std::string& APrKey) = 0;
  virtual std::string DoTokenBurn(uint64_t AAmount, const std::string& ATicker,
                                  const std::string& APrKey) = 0;
  virtual std::string DoTokenTransfer(const std::string& AAddrFrom, const std::string& AAddrTo,
                                      uint64_t AAmount, const std::string& APrKey, uint64_t TokenId) = 0;
  virtual std::string DoTokenTransfers(const std::string& AAddrFrom, const std::vector<TTransferTo>& ATo,
                                       const std::string& APrKey) = 0;
  virtual std::string DoTokenMigrate(const std::string& AAddrFrom, const std::string& AAddrTo,
                                     uint64_t AAmount, const std::string& APrKey) = 0;
  virtual std::string DoTokenStake(const std::string& AAddr, uint64_t AAmount, const std::string& APrKey) = 0;
  virtual std::string DoTokenUnstake(const std::string& AAddr, uint64_t AAmount,
                                     const std::string& APrKey) = 0;
  virtual std::string DoValidate40(const std::string& AAddr, const std::string& TxHash,
                                   const std::vector<TRewardInfo>& Rewards, const std::string& APrKey) = 0;
  virtual std::string DoSignedTransfer(const std::string& AAddrFrom, const std::string& AAddrTo,
                                       uint64_t AAmount, const std::string& APrKey) = 0;
  virtual std::string DoSendRawTransaction(const std::string& ATxHexBytes) = 0;
  virtual uint64_t GetTokenBalance(const std::string& AAddress, uint64_t TokenId) = 0;
  virtual TToken GetTokenData(const std::string& Name, bool Required) = 0;
  virtual std::vector<TToken> GetTokensData() = 0;
  virtual uint64_t GetStakingBalance(const std::string& AAddress) = 0;
  virtual uint64_t GetRewardBalance(const std::string& AAddress) = 0;
  virtual TStakingInfo GetStakingInfo(const std::string& AAddress) = 0;
  virtual std::vector<TTransactionInfo> GetUserLastTransactions(const std::string& AAddress, int64_t Skip,
                                                                int64_t Count, const std::string& Ticker) = 0;
  virtual std::vector<TTransactionInfo> GetLastTransactions(int64_t Skip, int64_t Count) = 0;
  virtual TTransactionInfo GetTransactionInfo(int64_t Index) = 0;
  virtual TTransactionInfo GetTransactionInfo(const std::string& TxHash) = 0;
  virtual TBlockInfo GetBlockInfo(const std::string& Hash) = 0;
  virtual std::vector<TBlockInfo> GetLastBlocksInfo(int64_t Skip, int64_t Count) = 0;
  virtual void EnumTxns(const TTxFilterPredicate& Proc) = 0;
  virtual void SetBlockchainSynchronized(bool Synchronized) = 0;
  virtual void DoHalt(const std::string& Reason) = 0;
  virtual TAppStates GetAppStates() = 0;
  virtual TNetStatistics GetNetStats() = 0;
  virtual std::string GetAppVersion() = 0;
  virtual std::string GetAppVersionText() = 0;
  virtual void StartUpdate() = 0;
};

// The process-wide services. Written on the main thread only (UI first, then AppCore),
// read from any thread without a lock.
//
// SetUI / SetAppCore keep the owning reference in a slot of their own; UI() and AppCore()
// hand out a view that does not own the object (its use_count is 0), so the last reference
// is always dropped by ReleaseAppInterfaces on the releasing (main) thread. A thread that
// is still inside a call while the core goes away therefore never ends up running the
// core's destructor (which joins that very thread); instead the destructor stops and joins
// every thread of the node before it frees what those threads use. Code on threads that
// may run during shutdown tests the returned pointer and does nothing when it is empty.
// Do not keep the returned pointer beyond the call that needs it.
std::shared_ptr<IUI> UI();
// The same view as UI() as a plain pointer, for the hot path of the log (no shared_ptr copy).
IUI* UIRaw();
std::shared_ptr<IAppCore> AppCore();
void SetUI(std::shared_ptr<IUI> ui);
void SetAppCore(std::shared_ptr<IAppCore> core);

// A long read made for one caller (a history walk answering an HTTP client) asks between
// its steps whether that caller still waits for it. TCancelScope sets the check for the
// calling thread while it lives (the previous one comes back after it); the check must be
// cheap and may be asked from that thread only.
using TCancelCheck = std::function<bool()>;
class TCancelScope {
 public:
  explicit TCancelScope(TCancelCheck Check);
  ~TCancelScope();
  TCancelScope(const TCancelScope&) = delete;
  TCancelScope& operator=(const TCancelScope&) = delete;

 private:
  TCancelCheck FPrevious;
};
// True when the calling thread's check says its caller has gone; false without a check.
bool CancelRequested();

// A thread that must never wait for the ledger (an HTTP socket thread) reads it inside a
// TShortReadScope: while the scope lives, each ledger operation of the calling thread enters
// the ledger's monitor only when that needs no wait, holds it for that operation alone, and
// raises ELedgerBusy instead of waiting. Scopes nest.
class TShortReadScope {
 public:
  TShortReadScope();
  ~TShortReadScope();
  TShortReadScope(const TShortReadScope&) = delete;
  TShortReadScope& operator=(const TShortReadScope&) = delete;
};
// True inside a TShortReadScope of the calling thread.
bool InShortReadScope();

// Empties AppCore and destroys the core, then empties UI and destroys the front end, so
// the core is destroyed while the front end still exists.
void ReleaseAppInterfaces();

// The main thread's queue of procedures: any thread hands a procedure to the main thread
// and returns at once; the front end's main loop runs them in order.
void InMainThread(TProc proc);
// Runs every queued procedure, waiting at most maxWaitMs for the first one to arrive (or
// for WakeMainThread). Returns the number of procedures run. Main thread only.
size_t RunMainThreadQueue(uint32_t maxWaitMs);
// Ends the current or next wait of RunMainThreadQueue early.
void WakeMainThread();

}  // namespace veltra
