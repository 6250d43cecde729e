// Raw batches arrive from peers and HTTP clients: the batch reader and every record reader
// must either read a record or raise ERangeError, never read outside their input, and
// read back what they write.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ledger/blockchain_data.h"
#include "ledger/blockchain_transactions.h"
#include "ledger/blockchain_types.h"
#include "ledger/icon_utils.h"

namespace {

using namespace veltra;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A fixed image reads as exactly its first RecordSize bytes, and its hashes can be taken.
template <typename T>
void FixedRecord(std::span<const uint8_t> body) {
  const T record = T::From(body);
  const TBytes image = record.ToBytes();
  Check(image.size() == T::RecordSize && std::equal(image.begin(), image.end(), body.begin()));
  (void)record.DataHash();
}

// A field-wise record re-encodes to bytes that read back to the same record.
template <typename T>
void FieldWiseRecord(std::span<const uint8_t> body) {
  const T record = T::From(body);
  const TBytes again = record.ToBytes();
  Check(T::From(again) == record);
  (void)record.DataForHash();
}

void ReadRecord(const TRawRecord& raw) {
  try {
    switch (raw.TypeCode) {
      case TRANSFER_TRANSACTION:
        FixedRecord<TTransfer>(raw.Body);
        break;
      case MINT_TRANSACTION:
        FieldWiseRecord<TMint>(raw.Body);
        break;
      case STAKE_TRANSACTION:
        FixedRecord<TStake>(raw.Body);
        break;
      case UNSTAKE_TRANSACTION:
        FixedRecord<TUnstake>(raw.Body);
        break;
      case MIGRATE_TRANSACTION:
        FixedRecord<TMigrate>(raw.Body);
        break;
      case VALIDATE40_TRANSACTION:
        FixedRecord<TValidate40>(raw.Body);
        break;
      case VALIDATE40X4_TRANSACTION:
        FixedRecord<TValidate40x4>(raw.Body);
        break;
      case MINEBLOCK_TRANSACTION:
        FixedRecord<TBlock>(raw.Body);
        break;
      case VALIDATE_TRANSACTION:
        FixedRecord<TValidate>(raw.Body);
        break;
      case ICON_TRANSACTION: {
        const TIconData icon = TIconData::From(raw.Body);
        Check(TIconData::From(icon.ToBytes()) == icon);
        (void)IsValidIcon(icon.Bytes);
        break;
      }
      case LIQUIDITYMINT_TRANSACTION:
        FieldWiseRecord<TLiquidityMint>(raw.Body);
        break;
      case BURN_TRANSACTION:
        FieldWiseRecord<TBurn>(raw.Body);
        break;
      default:
        Check(!IsKnownTypeCode(raw.TypeCode));
        break;
    }
  } catch (const ERangeError&) {
    // A body too short for its type: refused.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> batch(data, size);
  size_t covered = 0;
  try {
    TRawBatchReader reader(batch);
    TRawRecord record;
    while (reader.Next(record)) {
      Check(record.Offset == covered && record.Raw.size() == record.Body.size() + RAW_HEADER_SIZE);
      Check(record.Raw.data() + record.Raw.size() <= data + size);
      covered += record.Raw.size();
      ReadRecord(record);
    }
    Check(covered == size);
  } catch (const ERangeError&) {
    Check(covered < size);
  }

  // The same bytes as one payload, and as a token byte form.
  try {
    const TPayload payload = ReadPayload(batch);
    ReadRecord(TRawRecord{0, payload.TypeCode, payload.Body, batch});
  } catch (const ERangeError&) {
  }
  try {
    int32_t offset = 0;
    const TToken token = TToken::From(batch, offset);
    Check(static_cast<size_t>(offset) <= size);
    int32_t again = 0;
    Check(TToken::From(token.ToBytes(), again) == token || token.ExRate != token.ExRate);  // NaN != NaN
  } catch (const ERangeError&) {
  }
  return 0;
}
