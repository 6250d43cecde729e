#pragma once

// The interfaces through which the parts of the peer network see each other: one peer
// connection's protocol handler (IConnection) and the network core (INetCore).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/app_intf.h"  // TConnectionState
#include "common/app_types.h"
#include "crypto/crypto_types.h"
#include "net/net_event.h"

namespace veltra {

// The one-byte packet type of a peer frame; its values are declared with the frame.
enum class TPacketType : uint8_t;

// Called once with the answer's bytes and whether the answer reports success.
using TRequestCallback = std::function<void(const TBytes& Data, bool Success)>;

// One peer connection's protocol handler as the rest of the network uses it. The network
// core owns the handlers; references handed out through this interface are shared
// pointers, so a caller blocked in DoRequest keeps its handler alive until it returns.
class IConnection {
 public:
  virtual ~IConnection() = default;
  // Sends a request and blocks until its answer; raises on time-out or a failure answer.
  virtual TBytes DoRequest(TPacketType PacketType, const TBytes& Body) = 0;
  // Sends a request without blocking; Wait and CallbackProc may each be empty.
  virtual void SendRequest(TPacketType PacketType, const TBytes& Body, std::shared_ptr<IWait> Wait,
                           TRequestCallback CallbackProc) = 0;
  // The name under which the handler shows its peer.
  virtual std::string ReceiverName() = 0;
  virtual TConnectionState State() = 0;
};

// The network core as its handlers use it.
class INetCore {
 public:
  virtual ~INetCore() = default;
  // True when an accepted connection already carries this public key.
  virtual bool ServerConnectionExists(const TPublicKey& PubKey) = 0;
  // DoRequest on a randomly chosen approved outgoing connection.
  virtual TBytes SendRequestToAnyServer(TPacketType PacketType, const TBytes& Body) = 0;
  // The approved accepted connections with a key other than IgnorePubKey, in random order.
  virtual std::vector<std::shared_ptr<IConnection>> GetValidators(const TPublicKey& IgnorePubKey) = 0;
  // A randomly chosen approved outgoing connection; when there is none, raises if Required,
  // else returns an empty pointer.
  virtual std::shared_ptr<IConnection> GetAnyServer(bool Required) = 0;
};

}  // namespace veltra
