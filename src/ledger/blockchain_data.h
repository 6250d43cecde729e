#pragma once

// Raw records and raw batches, the record type codes, the common frame of the signed
// fixed-image records, and the field-wise records: token mint, liquidity mint, burn,
// icon, and the block record.
//
// Raw record (little-endian): length L (u32, the bytes that follow), type code (u16),
// body (L - 2 bytes). A raw batch is raw records back to back. A payload is a raw record
// without its length prefix (type code and body).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/app_date_utils.h"
#include "common/app_exceptions.h"
#include "common/app_types.h"
#include "crypto/crypto_types.h"

namespace veltra {

// ---- type codes -----------------------------------------------------------------------
inline constexpr uint16_t TRANSFER_TRANSACTION = 1;
inline constexpr uint16_t MINT_TRANSACTION = 2;
inline constexpr uint16_t STAKE_TRANSACTION = 3;
inline constexpr uint16_t UNSTAKE_TRANSACTION = 4;
inline constexpr uint16_t MIGRATE_TRANSACTION = 5;
inline constexpr uint16_t VALIDATE40_TRANSACTION = 6;
inline constexpr uint16_t VALIDATE40X4_TRANSACTION = 7;
inline constexpr uint16_t MINEBLOCK_TRANSACTION = 8;
inline constexpr uint16_t VALIDATE_TRANSACTION = 9;
inline constexpr uint16_t ICON_TRANSACTION = 16;
inline constexpr uint16_t LIQUIDITYMINT_TRANSACTION = 17;
inline constexpr uint16_t BURN_TRANSACTION = 18;

// True for the twelve codes above.
bool IsKnownTypeCode(uint16_t typeCode);

// ---- raw records and batches ------------------------------------------------------------
inline constexpr size_t RAW_LENGTH_SIZE = 4;  // the u32 length prefix
inline constexpr size_t TYPE_CODE_SIZE = 2;   // the u16 type code
inline constexpr size_t RAW_HEADER_SIZE = RAW_LENGTH_SIZE + TYPE_CODE_SIZE;

// One raw record inside a batch; the spans point into the batch.
struct TRawRecord {
  size_t Offset = 0;  // where the record starts in the batch
  uint16_t TypeCode = 0;
  std::span<const uint8_t> Body;  // L - 2 bytes behind the type code
  std::span<const uint8_t> Raw;   // the whole record, length prefix included
};

// Walks a raw batch record by record. Next() raises ERangeError, before handing out the
// record, when the length prefix is cut short, when L cannot hold the type code (L < 2),
// or when L runs past the end of the batch.
class TRawBatchReader {
 public:
  explicit TRawBatchReader(std::span<const uint8_t> batch) : FBatch(batch) {}
  // Reads the record at the current offset into record and steps past it; false at the
  // end of the batch.
  bool Next(TRawRecord& record);
  size_t Offset() const { return FOffset; }

 private:
  std::span<const uint8_t> FBatch;
  size_t FOffset = 0;
};

// Every record of a batch, in order; the same checks as TRawBatchReader.
std::vector<TRawRecord> ReadRawBatch(std::span<const uint8_t> batch);

// A payload (type code and body) split into its parts; ERangeError below 2 bytes.
struct TPayload {
  uint16_t TypeCode = 0;
  std::span<const uint8_t> Body;
};
TPayload ReadPayload(std::span<const uint8_t> payload);

// The raw record of a body: length (2 + body size), type code, body. ERangeError when the
// length does not fit in 32 bits.
TBytes MakeRawRecord(uint16_t typeCode, std::span<const uint8_t> body);

// The raw record of any record type below (its TypeCode and ToBytes()).
template <typename TRecord>
TBytes ToRawRecord(const TRecord& record) {
  const TBytes body = record.ToBytes();
  return MakeRawRecord(TRecord::TypeCode, body);
}

// ---- hash and signature helpers shared by all signed records ---------------------------
namespace ledger_detail {
THashValue HashOf(std::span<const uint8_t> dataForHash);
// Keccak-256 of dataForHash followed by the 65 signature bytes.
THashValue TxHashOf(std::span<const uint8_t> dataForHash, const TSign& sign);
TSign SignHash(const THashValue& dataHash, const TPrivateKey& privateKey);
// Raises ERequireException cannotRecoverMessage when no signer can be recovered, and
// "wrong sign, address differs" when the signer is not sender.
void CheckSignOf(const THashValue& dataHash, const TSign& sign, const TAddress& sender,
                 const char* cannotRecoverMessage);
TAddress RecoverSigner(const THashValue& dataHash, const TSign& sign);
[[noreturn]] void ThrowShortImage(const char* recordName, size_t size, size_t need);
}  // namespace ledger_detail

inline constexpr const char* WRONG_SIGN = "wrong sign";
inline constexpr const char* WRONG_SIGN_CAN_NOT_RECOVER = "wrong sign, can not recover";
inline constexpr const char* WRONG_SIGN_ADDRESS_DIFFERS = "wrong sign, address differs";

// ---- the frame of the fixed-image records -----------------------------------------------
// SenderAddress (20) at 0, 4 zero bytes, the data block Data (N bytes) at 24, Date at
// 24 + N, Sign (65) at 32 + N, 7 zero bytes; record size 104 + N. The image is kept whole,
// gap bytes included, so a received record hashes exactly as it was sent. The data block
// is what is signed.
//
// TSelf supplies: TypeCode, RecordName (for messages) and CannotRecoverMessage.
template <typename TSelf, typename TDataBlock, bool AHasTxHash = true>
struct TFixedRecord {
  static_assert(std::is_trivially_copyable_v<TDataBlock> && std::is_standard_layout_v<TDataBlock>);
  static_assert(alignof(TDataBlock) == 8 && sizeof(TDataBlock) % 8 == 0);
  static constexpr size_t DataSize = sizeof(TDataBlock);
  static constexpr size_t RecordSize = 104 + DataSize;
  static constexpr size_t DataOffset = 24;
  static constexpr size_t DateOffset = 24 + DataSize;
  static constexpr size_t SignOffset = 32 + DataSize;

