#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace veltra {

// Base of every failure the node raises. A plain Exception is the "no valid outcome"
// failure of Fail(); the derived classes let callers (the HTTP error mapping above all)
// tell the kinds apart.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& msg) : std::runtime_error(msg) {}
  std::string Message() const { return what(); }
};

// A rule broken by a record, key, balance or request.
class ERequireException : public Exception {
 public:
  ERequireException(const std::string& msg, int32_t code) : Exception(msg), FCode(code) {}
  int32_t Code() const { return FCode; }

 private:
  int32_t FCode;
};

class EKeyException : public Exception {
 public:
  EKeyException(const std::string& msg, int32_t errCode) : Exception(msg), FErrorCode(errCode) {}
  int32_t ErrorCode() const { return FErrorCode; }

 private:
  int32_t FErrorCode;
};

class EServiceUnavailable : public Exception {
  using Exception::Exception;
};

// A ledger operation asked on a thread in a TShortReadScope that would have had to wait for
// the ledger's monitor; nothing was read.
class ELedgerBusy : public Exception {
  using Exception::Exception;
};

class ERequestTimeout : public Exception {
  using Exception::Exception;
};

class ENotFoundError : public Exception {
  using Exception::Exception;
};

class EValidError : public Exception {
  using Exception::Exception;
};

// Malformed or truncated bytes: a reader was asked for more than its input holds, or a
// count is negative. Outside input (peers, files, HTTP) ends here instead of in a crash.
class ERangeError : public Exception {
  using Exception::Exception;
};

// Records from the upstream node refused at one record: RecordIndex is its position in the
// batch as received (from 0), the message the reason it was refused for.
class ERecordRefused : public Exception {
 public:
  ERecordRefused(const std::string& msg, uint64_t recordIndex) : Exception(msg), FRecordIndex(recordIndex) {}
  uint64_t RecordIndex() const { return FRecordIndex; }

 private:
  uint64_t FRecordIndex;
};

// The ledger's state is behind its store: records are stored that the state has not taken
// (applying them failed after they were stored). No more records are taken from upstream
// until the state is brought up to the store.
class EStateBehind : public Exception {
  using Exception::Exception;
};

}  // namespace veltra
