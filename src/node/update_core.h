#pragma once

// The self-updater: the node's version text, and the replacement of the node's own
// executable by a newer one described in a JSON manifest fetched over HTTPS.

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/app_date_utils.h"
#include "common/app_exceptions.h"
#include "common/app_types.h"

namespace veltra {

// Host serving the update manifest. No such host is run yet: the name stays under the
// reserved ".invalid" domain until one is.
inline constexpr const char* UpdatesHost = "updates.veltra.invalid";
inline constexpr const char* UpdatesManifestPath =
    "/morrowhill/veltra4-node-test/refs/heads/main/update/lnode-updates.json";
// "https://" + UpdatesHost + UpdatesManifestPath: the manifest URL the node core sets.
std::string DefaultUpdatesRef();

// Key of this build's object in the manifest.
inline constexpr const char* UpdatePlatformKey = "linux-console-x64";

// Parking time for the updater process while the old node shuts down.
inline constexpr int UpdaterParentExitTimeoutMs = 60000;

// A download of the updater failed (transport, status, content or manifest).
class ENetHTTPException : public Exception {
  using Exception::Exception;
};

enum class TValueRelationship : int8_t { LessThan = -1, Equal = 0, GreaterThan = 1 };

struct THTTPResponse {
  int StatusCode = 0;
  std::string ReasonPhrase;
  // In the order received; names as sent.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // First header of that name (ignoring case); empty when there is none.
  std::string HeaderValue(const std::string& Name) const;
};

// GET into memory. Only https:// URLs are fetched, with certificate checks; http:// is
// accepted for loopback hosts only. Redirects are followed to https:// only. Extra request
// headers are whole "Name: value" lines. Transport failures raise an Exception.
THTTPResponse HTTPGet(const std::string& Url, const std::vector<std::string>& RequestHeaders = {});

// The keys of this build's object in an update manifest.
struct TManifestEntry {
  std::string Path;
  std::string Version;
  int64_t Timestamp = 0;
  std::string Description;
  std::string Sha256;  // lower case; empty when the manifest names none
};

// Reads a fetched manifest body (JSON). Raises on a parse error, and ERequireException
// "unknown package \"<key>\"", "package path is not defined", "unknown version" or
// "unknown version date" when the platform object or one of its keys is missing.
TManifestEntry ParseManifest(const std::string& Body);

// Compares dotted versions part by part over the shorter one's parts: numeric parts by
// value, other parts as case-sensitive text.
TValueRelationship CompareVersions(const std::string& A, const std::string& B);
// Any HTTP date form; empty when the text is not a date.
std::optional<int64_t> ParseHTTPDate(const std::string& Text);
// Whether the first command-line argument (after the program) is exactly "update".
bool IsUpdaterMode(const std::vector<std::string>& Args);
// Raises an Exception unless the status is 200: the reason phrase, or the status code
// and " No Reason Phrase" when there is none.
void CheckHTTPResponse(const THTTPResponse& Response);
// 64 hex digits.
bool IsSha256Text(const std::string& Text);

class TUpdateCore : public TLockable {
 public:
  // The running executable, this build's version and a private downloads folder made on
  // first use.
  TUpdateCore();
  // An explicit program path, version text and downloads folder (empty: made on first use).
  TUpdateCore(std::string AppPath, std::string AppVersion, std::string DownloadsPath = {});
  // Waits for a running update task.
  ~TUpdateCore();
  TUpdateCore(const TUpdateCore&) = delete;
  TUpdateCore& operator=(const TUpdateCore&) = delete;

  // Starts the update task unless one is running. Raises ERequireException without a
  // manifest URL.
  void StartUpdate();
  // Entry of updater mode; Args are the command-line arguments after the program. True
  // when the process was started as updater (and has installed the update).
  static bool RunAsUpdater(const std::vector<std::string>& Args);

  void UpdatesRef(const std::string& Value);
  std::string AppPath() const { return FAppPath; }
  std::string AppVersion() const { return FAppVersion; }
  // Last-write time of the executable, local; 0 when it cannot be read.
  TDateTime AppDate() const { return FAppDate; }

  // Steps of the update task, usable on their own.
  void FetchUpdateInfo();
  void FetchPackage();
  void DoLog(const std::string& Text, TLevel Level);

  std::string AvailableVersion() const;
  std::string AvailableDescription() const;
  int64_t AvailableDate() const;
  std::string AvailableSha256() const;
  std::string URIPackage() const;
  std::string DownloadPackage() const;
  std::string DownloadsPath() const;

 private:
  void RunTask();

  std::future<void> FTask;
  std::string FUpdatesRef;
  std::string FAppPath;
  std::string FAppVersion;
  TDateTime FAppDate = 0;
  std::string FAvailableVersion;
  std::string FAvailableDescription;
  int64_t FAvailableDate = 0;
  std::string FAvailableSha256;
  std::string FDownloadsPath;
  std::string FDownloadPackage;
  std::string FURIPackage;
};

}  // namespace veltra