  TAddress SenderAddress{};
  uint8_t Fill[4]{};
  TDataBlock Data{};
  TUnixTimestamp Date = 0;
  TSign Sign{};
  uint8_t Tail[7]{};

  // The N bytes of the data block.
  TBytes DataForHash() const { return TBytes(DataBytes().begin(), DataBytes().end()); }
  THashValue DataHash() const { return ledger_detail::HashOf(DataBytes()); }
  // The transaction hash: Keccak-256 of the data block followed by Sign.
  THashValue Hash() const requires AHasTxHash { return ledger_detail::TxHashOf(DataBytes(), Sign); }
  void SignBy(const TPrivateKey& privateKey) { Sign = ledger_detail::SignHash(DataHash(), privateKey); }
  void CheckSign() const {
    ledger_detail::CheckSignOf(DataHash(), Sign, SenderAddress, TSelf::CannotRecoverMessage);
  }

  // The whole image, RecordSize bytes.
  TBytes ToBytes() const {
    TBytes out(RecordSize);
    std::memcpy(out.data(), this, RecordSize);
    return out;
  }
  explicit operator TBytes() const { return ToBytes(); }

  // Takes the first RecordSize bytes of body as the record; bytes beyond belong to no
  // field. ERangeError when body is shorter than the record.
  static TSelf From(std::span<const uint8_t> body) {
    static_assert(sizeof(TSelf) == RecordSize && std::is_trivially_copyable_v<TSelf>);
    if (body.size() < RecordSize) ledger_detail::ThrowShortImage(TSelf::RecordName, body.size(), RecordSize);
    TSelf record;
    std::memcpy(static_cast<void*>(&record), body.data(), RecordSize);
    return record;
  }

  std::span<const uint8_t> DataBytes() const { return {reinterpret_cast<const uint8_t*>(&Data), DataSize}; }
};

// Checks at compile time that a fixed record has the frame's layout with no padding.
#define VELTRA_CHECK_FIXED_FRAME(T)                                               \
  static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>); \
  static_assert(sizeof(T) == T::RecordSize && alignof(T) == 8);                   \
  static_assert(offsetof(T, SenderAddress) == 0 && offsetof(T, Fill) == 20);      \
  static_assert(offsetof(T, Data) == 24 && offsetof(T, Date) == T::DateOffset);   \
  static_assert(offsetof(T, Sign) == T::SignOffset && offsetof(T, Tail) == T::SignOffset + 65)

// ---- block ----------------------------------------------------------------------------
// Block data (96 bytes): what a miner proves and signs.
struct TBlockData {
  uint64_t Nonce = 0;
  THashValue Hash{};           // the proof-of-work hash
  THashValue PrevBlockHash{};  // Hash of the previous block record; zero for the first
  uint64_t IndexTo = 0;        // last ledger record covered
  uint64_t StakeAmount = 0;    // the miner's stake
  uint64_t Reward = 0;         // fees of the covered records
};
static_assert(sizeof(TBlockData) == 96 && alignof(TBlockData) == 8);
static_assert(offsetof(TBlockData, Nonce) == 0 && offsetof(TBlockData, Hash) == 8);
static_assert(offsetof(TBlockData, PrevBlockHash) == 40 && offsetof(TBlockData, IndexTo) == 72);
static_assert(offsetof(TBlockData, StakeAmount) == 80 && offsetof(TBlockData, Reward) == 88);

