#pragma once

// The node core: creates, owns, starts and frees every long-lived component of the node,
// keeps the node's state set and implements IAppCore.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_intf.h"
#include "crypto/crypto_types.h"

namespace veltra {

// Fee bounds of a transaction, in units of the native coin (8 decimals): 0.0001 and 1 VLT.
inline constexpr uint64_t MIN_FEE = 10000;
inline constexpr uint64_t MAX_FEE = 100000000;
// The fee of both token mint records, whatever the amount: 10 VLT.
inline constexpr uint64_t MINT_FEE = 1000000000;
// Where the network's icon server keeps the token icons; a minted token's icon is
// "<ICON_BASE_URL>/<ticker in lower case>.png", or DEFAULT_ICON_URL. The host is a
// placeholder until the network's icon server is named.
inline constexpr const char* ICON_BASE_URL = "https://icons.veltra.invalid/icons";
inline constexpr const char* DEFAULT_ICON_URL = "https://icons.veltra.invalid/icons/default.png";

class TSettings;
class TKeystore;
class TBlockchainCore;
class TUpdateCore;
class TMinerCore;
class INetCore;
class TNetCore;
class TWebCore;
enum class TPacketType : uint8_t;

class TAppCore final : public IAppCore {
 public:
  // Builds the node in the folder of the program (ProgramFolder): settings, keystore, log,
  // ledger facade, (network core, HTTP core), update core, (miner). Nothing connects,
  // listens or mines yet. A failing step frees what was built, in the order of destruction.
  TAppCore();
  // Frees the components in this order: (miner, HTTP core, network core,) ledger facade
  // (which writes the state cache file), settings, keystore, update core, and last the log.
  // Stop is not called: each component stops itself when freed.
  ~TAppCore() override;
  TAppCore(const TAppCore&) = delete;
  TAppCore& operator=(const TAppCore&) = delete;

