/*
 * Reads and writes ledger records. Raw batches are split into length-prefixed records whose spans
 * point back into the batch, and raw records are built from a type code and a body. The mint,
 * liquidity mint, burn and icon records are each encoded field by field and decoded through
 * TBodyReader, which adds the record's name to every range error. For the signed records, DataHash
 * is Keccak-256 of the signed fields, and Hash is Keccak-256 of those fields followed by the
 * signature. SignBy signs DataHash, while CheckSign recovers the signer from DataHash and compares
 * it with SenderAddress. The mint and liquidity mint share one set of templates and differ only in
 * the Liquidity field.
 */
#include "ledger/blockchain_data.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "crypto/crypto_ethereum_signer.h"

namespace veltra {

// Codes 10 to 15 and every code above 18 fall to the default case and count as unknown.
bool IsKnownTypeCode(uint16_t typeCode) {
  switch (typeCode) {
    case TRANSFER_TRANSACTION:
    case MINT_TRANSACTION:
    case STAKE_TRANSACTION:
    case UNSTAKE_TRANSACTION:
    case MIGRATE_TRANSACTION:
    case VALIDATE40_TRANSACTION:
    case VALIDATE40X4_TRANSACTION:
    case MINEBLOCK_TRANSACTION:
    case VALIDATE_TRANSACTION:
    case ICON_TRANSACTION:
    case LIQUIDITYMINT_TRANSACTION:
    case BURN_TRANSACTION:
      return true;
    default:
      return false;
  }
}

// ---- raw records and batches ------------------------------------------------------------

bool TRawBatchReader::Next(TRawRecord& record) {
  // Reaching the exact end of the batch ends the walk, so an empty batch yields no records.
  if (FOffset >= FBatch.size()) return false;
  const size_t remaining = FBatch.size() - FOffset;
  if (remaining < RAW_LENGTH_SIZE)
    throw ERangeError(
        fmt::format("raw record at offset {}: length field cut short ({} bytes left)", FOffset, remaining));
  uint32_t length;
  // The prefix is copied byte-wise, so it needs no alignment and is read in the host's byte order.
  std::memcpy(&length, FBatch.data() + FOffset, sizeof(length));
  if (length < TYPE_CODE_SIZE)
    throw ERangeError(
        fmt::format("raw record at offset {}: length {} cannot hold a type code", FOffset, length));
  // Comparing against the bytes left after the prefix avoids adding to FOffset, which could
  // overflow. Example: with 10 bytes left, a length of 7 fails, since only 6 bytes follow the
  // prefix.
  if (length > remaining - RAW_LENGTH_SIZE)
    throw ERangeError(
        fmt::format("raw record at offset {}: length {} runs past the end of the batch ({} bytes left)",
                    FOffset, length, remaining - RAW_LENGTH_SIZE));
  record.Offset = FOffset;
  // Raw covers the prefix plus length bytes, and Body skips the 6-byte header. Example: length 123
  // gives a 127-byte Raw and a 121-byte Body, the size of a burn body.
  record.Raw = FBatch.subspan(FOffset, RAW_LENGTH_SIZE + length);
  std::memcpy(&record.TypeCode, FBatch.data() + FOffset + RAW_LENGTH_SIZE, sizeof(record.TypeCode));
  record.Body = record.Raw.subspan(RAW_HEADER_SIZE);
  // The offset moves only after every check has passed, so a failed record leaves the reader where
  // it was.
  FOffset += RAW_LENGTH_SIZE + length;
  return true;
}

std::vector<TRawRecord> ReadRawBatch(std::span<const uint8_t> batch) {
  std::vector<TRawRecord> records;
  TRawBatchReader reader(batch);
  TRawRecord record;
  while (reader.Next(record)) records.push_back(record);
  return records;
}

TPayload ReadPayload(std::span<const uint8_t> payload) {
  if (payload.size() < TYPE_CODE_SIZE)
    throw ERangeError(fmt::format("record payload of {} bytes cannot hold a type code", payload.size()));
  TPayload result;
  std::memcpy(&result.TypeCode, payload.data(), sizeof(result.TypeCode));
  result.Body = payload.subspan(TYPE_CODE_SIZE);
  return result;
}

TBytes MakeRawRecord(uint16_t typeCode, std::span<const uint8_t> body) {
  // This keeps the two type-code bytes plus the body within the u32 length field.
  if (body.size() > std::numeric_limits<uint32_t>::max() - TYPE_CODE_SIZE)
    throw ERangeError(fmt::format("record body of {} bytes is too long for a raw record", body.size()));
  TBytes out;
  out.reserve(RAW_HEADER_SIZE + body.size());
  // The length counts the type code and the body, but not the prefix itself.
  TCode::Append<uint32_t>(out, static_cast<uint32_t>(TYPE_CODE_SIZE + body.size()));
  TCode::Append<uint16_t>(out, typeCode);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- hash and signature helpers ---------------------------------------------------------

namespace ledger_detail {

THashValue HashOf(std::span<const uint8_t> dataForHash) {
  THashValue hash;
  Keccak256(dataForHash, hash.Data);
  return hash;
}

THashValue TxHashOf(std::span<const uint8_t> dataForHash, const TSign& sign) {
  // The fixed records sign at most a few hundred bytes: hash them from the stack.
  std::array<uint8_t, 512> buffer;
  THashValue hash;
  // The stack path holds up to 447 bytes of signed data next to the 65-byte signature. A burn's 20
  // bytes fit, and longer data such as a mint with long texts takes the heap path below, which
  // hashes the same bytes.
  if (dataForHash.size() <= buffer.size() - TSign::Size) {
    std::memcpy(buffer.data(), dataForHash.data(), dataForHash.size());
    std::memcpy(buffer.data() + dataForHash.size(), sign.Data, TSign::Size);
    Keccak256(std::span<const uint8_t>(buffer.data(), dataForHash.size() + TSign::Size), hash.Data);
  } else {
    TBytes data(dataForHash.begin(), dataForHash.end());
    data.insert(data.end(), sign.Data, sign.Data + TSign::Size);
    Keccak256(data, hash.Data);
  }
  return hash;
}

TSign SignHash(const THashValue& dataHash, const TPrivateKey& privateKey) {
  return TSign(SignData(dataHash.Bytes(), privateKey.Bytes()));
}

void CheckSignOf(const THashValue& dataHash, const TSign& sign, const TAddress& sender,
                 const char* cannotRecoverMessage) {
  TBytes signer;
  // Recovery must succeed and must yield exactly a 20-byte address before the two addresses are
  // compared.
  Require(TryRecoverAddress(dataHash.Bytes(), sign.Bytes(), signer) && signer.size() == TAddress::Size,
          cannotRecoverMessage);
  Require(std::memcmp(signer.data(), sender.Data, TAddress::Size) == 0, WRONG_SIGN_ADDRESS_DIFFERS);
}

TAddress RecoverSigner(const THashValue& dataHash, const TSign& sign) {
  // Unlike CheckSignOf, this returns whatever address is recovered and compares it with nothing.
  return TAddress(veltra::RecoverAddress(dataHash.Bytes(), sign.Bytes()));
}

void ThrowShortImage(const char* recordName, size_t size, size_t need) {
  throw ERangeError(fmt::format("{} record too short: {} bytes, needs {}", recordName, size, need));
}

}  // namespace ledger_detail

// ---- field-wise readers and writers -----------------------------------------------------

namespace {

// Field readers over a body. The offset readers count in 32 bits, so a body is never
// looked at beyond 2^31 - 1 bytes (no record comes near that; a field that would reach
// further fails as running past the end). Every failure names the record.
class TBodyReader {
 public:
  // The body is clamped to 2^31 - 1 bytes, so the signed 32-bit offset and counts can always
  // address it.
  TBodyReader(std::span<const uint8_t> body, const char* recordName)
      : FBody(body.first(std::min<size_t>(body.size(), std::numeric_limits<int32_t>::max()))),
        FRecordName(recordName) {}

  template <typename T>
  T Value() {
    try {
      return TCode::ValueOf<T>(FBody, FOffset);
    } catch (const ERangeError& e) {
      // Malformed never returns, so the function needs no return after the catch.
      Malformed(e);
    }
  }
  std::string String() {
    try {
      return TCode::StringOf(FBody, FOffset);
    } catch (const ERangeError& e) {
      Malformed(e);
    }
  }
  TBytes Bytes(int32_t count) {
    // Only an icon's count comes from the data itself, so a negative value has to be rejected
    // here.
    if (count < 0)
      throw ERangeError(fmt::format("malformed {} record: negative byte count ({})", FRecordName, count));
    // The count is compared with the bytes left, not added to the offset. Example: in a 10-byte
    // body at offset 4, a count of 7 fails because only 6 bytes remain.
    if (static_cast<size_t>(count) > FBody.size() - static_cast<size_t>(FOffset))
      throw ERangeError(fmt::format("malformed {} record: {} bytes run past the end of its {}-byte body",
                                    FRecordName, count, FBody.size()));
    TBytes out(FBody.begin() + FOffset, FBody.begin() + FOffset + count);
    FOffset += count;
    return out;
  }
  template <typename T>
  void Fixed(T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    // A fixed field is copied as its raw sizeof(T) bytes, for example 20 for an address and 65 for
    // a signature.
    const auto bytes = Bytes(static_cast<int32_t>(sizeof(T)));
    std::memcpy(static_cast<void*>(&value), bytes.data(), sizeof(T));
  }

 private:
  [[noreturn]] void Malformed(const ERangeError& e) const {
    throw ERangeError(fmt::format("malformed {} record: {}", FRecordName, e.what()));
  }

  std::span<const uint8_t> FBody;
  const char* FRecordName;
  int32_t FOffset = 0;
};

void AppendFixed(TBytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The signed part of both mint records: No, Name, Ticker, Digits, Amount, [Liquidity,]
// Fee, Description, IconURL.
template <typename TAnyMint>
void AppendMintSignedFields(TBytes& out, const TAnyMint& mint) {
  // The order here must match MintFrom and the body layout. Any change alters DataHash and Hash,
  // so signatures on existing records would no longer check.
  TCode::Append<uint32_t>(out, mint.No);
  TCode::AppendString(out, mint.Name);
  TCode::AppendString(out, mint.Ticker);
  TCode::Append<uint8_t>(out, mint.Digits);
  TCode::Append<uint64_t>(out, mint.Amount);
  if constexpr (std::is_same_v<TAnyMint, TLiquidityMint>) TCode::Append<uint64_t>(out, mint.Liquidity);
  TCode::Append<uint64_t>(out, mint.Fee);
  TCode::AppendString(out, mint.Description);
  TCode::AppendString(out, mint.IconURL);
}

template <typename TAnyMint>
TBytes MintBytes(const TAnyMint& mint) {
  TBytes out;
  // MinBodySize covers the fixed fields and the empty text codes. Adding the text sizes only sizes
  // the reservation and does not bound the output.
  out.reserve(TAnyMint::MinBodySize + mint.Name.size() + mint.Ticker.size() + mint.Description.size() +
              mint.IconURL.size());
  // The sender and Date are written around the signed fields, so neither is covered by the
  // signature.
  AppendFixed(out, mint.SenderAddress.Bytes());
  AppendMintSignedFields(out, mint);
  TCode::Append<TUnixTimestamp>(out, mint.Date);
  AppendFixed(out, mint.Sign.Bytes());
  return out;
}

template <typename TAnyMint>
TAnyMint MintFrom(std::span<const uint8_t> body, const char* recordName) {
  TBodyReader reader(body, recordName);
  TAnyMint mint;
  // Fields are read in the order MintBytes writes them; any bytes after Sign are left unread.
  reader.Fixed(mint.SenderAddress);
  mint.No = reader.Value<uint32_t>();
  mint.Name = reader.String();
  mint.Ticker = reader.String();
  mint.Digits = reader.Value<uint8_t>();
  mint.Amount = reader.Value<uint64_t>();
  if constexpr (std::is_same_v<TAnyMint, TLiquidityMint>) mint.Liquidity = reader.Value<uint64_t>();
  mint.Fee = reader.Value<uint64_t>();
  mint.Description = reader.String();
  mint.IconURL = reader.String();
  mint.Date = reader.Value<TUnixTimestamp>();
  reader.Fixed(mint.Sign);
  return mint;
}

template <typename TAnyMint>
TBytes MintDataForHash(const TAnyMint& mint) {
  // The signed data is just the shared field sequence, without sender, Date or Sign.
  TBytes out;
  AppendMintSignedFields(out, mint);
  return out;
}

}  // namespace

// ---- TMint ------------------------------------------------------------------------------

TBytes TMint::ToBytes() const { return MintBytes(*this); }
// The name passed here is what appears in every error message from a malformed mint.
TMint TMint::From(std::span<const uint8_t> body) { return MintFrom<TMint>(body, "mint"); }
TBytes TMint::DataForHash() const { return MintDataForHash(*this); }
THashValue TMint::DataHash() const { return ledger_detail::HashOf(DataForHash()); }
// The signature is part of Hash, so two mints with equal fields but different signatures get
// different hashes.
THashValue TMint::Hash() const { return ledger_detail::TxHashOf(DataForHash(), Sign); }
void TMint::SignBy(const TPrivateKey& privateKey) { Sign = ledger_detail::SignHash(DataHash(), privateKey); }
// For mints, a signer that cannot be recovered is reported with the plain WRONG_SIGN message.
void TMint::CheckSign() const { ledger_detail::CheckSignOf(DataHash(), Sign, SenderAddress, WRONG_SIGN); }
TAddress TMint::RecoverAddress() const { return ledger_detail::RecoverSigner(DataHash(), Sign); }

// ---- TLiquidityMint ---------------------------------------------------------------------

TBytes TLiquidityMint::ToBytes() const { return MintBytes(*this); }
TLiquidityMint TLiquidityMint::From(std::span<const uint8_t> body) {
  return MintFrom<TLiquidityMint>(body, "liquidity mint");
}
TBytes TLiquidityMint::DataForHash() const { return MintDataForHash(*this); }
THashValue TLiquidityMint::DataHash() const { return ledger_detail::HashOf(DataForHash()); }
THashValue TLiquidityMint::Hash() const { return ledger_detail::TxHashOf(DataForHash(), Sign); }
void TLiquidityMint::SignBy(const TPrivateKey& privateKey) {
  Sign = ledger_detail::SignHash(DataHash(), privateKey);
}
void TLiquidityMint::CheckSign() const {
  ledger_detail::CheckSignOf(DataHash(), Sign, SenderAddress, WRONG_SIGN);
}
TAddress TLiquidityMint::RecoverAddress() const { return ledger_detail::RecoverSigner(DataHash(), Sign); }

// ---- TBurn ------------------------------------------------------------------------------

TBytes TBurn::ToBytes() const {
  TBytes out;
  // 121 = 20 (sender) + 4 (No) + 8 × 4 (TokenId, Amount, Fee, Date) + 65 (Sign).
  out.reserve(BodySize);
  AppendFixed(out, SenderAddress.Bytes());
  TCode::Append<uint32_t>(out, No);
  TCode::Append<uint64_t>(out, TokenId);
  TCode::Append<uint64_t>(out, Amount);
  TCode::Append<uint64_t>(out, Fee);
  TCode::Append<TUnixTimestamp>(out, Date);
  AppendFixed(out, Sign.Bytes());
  return out;
}

TBurn TBurn::From(std::span<const uint8_t> body) {
  // The whole fixed body is checked up front, so the field reads below cannot fail for a body of
  // at least 121 bytes.
  if (body.size() < BodySize) ledger_detail::ThrowShortImage("burn", body.size(), BodySize);
  TBodyReader reader(body, "burn");
  TBurn burn;
  reader.Fixed(burn.SenderAddress);
  burn.No = reader.Value<uint32_t>();
  burn.TokenId = reader.Value<uint64_t>();
  burn.Amount = reader.Value<uint64_t>();
  burn.Fee = reader.Value<uint64_t>();
  burn.Date = reader.Value<TUnixTimestamp>();
  reader.Fixed(burn.Sign);
  return burn;
}

TBytes TBurn::DataForHash() const {
  TBytes out;
  // 20 = 4 (No) + 8 (TokenId) + 8 (Amount).
  out.reserve(20);
  TCode::Append<uint32_t>(out, No);
  TCode::Append<uint64_t>(out, TokenId);
  TCode::Append<uint64_t>(out, Amount);
  return out;
}
THashValue TBurn::DataHash() const { return ledger_detail::HashOf(DataForHash()); }
THashValue TBurn::Hash() const { return ledger_detail::TxHashOf(DataForHash(), Sign); }
void TBurn::SignBy(const TPrivateKey& privateKey) { Sign = ledger_detail::SignHash(DataHash(), privateKey); }
void TBurn::CheckSign() const { ledger_detail::CheckSignOf(DataHash(), Sign, SenderAddress, WRONG_SIGN); }

// ---- TIconData --------------------------------------------------------------------------

TBytes TIconData::ToBytes() const {
  // The count has to fit the signed 32-bit field that From reads back.
  if (Bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw ERangeError("icon too long to encode");
  const auto count = static_cast<int32_t>(Bytes.size());
  TBytes out(sizeof(count) + Bytes.size());
  std::memcpy(out.data(), &count, sizeof(count));
  // An empty icon writes only its zero count.
  if (!Bytes.empty()) std::memcpy(out.data() + sizeof(count), Bytes.data(), Bytes.size());
  return out;
}

TIconData TIconData::From(std::span<const uint8_t> body) {
  TBodyReader reader(body, "icon");
  TIconData icon;
  // The count is read first and then that many bytes; Bytes rejects a negative count or one
  // running past the body.
  icon.Bytes = reader.Bytes(reader.Value<int32_t>());
  return icon;
}

}  // namespace veltra
