#include "node/app_core.h"

#include "common/app_logs.h"
#include "http/web_core.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_types.h"
#include "net/net_core.h"
#include "node/app_keystore.h"
#include "node/app_settings.h"
#include "node/miner_core.h"
#include "node/update_core.h"
#include "storage/blockchain_core.h"

namespace veltra {

namespace {

constexpr uint8_t Bit(TAppState s) { return static_cast<uint8_t>(1u << static_cast<int>(s)); }

// The builders and the fee rule are in app_core_builders.cpp, the submitting operations in
// app_core_submit.cpp, the queries in app_core_queries.cpp.

}  // namespace

TAppCore::TAppCore() {
  try {
    FStates.store(0);
    FSettings = std::make_unique<TSettings>();
    FKeystore = std::make_unique<TKeystore>();
    // The threshold is read once, here.
    SetLogs(std::make_shared<TLog>(FSettings->LogsLevel()));
    FBlockchainCore = std::make_unique<TBlockchainCore>();
    // The network core reads its node and listening lists from the settings at each start.
    FNetCore = std::make_unique<TNetCore>(TNetSettings{[s = FSettings.get()] { return s->Nodes(); },
                                                       [s = FSettings.get()] { return s->Servers(); }});
    FWebCore = std::make_unique<TWebCore>();  // not listening until Start
    FUpdate = std::make_unique<TUpdateCore>();
    FMiner = std::make_unique<TMinerCore>(*FBlockchainCore);
    FUpdate->UpdatesRef(DefaultUpdatesRef());
  } catch (...) {
    Release();
    throw;
  }
}

TAppCore::~TAppCore() { Release(); }

void TAppCore::Release() noexcept {
  // The miner goes first. It is told to end before the network core stops and joined
  // after: a block submission that waits for its upstream answer is failed by the
  // network's shutdown instead of holding up the join. Then FWebCore (stops the HTTP
  // server), then FNetCore (stops every peer connection).
  // The HTTP core likewise: it closes its listener and connections first, and its request
  // threads, which may wait for an upstream answer, are joined once the network stopped.
  std::unique_ptr<TUpdateCore> update;
  {
    std::lock_guard stopGuard(FStopLock);
    if (FMiner) FMiner->Terminate();
    if (FWebCore) FWebCore->Terminate();
    if (FNetCore) FNetCore->Stop();  // stopped here, freed after the HTTP core
    FMiner.reset();                  // joins the mining thread
    FWebCore.reset();                // joins the HTTP threads
    FNetCore.reset();                // joins the network's threads
    FBlockchainCore.reset();         // writes the state cache file, then closes the store
    FSettings.reset();
    FKeystore.reset();
    update = std::move(FUpdate);
  }
  // Outside the lock: an unfinished update task may be waiting in Stop, which then finds
  // the parts gone and returns.
  update.reset();    // waits for an unfinished update task
  SetLogs(nullptr);  // a late caller finds no log instead of a freed one
}

void TAppCore::Start() {
  if (FKeystore->ReadKeys(FSettings->Address())) {
    // A new key pair is the node's identity from now on: pin it, so that key files written
    // later for API callers never take its place.
    FSettings->SetAddress(FKeystore->Address());
  }
  if (FSettings->HTTPEnabled()) {
    FWebCore->Start(FSettings->HTTPPort());
  }
  if (FSettings->MinerEnabled()) {
    FMiner->Start();
  }
  if (FSettings->AutoUpdate()) StartUpdate();
  FNetCore->Start();  // last
}

void TAppCore::Stop() {
  // FMiner, FWebCore, FNetCore, in this order. The miner and the HTTP request threads are
  // joined after the network core stopped (see Release).
  std::lock_guard stopGuard(FStopLock);
  if (!FMiner || !FWebCore || !FNetCore) return;  // released (or never fully built)
  FMiner->Terminate();
  FWebCore->Terminate();
  FNetCore->Stop();
  FMiner->Stop();
  FWebCore->Stop();
}

void TAppCore::Reset() {
  Stop();
  Start();
  NotifyDataChange();
}

std::string TAppCore::GetPrKey() { return FKeystore->PrKey(); }
std::string TAppCore::GetPubKey() { return FKeystore->PubKey(); }
std::string TAppCore::GetAddress() { return FKeystore->Address(); }

void TAppCore::GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                          std::string& AAddress) {
  FKeystore->GenNewKeys(ASeedPhrase, APrKey, APubKey, AAddress);
}

