#pragma once

// TServerHandler: the protocol side of a connection that another node (a downstream node)
// opened to this node's listening port. On start it tells the downstream node its version
// and sends it a random sample to sign; the signed answer proves the downstream node's key,
// and a key that another accepted connection already carries is refused. Whatever the
// handshake's outcome it serves the record count, synchronisation requests (the records
// that follow a given index) and transactions: it has them validated by the node core,
// which appends this node's validation record, and relays the result to one of this node's
// own upstream nodes, passing the upstream answer back under the id of the downstream
// request. It can also ping its peer and close the connection when no answer comes.
//
// The handler owns its connection. The node core is reached through AppCore(); while it is
// empty (shutdown) every packet that needs it is dropped without answer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/crypto_types.h"
#include "net/net_client_handler.h"  // the sample's alphabet and size
#include "net/net_custom_handler.h"
#include "net/net_socket_a.h"

namespace veltra {

// Milliseconds a downstream node has to prove its key, and to answer a ping.
inline constexpr uint64_t KeyVerificationTimeout = 5000;
inline constexpr uint64_t PingTimeout = 5000;
// The body of the answer to a packet type this side does not serve (after status 3).
inline constexpr char UnsupportedText[] = "Unsupported";

class TServerHandler : public TCustomHandler {
 public:
  // Use TCustomHandler::New<TServerHandler>(Client, NetCore). The receiver name is the
  // connection's name until the key is proven.
  TServerHandler(std::shared_ptr<TServerConnection> Client, INetCore* NetCore);
  // Detaches the connection's events and closes it (without waiting for its receive loop).
  ~TServerHandler() override;

  // Opens the handshake: the key check in 5 s, the version, the sample for signing
  // (SignSampleSize characters of SignSampleAlphabet, drawn from the system's random source).
  void Start();
  // Checks that the peer still answers; closes the connection when no answer comes in 5 s.
  void Ping();

  // The downstream node's proven key: all zero until the handshake passes.
  TPublicKey PubKey() const;
  // The last 6 hex digits of the proven key's address; empty until the handshake passes.
  std::string ShortAddress() const;
  // The sample sent for signing.
  TBytes BytesForSign() const;
  // The remote address of the connection as the network core read it at the accept (empty
  // when unknown); set before Start.
  std::string RemoteHost() const;
  void SetRemoteHost(const std::string& Value);
  // As TCustomHandler's, but a peer that has not proven its key and breaks the frames (or
  // finds no room for them) is one of a churn of connections: its connection is closed with
  // a DEBUG line, not an error.
  void ClientReceive(TConnection& Client, const TBytes& Bytes) override;

 protected:
  void DoReceived(const TRequest& Request) override;
  // MaxUnapprovedFrameLength until the key is proven, then MaxFrameLength.
  int32_t FrameLimit() override;

 private:
  void DoKeyAnswer(const TBytes& Body);
  void DoTransaction(const TRequest& Request);
  void DoSyncRequest(const TRequest& Request);
  void CloseConnection(const std::string& Reason);

  mutable std::mutex FKeyLock;  // FBytesForSign, FPubKey, FShortAddress
  TBytes FBytesForSign;
  TPublicKey FPubKey;
  std::string FShortAddress;
  std::string FRemoteHost;  // FKeyLock
};

}  // namespace veltra