// Block record (type 8, 200 bytes). It has no transaction hash: a block is known by
// Data.Hash.
struct TBlock : TFixedRecord<TBlock, TBlockData, false> {
  static constexpr uint16_t TypeCode = MINEBLOCK_TRANSACTION;
  static constexpr const char* RecordName = "block";
  static constexpr const char* CannotRecoverMessage = WRONG_SIGN;

  // The signer's address; raises the recovery's own error when none can be recovered.
  TAddress RecoverAddress() const { return ledger_detail::RecoverSigner(DataHash(), Sign); }
};
VELTRA_CHECK_FIXED_FRAME(TBlock);
static_assert(TBlock::RecordSize == 200 && TBlock::DateOffset == 120 && TBlock::SignOffset == 128);

// ---- field-wise records ---------------------------------------------------------------
// Token mint (type 2). Body: SenderAddress (20), No (4), Name, Ticker (coded strings),
// Digits (1), Amount (8), Fee (8), Description, IconURL (coded strings), Date (8),
// Sign (65); 130 bytes with empty texts.
struct TMint {
  static constexpr uint16_t TypeCode = MINT_TRANSACTION;
  static constexpr size_t MinBodySize = 130;

  TAddress SenderAddress{};
  uint32_t No = 0;
  std::string Name;
  std::string Ticker;
  uint8_t Digits = 0;
  uint64_t Amount = 0;
  uint64_t Fee = 0;
  std::string Description;
  std::string IconURL;
  TUnixTimestamp Date = 0;
  TSign Sign{};

  TBytes ToBytes() const;
  explicit operator TBytes() const { return ToBytes(); }
  // Reads the fields from the start of body; ERangeError when one runs past its end or a
  // text count is negative.
  static TMint From(std::span<const uint8_t> body);

  // No, Name, Ticker, Digits, Amount, Fee, Description, IconURL as in the body.
  TBytes DataForHash() const;
  THashValue DataHash() const;
  THashValue Hash() const;
  void SignBy(const TPrivateKey& privateKey);
  void CheckSign() const;
  TAddress RecoverAddress() const;

  bool operator==(const TMint&) const = default;
};

// Token mint with liquidity (type 17): the mint with Liquidity (8) behind Amount, in the
// body and in the signed data; 138 bytes with empty texts.
struct TLiquidityMint {
  static constexpr uint16_t TypeCode = LIQUIDITYMINT_TRANSACTION;
  static constexpr size_t MinBodySize = 138;

  TAddress SenderAddress{};
  uint32_t No = 0;
  std::string Name;
  std::string Ticker;
  uint8_t Digits = 0;
  uint64_t Amount = 0;
  uint64_t Liquidity = 0;
  uint64_t Fee = 0;
  std::string Description;
  std::string IconURL;
  TUnixTimestamp Date = 0;
  TSign Sign{};

  TBytes ToBytes() const;
  explicit operator TBytes() const { return ToBytes(); }
  static TLiquidityMint From(std::span<const uint8_t> body);

  TBytes DataForHash() const;
  THashValue DataHash() const;
  THashValue Hash() const;
  void SignBy(const TPrivateKey& privateKey);
  void CheckSign() const;
  TAddress RecoverAddress() const;

  bool operator==(const TLiquidityMint&) const = default;
};

// Token burn (type 18). Body, 121 bytes: SenderAddress 0, No 20, TokenId 24, Amount 32,
// Fee 40, Date 48, Sign 56. Signs No, TokenId and Amount only (20 bytes): the fee lies
// outside the hashes, as in the burn records already in ledgers.
struct TBurn {
  static constexpr uint16_t TypeCode = BURN_TRANSACTION;
  static constexpr size_t BodySize = 121;

  TAddress SenderAddress{};
  uint32_t No = 0;
  uint64_t TokenId = 0;
  uint64_t Amount = 0;
  uint64_t Fee = 0;
  TUnixTimestamp Date = 0;
  TSign Sign{};

  TBytes ToBytes() const;
  explicit operator TBytes() const { return ToBytes(); }
  static TBurn From(std::span<const uint8_t> body);

  TBytes DataForHash() const;
  THashValue DataHash() const;
  THashValue Hash() const;
  void SignBy(const TPrivateKey& privateKey);
  void CheckSign() const;

  bool operator==(const TBurn&) const = default;
};

// Token icon (type 16): the PNG bytes of a token's icon; unsigned, no sender.
// Body: signed 32-bit count N, then N bytes.
struct TIconData {
  static constexpr uint16_t TypeCode = ICON_TRANSACTION;

  TBytes Bytes;

  TBytes ToBytes() const;
  explicit operator TBytes() const { return ToBytes(); }
  // ERangeError for a negative count or one running past the end of body.
  static TIconData From(std::span<const uint8_t> body);

  bool operator==(const TIconData&) const = default;
};

}  // namespace veltra
