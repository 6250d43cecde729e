// The node core's ledger queries: forwarders to the ledger facade that turn address and
// hash texts into their values first, and the two transaction histories (of one address,
// of the whole ledger), pages of the newest transactions found by walking the ledger back
// from its newest record. None of them changes the ledger state.

#include <optional>
#include <span>

#include "common/app_exceptions.h"
#include "ledger/blockchain_types.h"
#include "node/app_core.h"
#include "storage/blockchain_cache.h"
#include "storage/blockchain_core.h"

namespace veltra {

namespace {

// The address of a text that must name one: an ill-formed text and the zero address are
// refused alike.
TAddress RequiredAddress(const std::string& AAddress) {
  const TAddress address(AAddress);
  Require(!address.IsEmpty(), "invalid address");
  return address;
}

// The address whose view text (what every transaction view shows: "0x" and 40 lower-case hex
// digits) is exactly this text, or nothing when no view can show this text.
std::optional<TAddress> ViewAddressOf(const std::string& text) {
  if (text.size() != 2 + 2 * TAddress::Size || text[0] != '0' || text[1] != 'x') return std::nullopt;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return TAddress(text);
}

// Paging of a history walk: the first Skip matches are counted and left out, the next
// Count are listed, and the walk ends at the first match after them. The bounds are
// compared wide, so no Skip or Count can overflow.
class TPager {
 public:
  TPager(int64_t Skip, int64_t Count) : FSkip(Skip), FCount(Count) {}

  enum class TStep { Skip, List, Stop };

  // Counts one match and tells what to do with it.
  TStep Next() {
    ++FC;
    if (FC <= FSkip) return TStep::Skip;
    if (static_cast<__int128>(FC) > static_cast<__int128>(FSkip) + FCount) return TStep::Stop;
    return TStep::List;
  }

 private:
  int64_t FSkip;
  int64_t FCount;
  int64_t FC = 0;  // matches met so far
};

// Room for every row asked for (never more than the records) at once: a long list does not
// pass through copies of twice its size while it grows, and the pages of rows that do not
// come are never touched.
void ReserveRows(std::vector<TTransactionInfo>& List, int64_t Skip, int64_t Count, int64_t Records) {
  const int64_t rows = std::min(Count, Records - std::max<int64_t>(Skip, 0));
  if (rows > 0) List.reserve(static_cast<size_t>(rows));
}

}  // namespace

// ---- forwarders ------------------------------------------------------------------------------

uint64_t TAppCore::GetTokenBalance(const std::string& AAddress, uint64_t TokenId) {
  return FBlockchainCore->Balance(RequiredAddress(AAddress), TokenId);
}

uint64_t TAppCore::GetStakingBalance(const std::string& AAddress) {
  return FBlockchainCore->StakingBalance(RequiredAddress(AAddress));
}

uint64_t TAppCore::GetRewardBalance(const std::string& AAddress) {
  return FBlockchainCore->GetRewardBalance(RequiredAddress(AAddress));
}

TStakingInfo TAppCore::GetStakingInfo(const std::string& AAddress) {
  return FBlockchainCore->GetStakingInfo(TAddress(AAddress));
}

TTransactionInfo TAppCore::GetTransactionInfo(const std::string& TxHash) {
  // An ill-formed text gives the zero hash, which names no record: "Not found".
  return FBlockchainCore->GetTransactionInfo(THashValue(TxHash));
}

TBlockInfo TAppCore::GetBlockInfo(const std::string& Hash) {
  return FBlockchainCore->GetBlockInfo(THashValue(Hash));
}

void TAppCore::EnumTxns(const TTxFilterPredicate& Proc) { FBlockchainCore->EnumTxnsInSteps(Proc); }

// ---- histories -------------------------------------------------------------------------------

std::vector<TTransactionInfo> TAppCore::GetUserLastTransactions(const std::string& AAddress, int64_t Skip,
                                                                int64_t Count, const std::string& Ticker) {
  std::vector<TTransactionInfo> A;
  ReserveRows(A, Skip, Count, FBlockchainCore->RecordsCount());
  TPager pager(Skip, Count);
  // The address also matches by its text without the first two characters, cut to the
  // length of the node's own address text (42 once its keys are read): "0x0x" + 40 digits
  // finds "0x" + 40 digits.
  const std::string tail = AAddress.size() > 2 ? AAddress.substr(2, GetAddress().size()) : std::string();
  const bool nativeTicker = Ticker == "VLT";
  // The views that can concern the address show one of these in their address texts; the
  // walk tests a record's address fields first and views only the records that have one.
  std::vector<TAddress> shown;
  for (const std::string* text : {&AAddress, &tail})
    if (const auto address = ViewAddressOf(*text)) shown.push_back(*address);
  if (shown.empty()) return A;  // no view can concern the address
  auto mayConcern = [&shown](std::span<const uint8_t> Payload) {
    TAddress from, to;
    if (!TCache::TxAddresses(Payload, from, to)) return false;  // no view at all
    for (const TAddress& address : shown)
      if (from == address || to == address) return true;
    return false;
  };

  FBlockchainCore->EnumTxnsInSteps([&](const TTransactionInfo& Info, bool& Continue) {
    const bool concerns = Info.AddressFrom == AAddress || Info.AddressFrom == tail ||
                          Info.AddressTo == AAddress || Info.AddressTo == tail;
    if (!concerns) return;
    // The native coin's history holds the burns of every token.
    if (!(Info.Ticker == Ticker || (Info.TxType == "burn" && nativeTicker))) return;
    switch (pager.Next()) {
      case TPager::TStep::Skip:
        return;
      case TPager::TStep::Stop:
        Continue = false;
        return;
      case TPager::TStep::List:
        A.push_back(Info);
        return;
    }
  }, mayConcern);
  return A;
}

std::vector<TTransactionInfo> TAppCore::GetLastTransactions(int64_t Skip, int64_t Count) {
  std::vector<TTransactionInfo> A;
  ReserveRows(A, Skip, Count, FBlockchainCore->RecordsCount());
  TPager pager(Skip, Count);

  FBlockchainCore->EnumTxnsInSteps([&](const TTransactionInfo& Info, bool& Continue) {
    if (Info.TxType == "validate4") {
      // Never listed nor counted: its rewards show on the transfer listed just before it.
      if (!A.empty() && A.back().TxType == "transfer") A.back().Rewards = Info.Rewards;
      return;
    }
    switch (pager.Next()) {
      case TPager::TStep::Skip:
        return;
      case TPager::TStep::Stop:
        Continue = false;
        return;
      case TPager::TStep::List:
        A.push_back(Info);
        return;
    }
  });
  return A;
}

}  // namespace veltra