  void Start() override;
  void Stop() override;
  void Reset() override;
  std::string GetPrKey() override;
  std::string GetPubKey() override;
  std::string GetAddress() override;
  void GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                  std::string& AAddress) override;
  std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                            std::string& AAddress) override;
  void ChangePrivateKey(const std::string& PrKey) override;
  uint64_t CalculateFee(uint64_t Amount) override;
  uint64_t CalculateMaxSendValue(uint64_t Amount) override;
  int64_t RecordsCount() override;
  int64_t RecordsHeld() override;
  int64_t BlocksHeld() override;
  int32_t Valid4RecordsCount() override;
  TBytes ReadRawData(int64_t StartIndex) override;
  void WriteRawData(const TBytes& Data) override;
  void UpdateLedgerState() override;
  TBytes DoTransaction(const TBytes& Bytes) override;
  TBytes DoValidation(const TBytes& Bytes) override;
  std::string DoMineBlock(const TBlockData& BlockData) override;
  std::string DoTokenMint(const std::string& Name, const std::string& Ticker, const std::string& Description,
                          uint8_t Digits, uint64_t AAmount, uint64_t ALiquidity, const TBytes& IconBytes,
                          const std::string& APrKey) override;
  std::string DoTokenBurn(uint64_t AAmount, const std::string& ATicker, const std::string& APrKey) override;
  std::string DoTokenTransfer(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                              const std::string& APrKey, uint64_t TokenId) override;
  std::string DoTokenTransfers(const std::string& AAddrFrom, const std::vector<TTransferTo>& ATo,
                               const std::string& APrKey) override;
  std::string DoTokenMigrate(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                             const std::string& APrKey) override;
  std::string DoTokenStake(const std::string& AAddr, uint64_t AAmount, const std::string& APrKey) override;
  std::string DoTokenUnstake(const std::string& AAddr, uint64_t AAmount, const std::string& APrKey) override;
  std::string DoValidate40(const std::string& AAddr, const std::string& TxHash,
                           const std::vector<TRewardInfo>& Rewards, const std::string& APrKey) override;
  std::string DoSignedTransfer(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                               const std::string& APrKey) override;
  std::string DoSendRawTransaction(const std::string& ATxHexBytes) override;
  uint64_t GetTokenBalance(const std::string& AAddress, uint64_t TokenId) override;
  TToken GetTokenData(const std::string& Name, bool Required) override;
  std::vector<TToken> GetTokensData() override;
  uint64_t GetStakingBalance(const std::string& AAddress) override;
  uint64_t GetRewardBalance(const std::string& AAddress) override;
  TStakingInfo GetStakingInfo(const std::string& AAddress) override;
  std::vector<TTransactionInfo> GetUserLastTransactions(const std::string& AAddress, int64_t Skip,
                                                        int64_t Count, const std::string& Ticker) override;
  std::vector<TTransactionInfo> GetLastTransactions(int64_t Skip, int64_t Count) override;
  TTransactionInfo GetTransactionInfo(int64_t Index) override;
  TTransactionInfo GetTransactionInfo(const std::string& TxHash) override;
  TBlockInfo GetBlockInfo(const std::string& Hash) override;
  std::vector<TBlockInfo> GetLastBlocksInfo(int64_t Skip, int64_t Count) override;
  void EnumTxns(const TTxFilterPredicate& Proc) override;
  void SetBlockchainSynchronized(bool Synchronized) override;
  void DoHalt(const std::string& Reason) override;
  TAppStates GetAppStates() override;
  TNetStatistics GetNetStats() override;
  std::string GetAppVersion() override;
  std::string GetAppVersionText() override;
  void StartUpdate() override;

  // Tells the front end (and the miner) that the ledger view changed.
  void NotifyDataChange();

  // ---- transaction builders (app_core_builders.cpp) --------------------------------------
  // Each returns one signed raw record: u32 length of what follows, u16 type code, body.
  // The user-signed builders take the private key as text; a key that gives no public key
  // raises "restore public key error", and a sender text (AAddrFrom, AAddr) other than the
  // key's own "0x" + 40 lower-case digits raises "invalid address" before a number is taken.
  // Sequence numbers come from IncNo, Date is now. Nothing is validated or sent here.
  TBytes CreateTransferRawTransaction(const std::string& AAddrFrom, const std::string& AAddrTo,
                                      uint64_t AAmount, const std::string& APrKey, uint64_t TokenId);
  TBytes CreateMintRawTransaction(const std::string& Name, const std::string& Ticker,
                                  const std::string& Description, uint8_t Digits, uint64_t AAmount,
                                  bool IsIconDefault, const std::string& APrKey);
  TBytes CreateMintLiquidityRawTransaction(const std::string& Name, const std::string& Ticker,
                                           const std::string& Description, uint8_t Digits, uint64_t AAmount,
                                           uint64_t ALiquidity, bool IsIconDefault,
                                           const std::string& APrKey);
  TBytes CreateBurnRawTransaction(uint64_t AAmount, uint64_t ATokenID, const std::string& APrKey);
  TBytes CreateMigrateRawTransaction(const std::string& AAddrFrom, const std::string& AAddrTo,
                                     uint64_t AAmount, const std::string& APrKey);
  TBytes CreateStakeRawTransaction(const std::string& AAddr, uint64_t AAmount, const std::string& APrKey);
  TBytes CreateUnstakeRawTransaction(const std::string& AAddr, uint64_t AAmount, const std::string& APrKey);
  // One reward: type 6 (kind 0); four rewards: type 7 (kind 1 for the type name "a", else
  // 0); any other count: Exception "invalid rewards". An empty reward address raises
  // "invalid address" (with four rewards, after the number was taken).
  TBytes CreateValidate40RawTransaction(const std::string& AAddr, const std::string& TxHash,
                                        const std::vector<TRewardInfo>& Rewards, const std::string& APrKey);
  // The block record of BlockData, signed with the node's own key; takes no number.
  TBytes CreateMineBlockRawTransaction(const TBlockData& BlockData);
  // The node's fee validation (type 9) of a raw batch: pays the node the batch's fees.
  // Empty, and no number taken, when the fees sum to 0.
  TBytes CreateValidateRawTransaction(const TBytes& Data, const THashValue& ToHash);
  // The next sequence number of the address text (each call raises it).
  uint32_t IncNo(const std::string& AAddress);

  // Mint tickers are stored upper-cased by Unicode's simple case mapping (UpperCaseText), in
  // every locale; the icon URL is lower-cased the same way (LowerCaseText).
  static std::string MintTicker(const std::string& Ticker);
  // The icon URL a mint carries for the ticker as given.
  static std::string MintIconURL(const std::string& Ticker, bool IsIconDefault);

  // "<major>.<minor>.<patch> Beta" of a dotted version: parts after the third are dropped.
  static std::string VersionText(const std::string& Version);

  // ---- submitting (app_core_submit.cpp) ---------------------------------------------------
  // Sends a raw batch to a randomly chosen approved upstream node and waits for its answer,
  // which must be the 32-byte transaction hash: returned as 64 lower-case hex digits.
  std::string SendTransaction(const TBytes& Bytes, TPacketType PacketType);
  // Sends transactions through NetCore instead of the node's own network core (tests).
  void SetNetCore(std::shared_ptr<INetCore> NetCore);

  TSettings& Settings() { return *FSettings; }
  TKeystore& Keystore() { return *FKeystore; }
  TBlockchainCore& BlockchainCore() { return *FBlockchainCore; }
  TMinerCore& Miner() { return *FMiner; }

 private:
  // Frees whatever exists, in the order of destruction.
  void Release() noexcept;
  // Full local validation of Raw, then SendTransaction as a Transaction request.
  std::string Submit(const TBytes& Raw);
  // The network core that transactions go out through; none before it exists.
  INetCore* NetCoreIntf();

  std::unique_ptr<TSettings> FSettings;
  std::unique_ptr<TNetCore> FNetCore;
  std::unique_ptr<TWebCore> FWebCore;
  std::unique_ptr<TUpdateCore> FUpdate;
  std::unique_ptr<TKeystore> FKeystore;
  std::unique_ptr<TBlockchainCore> FBlockchainCore;
  std::unique_ptr<TMinerCore> FMiner;
  std::shared_ptr<INetCore> FNetCoreOverride;
  // Serialises Stop with Stop and with Release: an update task stops the core from its own
  // thread while a stop signal may have the main thread releasing it.
  std::mutex FStopLock;
  // Bit 0 Synchronized, bit 1 Halted; written by peer threads, read by HTTP threads.
  std::atomic<uint8_t> FStates{0};
};

}  // namespace veltra