std::string TAppCore::DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                                    std::string& AAddress) {
  APubKey.clear();
  APrKey.clear();
  AAddress.clear();
  return FKeystore->DoRecoverKeys(ASeed, APubKey, APrKey, AAddress);
}

void TAppCore::ChangePrivateKey(const std::string& PrKey) {
  const std::string newAddress = FKeystore->ChangePrivateKey(PrKey);
  FSettings->SetAddress(newAddress);
}

int64_t TAppCore::RecordsCount() { return FBlockchainCore->RecordsCount(); }
int64_t TAppCore::RecordsHeld() { return FBlockchainCore->RecordsHeld(); }
int64_t TAppCore::BlocksHeld() { return FBlockchainCore->BlocksHeld(); }
int32_t TAppCore::Valid4RecordsCount() { return FBlockchainCore->Valid4RecordsCount(); }
TBytes TAppCore::ReadRawData(int64_t StartIndex) { return FBlockchainCore->ReadRawData(StartIndex); }
void TAppCore::WriteRawData(const TBytes& Data) { FBlockchainCore->WriteRawData(Data); }
void TAppCore::UpdateLedgerState() { FBlockchainCore->UpdateState(); }

TBytes TAppCore::DoTransaction(const TBytes& Bytes) {
  TBytes result = FBlockchainCore->DoTransaction(Bytes);
  NotifyDataChange();
  return result;
}

TToken TAppCore::GetTokenData(const std::string& Name, bool Required) {
  return FBlockchainCore->GetTokenData(Name, Required);
}
std::vector<TToken> TAppCore::GetTokensData() { return FBlockchainCore->GetTokensData(); }

TTransactionInfo TAppCore::GetTransactionInfo(int64_t Index) {
  return FBlockchainCore->GetTransactionInfo(Index);
}

std::vector<TBlockInfo> TAppCore::GetLastBlocksInfo(int64_t Skip, int64_t Count) {
  return FBlockchainCore->GetLastBlocksInfo(Skip, Count);
}

void TAppCore::SetBlockchainSynchronized(bool Synchronized) {
  constexpr uint8_t sync = Bit(TAppState::Synchronized);
  if (Synchronized) {
    FStates.fetch_or(sync);
    NotifyDataChange();  // every call with true notifies, also when the state was set
  } else {
    FStates.fetch_and(static_cast<uint8_t>(~sync));
  }
}

void TAppCore::DoHalt(const std::string& Reason) {
  constexpr uint8_t halted = Bit(TAppState::Halted);
  if (FStates.fetch_or(halted) & halted) return;  // the node halts once
  auto ui = UI();
  if (!ui) return;
  auto terminate = [] {
    if (auto u = UI()) u->DoTerminate();
  };
  try {
    ui->ShowException("Node stopped: " + Reason, terminate);
  } catch (...) {
    // The console could not show the line: the node still stops.
    terminate();
  }
}

TAppStates TAppCore::GetAppStates() { return TAppStates(FStates.load()); }

TNetStatistics TAppCore::GetNetStats() {
  TNetStatistics stats;
  if (!FNetCore) return stats;
  stats.Servers = FNetCore->GetServerStats();   // the connections this node opened
  stats.Clients = FNetCore->GetClientsStats();  // the connections other nodes opened to it
  return stats;
}

std::string TAppCore::GetAppVersion() { return FUpdate ? FUpdate->AppVersion() : std::string(); }

std::string TAppCore::VersionText(const std::string& Version) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    const size_t dot = Version.find('.', pos);
    parts.push_back(Version.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  std::string v = Version;
  if (parts.size() > 2) v = parts[0] + "." + parts[1] + "." + parts[2];
  return v + " Beta";
}

std::string TAppCore::GetAppVersionText() { return VersionText(GetAppVersion()); }

void TAppCore::StartUpdate() {
  // Deliberately empty: the node never starts its self-updater.
}

void TAppCore::NotifyDataChange() {
  if (auto ui = UI()) ui->DataChange();
  if (FMiner) FMiner->DataChange();  // wakes the mining task when it runs
}

}  // namespace veltra
