#pragma once

// The signed fixed-image records: transfer, stake, unstake, migration, the validation
// records with one and with four rewards, and the fee validation. Each is stored, sent and
// hashed as its full image (frame in blockchain_data.h); the data block Data at offset 24
// is what is signed. Offsets below are inside the record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ledger/blockchain_data.h"

namespace veltra {

// Transfer of the native coin (TokenId 0) or of a token; 56-byte data block.
struct TTransferData {
  uint32_t No = 0;       // 24
  uint8_t Fill[4]{};     // 28
  uint64_t TokenId = 0;  // 32
  TAddress To{};         // 40
  uint8_t Fill2[4]{};    // 60
  uint64_t Amount = 0;   // 64
  uint64_t Fee = 0;      // 72, native units
};
static_assert(sizeof(TTransferData) == 56 && offsetof(TTransferData, Fill) == 4);
static_assert(offsetof(TTransferData, TokenId) == 8 && offsetof(TTransferData, To) == 16);
static_assert(offsetof(TTransferData, Fill2) == 36 && offsetof(TTransferData, Amount) == 40);
static_assert(offsetof(TTransferData, Fee) == 48);

// Stake and unstake share this 24-byte data block.
struct TStakeData {
  uint32_t No = 0;      // 24
  uint8_t Fill[4]{};    // 28
  uint64_t Amount = 0;  // 32
  uint64_t Fee = 0;     // 40
};
static_assert(sizeof(TStakeData) == 24 && offsetof(TStakeData, Fill) == 4);
static_assert(offsetof(TStakeData, Amount) == 8 && offsetof(TStakeData, Fee) == 16);

// Migration: no fee; 32-byte data block.
struct TMigrateData {
  uint32_t No = 0;      // 24
  TAddress To{};        // 28
  uint64_t Amount = 0;  // 48
};
static_assert(sizeof(TMigrateData) == 32 && offsetof(TMigrateData, To) == 4);
static_assert(offsetof(TMigrateData, Amount) == 24);

// One reward entry of a validation record (48 bytes; offsets inside the entry).
struct TValidateReward {
  uint8_t Kind = 0;         // 0, 0 or 1
  uint8_t Fill[7]{};        // 1
  TUnixTimestamp Date = 0;  // 8
  TAddress Address{};       // 16
  uint8_t Fill2[4]{};       // 36
  uint64_t Amount = 0;      // 40
};
static_assert(sizeof(TValidateReward) == 48 && alignof(TValidateReward) == 8);
static_assert(offsetof(TValidateReward, Fill) == 1 && offsetof(TValidateReward, Date) == 8);
static_assert(offsetof(TValidateReward, Address) == 16 && offsetof(TValidateReward, Fill2) == 36);
static_assert(offsetof(TValidateReward, Amount) == 40);

// Validation record with one reward; 88-byte data block.
struct TValidate40Data {
  uint32_t No = 0;         // 24
  THashValue TxHash{};     // 28, the validated transaction
  uint8_t Fill[4]{};       // 60
  TValidateReward Reward;  // 64
};
static_assert(sizeof(TValidate40Data) == 88 && offsetof(TValidate40Data, TxHash) == 4);
static_assert(offsetof(TValidate40Data, Fill) == 36 && offsetof(TValidate40Data, Reward) == 40);

// Validation record with four rewards; 232-byte data block.
struct TValidate40x4Data {
  uint32_t No = 0;             // 24
  THashValue TxHash{};         // 28
  uint8_t Fill[4]{};           // 60
  TValidateReward Rewards[4];  // 64, 112, 160, 208
};
static_assert(sizeof(TValidate40x4Data) == 232 && offsetof(TValidate40x4Data, TxHash) == 4);
static_assert(offsetof(TValidate40x4Data, Fill) == 36 && offsetof(TValidate40x4Data, Rewards) == 40);

// Fee validation: the fee reward a validating node adds behind a batch; 48-byte data block.
struct TValidateData {
  uint32_t No = 0;      // 24
  THashValue ToHash{};  // 28, hash of the first hashed record of the rewarded batch
  uint8_t Fill[4]{};    // 60
  uint64_t Reward = 0;  // 64, the fee sum of that batch
};
static_assert(sizeof(TValidateData) == 48 && offsetof(TValidateData, ToHash) == 4);
static_assert(offsetof(TValidateData, Fill) == 36 && offsetof(TValidateData, Reward) == 40);

struct TTransfer : TFixedRecord<TTransfer, TTransferData> {
  static constexpr uint16_t TypeCode = TRANSFER_TRANSACTION;
  static constexpr const char* RecordName = "transfer";
  static constexpr const char* CannotRecoverMessage = WRONG_SIGN_CAN_NOT_RECOVER;
};
struct TStake : TFixedRecord<TStake, TStakeData> {
  static constexpr uint16_t TypeCode = STAKE_TRANSACTION;
  static constexpr const char* RecordName = "stake";
  static constexpr const char* CannotRecoverMessage = WRONG_SIGN_CAN_NOT_RECOVER;
};
struct TUnstake : TFixedRecord<TUnstake, TStakeData> {
  static constexpr uint16_t TypeCode = UNSTAKE_TRANSACTION;
  static constexpr const char* RecordName = "unstake";
  static constexpr const char* CannotRecoverMessage = WRONG_SIGN_CAN_NOT_RECOVER;
};
struct TMigrate : TFixedRecord<TMigrate, TMigrateData> {
  static constexpr uint16_t TypeCode = MIGRATE_TRANSACTION;
  static constexpr const char* RecordName = "migrate";
  static constexpr const char* CannotRecoverMessage = WRONG_SIGN_CAN_NOT_RECOVER;
};
struct TValidate40 : TFixedRecord<TValidate40, TValidate40Data> {
  static constexpr uint16_t TypeCode = VALIDATE40_TRANSACTION;
  static constexpr const char* RecordName = "validate40";
  static constexpr const char* CannotRecoverMessage = WRONG_SIGN_CAN_NOT_RECOVER;
};
struct TValidate40x4 : TFixedRecord<TValidate40x4, TValidate40x4Data> {
  static constexpr uint16_t TypeCode = VALIDATE40X4_TRANSACTION;
  static constexpr const char* RecordName = "validate40x4";
  static constexpr const char* CannotRecoverMessage = WRONG_SIGN_CAN_NOT_RECOVER;
};
struct TValidate : TFixedRecord<TValidate, TValidateData> {
  static constexpr uint16_t TypeCode = VALIDATE_TRANSACTION;
  static constexpr const char* RecordName = "validate";
  static constexpr const char* CannotRecoverMessage = WRONG_SIGN_CAN_NOT_RECOVER;
};

VELTRA_CHECK_FIXED_FRAME(TTransfer);
VELTRA_CHECK_FIXED_FRAME(TStake);
VELTRA_CHECK_FIXED_FRAME(TUnstake);
VELTRA_CHECK_FIXED_FRAME(TMigrate);
VELTRA_CHECK_FIXED_FRAME(TValidate40);
VELTRA_CHECK_FIXED_FRAME(TValidate40x4);
VELTRA_CHECK_FIXED_FRAME(TValidate);

static_assert(TTransfer::RecordSize == 160 && TTransfer::DateOffset == 80 && TTransfer::SignOffset == 88);
static_assert(TStake::RecordSize == 128 && TStake::DateOffset == 48 && TStake::SignOffset == 56);
static_assert(TUnstake::RecordSize == 128 && TUnstake::DateOffset == 48 && TUnstake::SignOffset == 56);
static_assert(TMigrate::RecordSize == 136 && TMigrate::DateOffset == 56 && TMigrate::SignOffset == 64);
static_assert(TValidate40::RecordSize == 192 && TValidate40::DateOffset == 112 &&
              TValidate40::SignOffset == 120);
static_assert(TValidate40x4::RecordSize == 336 && TValidate40x4::DateOffset == 256 &&
              TValidate40x4::SignOffset == 264);
static_assert(TValidate::RecordSize == 152 && TValidate::DateOffset == 72 && TValidate::SignOffset == 80);

// ---- dispatch by type code --------------------------------------------------------------
// Reads body as the signed record of type typeCode (every record type but the icon) and
// hands it to visit as an rvalue, so a visitor may keep it; true when visit was called.
// Icons and unknown codes read nothing and give false. Raises what the record's From
// raises for a body it cannot read. A plain switch: the visitor is inlined per type.
template <typename TVisit>
bool VisitSignedRecord(uint16_t typeCode, std::span<const uint8_t> body, TVisit&& visit) {
  switch (typeCode) {
    case TRANSFER_TRANSACTION:
      visit(TTransfer::From(body));
      return true;
    case MINT_TRANSACTION:
      visit(TMint::From(body));
      return true;
    case STAKE_TRANSACTION:
      visit(TStake::From(body));
      return true;
    case UNSTAKE_TRANSACTION:
      visit(TUnstake::From(body));
      return true;
    case MIGRATE_TRANSACTION:
      visit(TMigrate::From(body));
      return true;
    case VALIDATE40_TRANSACTION:
      visit(TValidate40::From(body));
      return true;
    case VALIDATE40X4_TRANSACTION:
      visit(TValidate40x4::From(body));
      return true;
    case MINEBLOCK_TRANSACTION:
      visit(TBlock::From(body));
      return true;
    case VALIDATE_TRANSACTION:
      visit(TValidate::From(body));
      return true;
    case LIQUIDITYMINT_TRANSACTION:
      visit(TLiquidityMint::From(body));
      return true;
    case BURN_TRANSACTION:
      visit(TBurn::From(body));
      return true;
    default:
      return false;
  }
}

// The signature check of one record body by its type (the signer recovered from the
// signature must be the record's sender); nothing for types without one (the icon, unknown
// codes). Raises what the record's From raises for a body it cannot read, and the check's
// own ERequireException.
inline void CheckSignOfBody(uint16_t typeCode, std::span<const uint8_t> body) {
  VisitSignedRecord(typeCode, body, [](const auto& record) { record.CheckSign(); });
}

// Raises, saying why, unless payload (type code and body) is a whole record: its type code
// is known and its reader finds every field of its type within the body. With checkSign,
// its signature must verify too (every type but the icon carries one).
inline void CheckRecord(std::span<const uint8_t> payload, bool checkSign) {
  const TPayload record = ReadPayload(payload);
  if (record.TypeCode == ICON_TRANSACTION) {
    (void)TIconData::From(record.Body);
    return;
  }
  if (!IsKnownTypeCode(record.TypeCode))
    throw ERangeError("unknown record type (" + std::to_string(record.TypeCode) + ")");
  VisitSignedRecord(record.TypeCode, record.Body, [checkSign](const auto& read) {
    if (checkSign) read.CheckSign();
  });
}

// Raises unless the body of payload, a whole record, ends where its fields end: the readers
// take the fields and ignore what follows them, so a record whose length prefix grew over
// bytes after it (those of the next record) still reads as whole.
inline void CheckRecordEndsWithItsFields(std::span<const uint8_t> payload) {
  const TPayload record = ReadPayload(payload);
  size_t fields = 0;
  if (record.TypeCode == ICON_TRANSACTION)
    fields = TIconData::From(record.Body).ToBytes().size();
  else
    VisitSignedRecord(record.TypeCode, record.Body, [&fields](const auto& read) { fields = read.ToBytes().size(); });
  if (fields != record.Body.size())
    throw ERangeError("the record's body holds " + std::to_string(record.Body.size()) + " bytes, its fields " +
                      std::to_string(fields));
}

// A whole record whose signature verifies: one that proves itself.
inline void CheckRecordProvesItself(std::span<const uint8_t> payload) { CheckRecord(payload, true); }

// True for the record types that have a transaction hash (Hash()); a block is known by the
// hash it carries instead.
template <typename TRecord>
inline constexpr bool HasTxHash = requires(const TRecord& record) {
  record.Hash();
};

}  // namespace veltra
