/*
 * Runs the server side of one accepted connection, from handshake to serving requests. Start sends
 * the version and a random sample, and arms a timer that closes the connection if no key is proven
 * in time. The peer's signed answer reaches DoReceived as a response to the SignSample task, and
 * DoKeyAnswer then stores the key and marks the handler Passed. Timer callbacks and upstream
 * answers hold only weak pointers, so a destroyed handler is skipped. The key fields are shared
 * across threads under FKeyLock.
 */
#include "net/net_server_handler.h"

#include <fmt/format.h>

#include <atomic>
#include <random>

#include "crypto/crypto_ethereum_signer.h"

namespace veltra {

namespace {

TBytes BytesOfText(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

// A status byte followed by a text or data.
TBytes StatusAnswer(uint8_t Status, const TBytes& Data) {
  // Produces the status byte followed by Data; for example, status s with data "ab" gives the
  // three bytes s, 'a', 'b'.
  TBytes answer;
  answer.reserve(1 + Data.size());
  answer.push_back(Status);
  answer.insert(answer.end(), Data.begin(), Data.end());
  return answer;
}

TBytes RandomSample() {
  // The system's random source: a sample that can be foreseen could be signed in advance.
  std::random_device source;
  // The distribution's upper bound is inclusive, so the last element of SignSampleAlphabet is
  // never drawn.
  std::uniform_int_distribution<size_t> pick(0, sizeof(SignSampleAlphabet) - 2);
  TBytes sample(SignSampleSize);
  for (auto& c : sample) c = static_cast<uint8_t>(SignSampleAlphabet[pick(source)]);
  return sample;
}

}  // namespace

TServerHandler::TServerHandler(std::shared_ptr<TServerConnection> Client, INetCore* NetCore)
    : TCustomHandler(Client, NetCore) {
  SetReceiverName(Client->Name());
}

TServerHandler::~TServerHandler() {
  // The callbacks are cleared before Close, so the receive loop that ends after it finds no
  // handler events to call.
  FClient->SetOnDisconnect(nullptr);
  FClient->SetOnReceive(nullptr);
  FClient->Close();
}

TPublicKey TServerHandler::PubKey() const {
  std::lock_guard guard(FKeyLock);
  return FPubKey;
}

std::string TServerHandler::ShortAddress() const {
  std::lock_guard guard(FKeyLock);
  return FShortAddress;
}

TBytes TServerHandler::BytesForSign() const {
  std::lock_guard guard(FKeyLock);
  return FBytesForSign;
}

std::string TServerHandler::RemoteHost() const {
  std::lock_guard guard(FKeyLock);
  return FRemoteHost;
}

void TServerHandler::SetRemoteHost(const std::string& Value) {
  std::lock_guard guard(FKeyLock);
  FRemoteHost = Value;
}

void TServerHandler::CloseConnection(const std::string& Reason) {
  DoLog(Reason + ReceiverName(), ChurnLevel());
  FClient->Close();
}

void TServerHandler::Start() {
  std::weak_ptr<TServerHandler> weak = WeakSelf<TServerHandler>();
  // The task holds only a weak pointer, so a pending timeout does not keep the handler alive; an
  // empty key when it fires means the handshake has not passed.
  AddQueueTask(
      [weak] {
        auto self = weak.lock();
        if (self && self->PubKey().IsEmpty())
          self->CloseConnection("Close connection (key verification time expired) ");
      },
      KeyVerificationTimeout);
  auto core = AppCore();
  // Without a core no version or sample goes out, but the timer above still closes the unproven
  // connection.
  if (!core) return;
  DoLog("Send version and sample for signature to " + ReceiverName(), TLevel::DEBUG);
  SendRequest(TPacketType::Version, BytesOfText(core->GetAppVersion()), nullptr, nullptr);
  TBytes sample = RandomSample();
  {
    std::lock_guard guard(FKeyLock);
    // The sample is stored before it is sent, so an answer handled on another thread can already
    // compare against it.
    FBytesForSign = sample;
  }
  SendRequest(TPacketType::SignSample, sample, nullptr, nullptr);
}

void TServerHandler::Ping() {
  // The flag is shared by the timeout task and the response callback; only an answer that arrives
  // sets it and spares the connection.
  auto pinged = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<TServerHandler> weak = WeakSelf<TServerHandler>();
  AddQueueTask(
      [weak, pinged] {
        if (pinged->load()) return;
        if (auto self = weak.lock()) self->CloseConnection("Close connection (ping time expired) ");
      },
      PingTimeout);
  SendRequest(TPacketType::Ping, {}, nullptr, [pinged](const TBytes&, bool) { pinged->store(true); });
}

void TServerHandler::ClientReceive(TConnection& Client, const TBytes& Bytes) {
  try {
    TCustomHandler::ClientReceive(Client, Bytes);
  } catch (const std::exception& E) {
    // Once the key is proven the exception goes to the caller; before that the connection is
    // simply closed.
    if (State() == TConnectionState::Passed) throw;
    CloseConnection("Close connection (" + std::string(E.what()) + ") ");
  }
}

int32_t TServerHandler::FrameLimit() {
  return State() == TConnectionState::Passed ? MaxFrameLength : MaxUnapprovedFrameLength;
}

void TServerHandler::DoReceived(const TRequest& Request) {
  switch (Request.PacketType) {
    case TPacketType::Response: {
      TRequestTask task;
      // Only the answer to the SignSample request starts the key check; other responses are
      // settled by ProcessResponse alone.
      if (ProcessResponse(Request.Id, Request.Body, task) && task.PacketType == TPacketType::SignSample)
        DoKeyAnswer(Request.Body);
      break;
    }
    case TPacketType::BlocksCount: {
      auto core = AppCore();
      if (!core) return;
      SendResponse(Request.Id, TPacketType::Response, TCode::BytesOf(core->RecordsCount()));
      break;
    }
    case TPacketType::Transaction:
      DoTransaction(Request);
      break;
    case TPacketType::SyncRequest:
      DoSyncRequest(Request);
      break;
    default:
      // Unknown packet types get StatusFailure followed by UnsupportedText, rather than being
      // dropped.
      SendResponse(Request.Id, TPacketType::Response,
                   StatusAnswer(StatusFailure, BytesOfText(UnsupportedText)));
      break;
  }
}

void TServerHandler::DoKeyAnswer(const TBytes& Body) {
  try {
    // The body is the public key's TPublicKey::Size bytes, followed by the signature over the
    // stored sample.
    Require(Body.size() >= TPublicKey::Size, "incorrect bytes");
    const std::span<const uint8_t> body(Body);
    const TPublicKey pubKey(body.first(TPublicKey::Size));
    const std::span<const uint8_t> sign = body.subspan(TPublicKey::Size);
    TBytes signer;
    if (!TryRecoverAddress(BytesForSign(), sign, signer)) Fail("Incorrect sign");
    const TAddress address = pubKey.Address();
    // The address recovered from the signature must equal the key's own address, which proves that
    // the peer signed with that key.
    if (signer.size() != TAddress::Size || TAddress(signer) != address) Fail("Incorrect sign");
    // A duplicate key leaves the state unpassed, so the verification timer later closes this
    // connection.
    if (FNetCore && FNetCore->ServerConnectionExists(pubKey)) {
      SendResponse(TPacketType::KeyAlreadyUsesError, BytesOfText("Key already in use"));
      return;
    }
    const std::string shortAddress = address.ShortName();
    {
      std::lock_guard guard(FKeyLock);
      // The key and short address are set together under the lock, so readers never see one
      // without the other.
      FPubKey = pubKey;
      FShortAddress = shortAddress;
    }
    SetReceiverName(FClient->Name() + "/" + shortAddress);
    SetState(TConnectionState::Passed);
    DoLog("Connection " + ReceiverName() + " passed", TLevel::INFO);
    SendResponse(TPacketType::Approved, BytesOfText("Passed"));
  } catch (const std::exception& E) {
    // Every failure is answered with InitConnectError and the connection is left open; the
    // verification timeout ends it.
    SendResponse(TPacketType::InitConnectError, BytesOfText(E.what()));
  }
}

void TServerHandler::DoTransaction(const TRequest& Request) {
  // The requests of a peer that has not proven its key come with the churn of connections.
  DoLog(fmt::format("Received transactions data from {} ({} bytes)", ReceiverName(), Request.Body.size()),
        ChurnLevel());
  auto core = AppCore();
  if (!core) return;
  const uint64_t id = Request.Id;
  try {
    // DoValidation throws on a rejected body, and the catch below turns that into a failure answer
    // under the same id.
    const TBytes validated = core->DoValidation(Request.Body);
    if (!FNetCore) Fail("No connected clients");
    std::shared_ptr<IConnection> upstream = FNetCore->GetAnyServer(true);
    std::weak_ptr<TServerHandler> weak = WeakSelf<TServerHandler>();
    // The upstream answer comes back later on another connection; the request id captured here
    // routes it to the downstream request.
    upstream->SendRequest(TPacketType::ValidatedTransaction, validated, nullptr,
                          [weak, id](const TBytes& Data, bool Success) {
                            // The downstream connection may be gone meanwhile: then the answer
                            // has nobody to go to.
                            if (auto self = weak.lock())
                              self->SendResponse(id, TPacketType::Response,
                                                 StatusAnswer(Success ? StatusSuccess : StatusFailure, Data));
                          });
  } catch (const std::exception& E) {
    DoLog("Can not validate: " + std::string(E.what()), ChurnLevel());
    SendResponse(id, TPacketType::Response,
                 StatusAnswer(StatusFailure, BytesOfText("arch." + std::string(E.what()))));
  }
}

void TServerHandler::DoSyncRequest(const TRequest& Request) {
  // A body too short to hold the starting index is dropped without an answer.
  if (Request.Body.size() < sizeof(uint64_t)) return;
  auto core = AppCore();
  if (!core) return;
  const int64_t count = core->RecordsCount();
  const uint64_t from = TCode::ValueOf<uint64_t>(Request.Body);
  // With 10 records, from = 3 sends ReadRawData(3), while from = 10 or a negative count sends
  // empty BlockchainData.
  if (count >= 0 && from < static_cast<uint64_t>(count)) {
    const TBytes data = core->ReadRawData(static_cast<int64_t>(from));
    DoLog(fmt::format("Send blockchain data to {} ({} bytes)", ReceiverName(), data.size()), ChurnLevel());
    SendResponse(TPacketType::BlockchainData, data);
  } else {
    SendResponse(TPacketType::BlockchainData, {});
  }
}

}  // namespace veltra
