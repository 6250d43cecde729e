/*
 * Answers the node routes of TNodeEndpoints: network statistics, version text, new or recovered
 * keys, and a count. Each answer comes from one call on Core() and is sent as a JSON object.
 */
#include "http/web_node.h"

namespace veltra {

// Turns a connection state into the lower-case text used in the "state" member of the network
// statistics.
std::string ConnectionStateText(TConnectionState State) {
  switch (State) {
    case TConnectionState::None:
      return "none";
    case TConnectionState::Connected:
      return "connected";
    case TConnectionState::Passed:
      return "passed";
    case TConnectionState::Failed:
      return "failed";
  }
  // Reached only for a value outside the four named states, which is also answered as "none".
  return "none";
}

namespace {

// Each node becomes {"name","state"}. An empty vector gives an empty array, so "servers" and
// "clients" are always present.
TJSONReply NodesToJSON(const std::vector<TNetNode>& Nodes) {
  TJSONReply list = TJSONReply::array();
  for (const auto& node : Nodes) {
    TJSONReply item = TJSONReply::object();
    item["name"] = node.Name;
    item["state"] = ConnectionStateText(node.State);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

void TNodeEndpoints::DoNetStats(const TRequest&, TResponse& Response) {
  const TNetStatistics stats = Core()->GetNetStats();
  TJSONReply obj = TJSONReply::object();
  obj["servers"] = NodesToJSON(stats.Servers);
  obj["clients"] = NodesToJSON(stats.Clients);
  Response.SetJsonContent(JSONToBytes(obj));
}

void TNodeEndpoints::Version(const TRequest&, TResponse& Response) {
  Response.SetJsonContent(PairToJSON("version", Core()->GetAppVersionText()));
}

void TNodeEndpoints::DoNewKeys(const TRequest&, TResponse& Response) {
  std::string seed, prKey, pubKey, address;
  // GenNewKeys fills all four strings, and they are answered together with the seed phrase.
  Core()->GenNewKeys(seed, prKey, pubKey, address);
  TJSONReply obj = TJSONReply::object();
  obj["seed_phrase"] = seed;
  obj["private_key"] = prKey;
  obj["public_key"] = pubKey;
  obj["address"] = address;
  Response.SetJsonContent(JSONToBytes(obj));
}

void TNodeEndpoints::DoRecoverKeys(const TRequest& Request, TResponse& Response) {
  const TJSONObject body = ParseBody(Request.Content);
  const std::string seed = ReadText(body, "seed_phrase");
  std::string pubKey, prKey, address;
  // DoRecoverKeys takes the public key before the private key, unlike GenNewKeys. Each value is
  // answered under its own name, so the order of the members does not depend on this.
  Core()->DoRecoverKeys(seed, pubKey, prKey, address);
  TJSONReply obj = TJSONReply::object();
  obj["private_key"] = prKey;
  obj["public_key"] = pubKey;
  obj["address"] = address;
  Response.SetJsonContent(JSONToBytes(obj));
}

void TNodeEndpoints::BlocksCount(const TRequest&, TResponse& Response) {
  // The count the store publishes once its records can be read: the same number the store's
  // monitor would give, without waiting for a write or a list build that holds it.
  TJSONReply obj = TJSONReply::object();
  obj["blocksCount"] = Core()->RecordsHeld();
  Response.SetJsonContent(JSONToBytes(obj));
}

}  // namespace veltra
