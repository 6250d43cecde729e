#pragma once

// The routes of the native coin, the transaction history and the blocks, and the JSON
// shapes of a transaction and of a block.

#include "http/web_base.h"
#include "ledger/blockchain_types.h"

namespace veltra {

// {"block","hash","type","no","date","address_from","address_to","amount","fee"} and, when
// the record has rewards, "transactions": [{"type","address","amount"}...].
TJSONReply TransactionInfoToJSON(const TTransactionInfo& Info);
// {"id","hash","prev_hash","nonce","index_to","date","miner","reward","stake"}.
TJSONReply BlockInfoToJSON(const TBlockInfo& Info);
// The same text as JSONToBytes(BlockInfoToJSON(Info)), appended to Out without building the
// tree (the rows of a block list).
void AppendBlockInfoJSON(TBytes& Out, const TBlockInfo& Info);

class TCoinEndpoints : public TEndpointsBase {
 public:
  // GET /coins/transfer?id=|hash=: the transaction object.
  void GetCoinTransferInfo(const TRequest& Request, TResponse& Response);
  // POST /coins/transfer: "to" (text, or a list of {"address","amount"}), "from",
  // ("amount"), "private_key": {"hash"}.
  void DoCoinTransfer(const TRequest& Request, TResponse& Response);
  // POST /coins/stake: "address", "amount", "private_key": {"hash"}.
  void DoCoinStake(const TRequest& Request, TResponse& Response);
  // GET /coins/stake?address=: {"staking_balance"}.
  void GetCoinStake(const TRequest& Request, TResponse& Response);
  // POST /coins/unstake: "address", "amount", "private_key": {"hash"}.
  void DoCoinUnstake(const TRequest& Request, TResponse& Response);
  // POST /coins/migrate: "from", "to", "amount", "private_key": {"hash"}.
  void DoMigrate(const TRequest& Request, TResponse& Response);
  // GET /coins/balance/byaddress?address=: {"balance"}.
  void GetCoinBalance(const TRequest& Request, TResponse& Response);
  // POST /coins/transfer/create-sign: "from", "to", "amount", "private_key": {"signed_tx"}.
  void CreateSignedTx(const TRequest& Request, TResponse& Response);
  // POST /coins/transfer/sign: "signed_tx": {"hash"}.
  void DoCoinSignedTransfer(const TRequest& Request, TResponse& Response);
  // GET /coins/transfers?rows=&skip=: {"transactions":[...]}.
  void GetCoinTransferHistory(const TRequest& Request, TResponse& Response);
  // GET /coins/transfers/user?address=&rows=&skip=: {"transactions":[...]}.
  void GetCoinTransferHistoryUser(const TRequest& Request, TResponse& Response);
  // GET /blocks?hash= : the block object; else ?rows=&skip=: {"blocks":[...]}.
  void GetBlockInfo(const TRequest& Request, TResponse& Response);
};

}  // namespace veltra
