/*
 * Implements the proof-of-work helpers declared in the header and the fee total of a raw record
 * batch. HashToUInt64 uses ReverseBytes to turn a digest's leading bytes into a number.
 * GetMiningHash feeds the nonce ahead of the records into one SHA-256. SumFee walks a batch record
 * by record under the core's lock and adds the fees of the four fee-bearing transaction types.
 */
#include "storage/blockchain_pow.h"

#include <cryptopp/sha.h>

#include <array>
#include <string>

#include "common/app_logs.h"
#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "storage/blockchain_core.h"

namespace veltra {

void ReverseBytes(const uint8_t* source, uint8_t count, uint8_t* destination) {
  for (unsigned i = 0; i < count; ++i) destination[count - 1u - i] = source[i];
}

uint64_t HashToUInt64(std::span<const uint8_t> hash) {
  std::array<uint8_t, 8> head{};
  for (size_t i = 0; i < head.size() && i < hash.size(); ++i) head[i] = hash[i];
  uint64_t value = 0;
  // Reversing into value's own storage makes head[0] the most significant byte on a little-endian
  // host: head 01 02 … 08 gives 0x0102030405060708.
  ReverseBytes(head.data(), 8, reinterpret_cast<uint8_t*>(&value));
  return value;
}

TBytes GetMiningHash(uint64_t Nonce, std::span<const uint8_t> Data) {
  CryptoPP::SHA256 sha;
  const TBytes nonce = TCode::BytesOf(Nonce);
  sha.Update(nonce.data(), nonce.size());
  if (!Data.empty()) sha.Update(Data.data(), Data.size());
  TBytes digest(CryptoPP::SHA256::DIGESTSIZE);
  sha.Final(digest.data());
  return digest;
}

uint64_t TBlockchainCore::SumFee(std::span<const uint8_t> Bytes) {
  auto guard = Lock(*this);
  uint64_t Sum = 0;
  size_t Offset = 0;   // just after the current record's length prefix
  size_t _Offset = 0;  // just after its type code
  try {
    // Bounds-checked: a malformed batch raises ERangeError instead of being read past its end.
    TRawBatchReader reader(Bytes);
    TRawRecord rec;
    for (;;) {
      // Both offsets are set before Next, so if reading throws, the logged offsets point into the
      // failing record rather than the previous one.
      Offset = reader.Offset() + RAW_LENGTH_SIZE;
      _Offset = Offset + TYPE_CODE_SIZE;
      if (!reader.Next(rec)) break;
      switch (rec.TypeCode) {
        case MINT_TRANSACTION:
          Sum += TMint::From(rec.Body).Fee;
          break;
        case TRANSFER_TRANSACTION:
          Sum += TTransfer::From(rec.Body).Data.Fee;
          break;
        case STAKE_TRANSACTION:
          Sum += TStake::From(rec.Body).Data.Fee;
          break;
        case UNSTAKE_TRANSACTION:
          Sum += TUnstake::From(rec.Body).Data.Fee;
          break;
        default:
          break;  // every other type, known or not, adds nothing
      }
    }
  } catch (const std::exception& e) {
    Log(std::string("!! TBlockchainCore.SumFee: ") + e.what(), TLevel::DEBUG);
    Log("!! Result: " + std::to_string(Sum), TLevel::DEBUG);
    Log("!! Offset: " + std::to_string(Offset), TLevel::DEBUG);
    Log("!! _Offset: " + std::to_string(_Offset), TLevel::DEBUG);
    // Rethrows after logging, so a caller never receives a partial sum.
    throw;
  }
  return Sum;
}

}  // namespace veltra
