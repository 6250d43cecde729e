#pragma once

// The routes that concern the node itself: peer connections, version, record count, and
// key pairs for wallets.

#include <string>

#include "http/web_base.h"

namespace veltra {

// "none", "connected", "passed", "failed".
std::string ConnectionStateText(TConnectionState State);

class TNodeEndpoints : public TEndpointsBase {
 public:
  // GET /net: {"servers":[{"name","state"}...],"clients":[...]}
  void DoNetStats(const TRequest& Request, TResponse& Response);
  // GET /version: {"version"}
  void Version(const TRequest& Request, TResponse& Response);
  // GET /keys/new: {"seed_phrase","private_key","public_key","address"}
  void DoNewKeys(const TRequest& Request, TResponse& Response);
  // POST /keys/recover, body "seed_phrase": {"private_key","public_key","address"}
  void DoRecoverKeys(const TRequest& Request, TResponse& Response);
  // GET /blockscount: {"blocksCount"}
  void BlocksCount(const TRequest& Request, TResponse& Response);
};

}  // namespace veltra
