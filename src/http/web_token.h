#pragma once

// The routes of the ledger's tokens: mint, burn, transfer, balance and token data. Tokens
// are found by ticker, upper-cased (ASCII letters) before the look-up except in the mint,
// whose builder upper-cases it the same way before it is stored.

#include "http/web_base.h"
#include "ledger/blockchain_types.h"

namespace veltra {

// {"id","name","ticker","description","iconURL","ownerAddress","decimals"}.
TJSONReply TokenToJSON(const TToken& Token);

class TTokenEndpoints : public TEndpointsBase {
 public:
  // POST /token/mint: "name", "ticker", "description", "decimals", "amount", ("liquidity"),
  // ("icon" as hex), "private_key": {"hash"}.
  void DoTokenMint(const TRequest& Request, TResponse& Response);
  // POST /token/burn: "amount", "ticker", "private_key": {"hash"}.
  void DoTokenBurn(const TRequest& Request, TResponse& Response);
  // POST /token/transfer: "from", "to", "private_key", "amount", "ticker": {"hash"}.
  void DoTokenTransfer(const TRequest& Request, TResponse& Response);
  // GET /token/balance/byaddress?address=&ticker=: {"balance"}.
  void GetTokenBalance(const TRequest& Request, TResponse& Response);
  // GET /token/info?ticker=: the token object.
  void GetTokenInfo(const TRequest& Request, TResponse& Response);
};

}  // namespace veltra
