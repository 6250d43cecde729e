/*
 * Checks a JSON manifest for a newer build and replaces the running program with it. StartUpdate
 * runs RunTask on its own thread, and RunTask goes through these steps in order. FetchUpdateInfo
 * fills the Available fields. A version comparison decides whether to go on. FetchPackage
 * downloads and checks the package, and CheckPackage inspects it. Finally the node core and UI are
 * stopped before RunUpdater hands over to a new process. The task writes fields that other threads
 * read, so every access goes through the object's lock. HTTPGet wraps one libcurl request whose
 * callbacks fill a THTTPResponse.
 */
#include "node/update_core.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/app_intf.h"
#include "common/app_logs.h"
#include "common/app_text.h"
#include "node/update_utils.h"

namespace veltra {

namespace {

// Time limits of one request: connecting, and a transfer that stalls.
constexpr long ConnectTimeoutSeconds = 60;
// Together with the low-speed options in HTTPGet, a transfer that moves less than one byte per
// second for this many seconds is aborted.
constexpr long StallTimeoutSeconds = 60;
constexpr long MaxRedirects = 5;

// Header lines arrive with their CRLF, so the tail also drops CR and LF; the head drops only
// spaces and tabs.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// curl_global_init is not thread-safe and must run before any handle is made; call_once runs it
// exactly once, whichever thread fetches first.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// The URL's scheme must be https, or http for a loopback host.
bool IsLoopbackHttp(const std::string& url) {
  // Returns true only for plain http to a loopback host and false for https; anything else raises,
  // including a URL libcurl cannot parse.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    Fail("invalid address: " + url);
  // Reads one part and frees libcurl's copy; a missing part gives an empty string, so a URL
  // without a host fails the loopback test.
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || !value) return std::string();
    std::string text = value;
    curl_free(value);
    return text;
  };
  // The scheme is lowercased, so HTTPS or Http compare like https.
  const std::string scheme = LowerCaseAscii(part(CURLUPART_SCHEME));
  if (scheme == "https") return false;
  if (scheme == "http" && IsLoopbackHost(LowerCaseAscii(part(CURLUPART_HOST)))) return true;
  Fail("only https addresses are fetched: " + url);
}

// libcurl treats a return value other than size * count as an error and aborts, so the whole chunk
// is always accepted and appended.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<THTTPResponse*>(user)->Body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<THTTPResponse*>(user);
  const std::string_view line = Trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer): its head replaces the last.
    response->Headers.clear();
    response->ReasonPhrase.clear();
    // libcurl passes the status line through here as well. From "HTTP/1.1 404 Not Found" the text
    // after the second space, "Not Found", becomes the reason phrase. A trimmed "HTTP/2 200" has
    // no second space and leaves the phrase empty.
    const size_t codeStart = line.find(' ');
    if (codeStart != std::string_view::npos) {
      const size_t reasonStart = line.find(' ', codeStart + 1);
      if (reasonStart != std::string_view::npos)
        response->ReasonPhrase = std::string(Trim(line.substr(reasonStart + 1)));
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Names and values are trimmed, and only the first colon splits, so a value keeps its own
    // colons. Lines without a colon, such as the blank line ending each head, are ignored.
    response->Headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                   std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Accepts an optional sign and requires the whole text to be an int32. "+7" gives 7, while "",
// "+", "7a" and "99999999999" fail, so their version part is compared as text.
bool ReadInt32(const std::string& text, int32_t& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && first != last;
}

// Splits at every dot and keeps empty parts: "1..2" gives "1", "", "2", and an empty text gives
// one empty part.
std::vector<std::string> SplitDots(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Formats as year-month-day hour:minute:second in local time, or gives the raw seconds when the
// time cannot be converted.
std::string LocalDateTimeText(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return std::to_string(unixSeconds);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

TManifestEntry ParseManifest(const std::string& body) {
  // nlohmann::json::parse raises on malformed JSON, which FetchUpdateInfo wraps in its own error.
  const nlohmann::json doc = nlohmann::json::parse(body);
  const auto platform = doc.is_object() ? doc.find(UpdatePlatformKey) : doc.end();
  Require(doc.is_object() && platform != doc.end() && platform->is_object(),
          std::string("unknown package \"") + UpdatePlatformKey + "\"");
  TManifestEntry entry;
  const auto path = platform->find("path");
  Require(path != platform->end() && path->is_string(), "package path is not defined");
  entry.Path = path->get<std::string>();
  const auto version = platform->find("version");
  Require(version != platform->end() && version->is_string(), "unknown version");
  entry.Version = version->get<std::string>();
  // The timestamp must be a JSON integer. An unsigned value above INT64_MAX is refused so that the
  // conversion to int64_t below cannot wrap; negative values pass.
  const auto timestamp = platform->find("timestamp");
  Require(timestamp != platform->end() && (timestamp->is_number_integer() &&
                                           (!timestamp->is_number_unsigned() ||
                                            timestamp->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))),
          "unknown version date");
  entry.Timestamp = timestamp->get<int64_t>();
  // Description and checksum are optional, and a key of the wrong type is treated as absent.
  const auto description = platform->find("description");
  if (description != platform->end() && description->is_string())
    entry.Description = description->get<std::string>();
  const auto sha256 = platform->find("sha256");
  if (sha256 != platform->end() && sha256->is_string())
    entry.Sha256 = LowerCaseAscii(sha256->get<std::string>());
  return entry;
}

namespace {

// Writes the file under a temporary name and renames it over the old one.
void SaveFile(const std::string& fileName, const std::string& data) {
  // A failed write or rename removes the .part file and leaves any earlier file under fileName
  // untouched; the rename replaces the target in one step.
  const std::string part = fileName + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing before the state check makes a failed buffered write show up here rather than be
    // lost in the destructor.
    out.flush();
    if (!out) {
      std::remove(part.c_str());
      Fail("cannot write " + fileName);
    }
  }
  if (std::rename(part.c_str(), fileName.c_str()) != 0) {
    std::remove(part.c_str());
    Fail("cannot write " + fileName);
  }
}

}  // namespace

std::string DefaultUpdatesRef() { return std::string("https://") + UpdatesHost + UpdatesManifestPath; }

// A linear search on lowercased names, so "content-type" finds "Content-Type"; when a name
// repeats, the first one received wins.
std::string THTTPResponse::HeaderValue(const std::string& Name) const {
  const std::string key = LowerCaseAscii(Name);
  for (const auto& [name, value] : Headers)
    if (LowerCaseAscii(name) == key) return value;
  return {};
}

THTTPResponse HTTPGet(const std::string& Url, const std::vector<std::string>& RequestHeaders) {
  // The URL is vetted before any libcurl setup, so a refused address raises without creating a
  // handle.
  const bool loopbackHttp = IsLoopbackHttp(Url);
  InitCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) Fail("cannot start an HTTP request");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& line : RequestHeaders) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) Fail("cannot start an HTTP request");
    // curl_slist_append returns the list head, which after the first line is the pointer already
    // held. Releasing first keeps reset from freeing the list just extended. On failure the old
    // list stays owned and is freed.
    headers.release();
    headers.reset(next);
  }

  THTTPResponse response;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, Url.c_str());
  // The first request may use http only when IsLoopbackHttp allowed it, and every redirect must be
  // https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopbackHttp ? "http" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, MaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which are unsafe in a multithreaded
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, StallTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Only transport failures raise here; any HTTP status, 404 included, is returned for the caller
  // to judge.
  const CURLcode rc = curl_easy_perform(h);
  // libcurl writes a readable message into error on failure; if it stays empty, the generic text
  // of the code is used.
  if (rc != CURLE_OK)
    Fail(std::string("HTTP request failed: ") + (error[0] ? error : curl_easy_strerror(rc)));
  long status = 0;
  // The status is that of the last response, after redirects have been followed.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.StatusCode = static_cast<int>(status);
  return response;
}

// Extra parts of the longer version are ignored, so "1.2" and "1.2.5" are equal. "1.10" against
// "1.9" compares 10 with 9 and gives GreaterThan. "1.a" against "1.B" compares text, and 'a' is
// above 'B' in ASCII, so it also gives GreaterThan.
TValueRelationship CompareVersions(const std::string& A, const std::string& B) {
  const auto partsA = SplitDots(A);
  const auto partsB = SplitDots(B);
  const size_t count = std::min(partsA.size(), partsB.size());
  for (size_t i = 0; i < count; ++i) {
    int32_t a = 0;
    int32_t b = 0;
    int cmp = 0;
    if (ReadInt32(partsA[i], a) && ReadInt32(partsB[i], b))
      cmp = (a < b) ? -1 : (a > b ? 1 : 0);
    else
      cmp = partsA[i].compare(partsB[i]);
    if (cmp < 0) return TValueRelationship::LessThan;
    if (cmp > 0) return TValueRelationship::GreaterThan;
  }
  return TValueRelationship::Equal;
}

std::optional<int64_t> ParseHTTPDate(const std::string& Text) {
  // Blank text is refused first; curl_getdate returns -1 for anything it cannot read as a date.
  if (Trim(Text).empty()) return std::nullopt;
  const time_t t = curl_getdate(Text.c_str(), nullptr);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

bool IsUpdaterMode(const std::vector<std::string>& Args) { return !Args.empty() && Args[0] == "update"; }

// Any status but 200, 304 included, raises. A 404 with no reason phrase raises "404 No Reason
// Phrase".
void CheckHTTPResponse(const THTTPResponse& Response) {
  if (Response.StatusCode == 200) return;
  if (!Response.ReasonPhrase.empty()) Fail(Response.ReasonPhrase);
  Fail(std::to_string(Response.StatusCode) + " No Reason Phrase");
}

bool IsSha256Text(const std::string& Text) {
  return Text.size() == 64 && std::all_of(Text.begin(), Text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

TUpdateCore::TUpdateCore() : TUpdateCore(GetAppFileName(), GetAppFileVersion()) {}

TUpdateCore::TUpdateCore(std::string AppPath, std::string AppVersion, std::string DownloadsPath)
    : FAppPath(std::move(AppPath)),
      FAppVersion(std::move(AppVersion)),
      FDownloadsPath(std::move(DownloadsPath)) {
  struct stat st {};
  // The last-write time is turned into milliseconds for UnixTimestamp::ToDateTime; when the path
  // is empty or stat fails, AppDate stays 0.
  if (!FAppPath.empty() && ::stat(FAppPath.c_str(), &st) == 0) {
    const TUnixTimestamp ms =
        static_cast<TUnixTimestamp>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    FAppDate = UnixTimestamp::ToDateTime(ms, false);
  }
}

TUpdateCore::~TUpdateCore() {
  // The future is taken out under the lock but waited for outside it. The task takes the same lock
  // in its fetch steps and accessors, so waiting while holding it would block both threads.
  std::future<void> task;
  {
    auto guard = Lock(*this);
    task = std::move(FTask);
  }
  if (task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    DoLog("Waiting for update task to complete...", TLevel::INFO);
    task.wait();
  }
}

void TUpdateCore::StartUpdate() {
  auto guard = Lock(*this);
  // The URL check comes before the running test, so a call without a URL raises even while a task
  // runs.
  Require(!FUpdatesRef.empty(), "Undefinite ref update");
  // A task still running makes this call do nothing; a finished future is replaced by a new task.
  if (FTask.valid() && FTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  FTask = std::async(std::launch::async, [this] { RunTask(); });
}

bool TUpdateCore::RunAsUpdater(const std::vector<std::string>& Args) {
  if (!IsUpdaterMode(Args)) return false;
  // The old node started this process during its shutdown; it keeps its files (the data
  // folder lock above all) until it has exited.
  WaitForParentExit(UpdaterParentExitTimeoutMs);
  // Args[1] is the old program's path and Args[2] the package, as RunZipUpdater and RunExeUpdater
  // pass them; missing arguments become empty strings.
  InstallUpdate(Args.size() > 1 ? Args[1] : std::string(), Args.size() > 2 ? Args[2] : std::string());
  return true;
}

void TUpdateCore::UpdatesRef(const std::string& Value) {
  auto guard = Lock(*this);
  FUpdatesRef = Value;
}

void TUpdateCore::DoLog(const std::string& Text, TLevel Level) { Log(Text, Level); }

void TUpdateCore::FetchUpdateInfo() {
  DoLog("Download update info", TLevel::INFO);
  TManifestEntry entry;
  try {
    std::string ref;
    {
      auto guard = Lock(*this);
      ref = FUpdatesRef;
    }
    const THTTPResponse response = HTTPGet(ref);
    CheckHTTPResponse(response);
    entry = ParseManifest(response.Body);
  } catch (const std::exception& e) {
    // Every failure (transport, status, JSON or a missing key) is rethrown as ENetHTTPException
    // with its message prefixed.
    throw ENetHTTPException(std::string("impossible to get updates: ") + e.what());
  }
  {
    // All five fields are set under one lock, so a reader never pairs a version with another
    // release's package or checksum.
    auto guard = Lock(*this);
    FURIPackage = entry.Path;
    FAvailableVersion = entry.Version;
    FAvailableDate = entry.Timestamp;
    FAvailableDescription = entry.Description;
    FAvailableSha256 = entry.Sha256;
  }
  DoLog("Available version: " + entry.Version + " " + LocalDateTimeText(entry.Timestamp), TLevel::INFO);
}

void TUpdateCore::FetchPackage() {
  std::string uri;
  std::string sha256;
  std::string folder;
  {
    auto guard = Lock(*this);
    uri = FURIPackage;
    sha256 = FAvailableSha256;
    folder = FDownloadsPath;
  }
  DoLog("Download package: " + uri, TLevel::INFO);
  try {
    // Downloaded code is installed only when the manifest names its checksum.
    Require(IsSha256Text(sha256), "package checksum is not defined");
    // The file name is the last segment of the URI, so ".../pkg/node.zip" gives "node.zip". A URI
    // ending in a slash leaves an empty name, which IsPlainFileName refuses, as it refuses "." and
    // "..".
    const size_t slash = uri.rfind('/');
    const std::string name = slash == std::string::npos ? uri : uri.substr(slash + 1);
    Require(IsPlainFileName(name), "invalid package file name");
    // The downloads folder is created on first use and kept. Later downloads reuse it, and
    // If-Modified-Since can find an earlier copy there.
    if (folder.empty()) {
      folder = GetDownloadsPath();
      Require(!folder.empty(), "no folder for downloads");
      auto guard = Lock(*this);
      FDownloadsPath = folder;
    }
    const std::string package = CombinePath(folder, name);
    {
      auto guard = Lock(*this);
      FDownloadPackage = package;
    }

    std::vector<std::string> headers;
    struct stat st {};
    // An existing copy is offered by its modification time, which an earlier download set to the
    // response's Expires date; a 304 answer then skips the transfer.
    if (::stat(package.c_str(), &st) == 0)
      headers.push_back("If-Modified-Since: " + FormatHTTPDate(static_cast<int64_t>(st.st_mtim.tv_sec)));

    const THTTPResponse response = HTTPGet(uri, headers);
    if (response.StatusCode == 200) {
      // The Content-Type must equal the expected value as a whole. The checksum is computed over
      // the body before anything is written, so a mismatching package never replaces a saved one.
      const char* expected = IsZipPackage(package) ? "application/zip" : "application/octet-stream";
      Require(response.HeaderValue("Content-Type") == expected, "wrong content type");
      Require(Sha256Hex(response.Body) == sha256, "package checksum mismatch");
      SaveFile(package, response.Body);
      if (const auto expires = ParseHTTPDate(response.HeaderValue("Expires"))) {
        // Only the modification time is set, to the Expires date that the next request sends back;
        // UTIME_OMIT leaves the access time as it is.
        struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*expires), 0}};
        if (::utimensat(AT_FDCWD, package.c_str(), times, 0) != 0) Fail("cannot set the date of " + package);
      }
    } else if (response.StatusCode == 304) {
      // With 304 nothing is downloaded, and the copy on disk must still match the manifest's
      // checksum.
      Require(FileSha256Hex(package) == sha256, "package checksum mismatch");
    } else {
      CheckHTTPResponse(response);
    }
  } catch (const std::exception& e) {
    throw ENetHTTPException(std::string("impossible to download update: ") + e.what());
  }
}

void TUpdateCore::RunTask() {
  try {
    FetchUpdateInfo();
    // The task goes on only when the running version is strictly lower. "1.2.3" against an
    // available "1.2.10" is LessThan and proceeds, while an equal or newer build returns quietly.
    if (CompareVersions(FAppVersion, AvailableVersion()) != TValueRelationship::LessThan) return;
    FetchPackage();
    const std::string package = DownloadPackage();
    // Raises for an archive with entries outside its folder or without the program's file name; a
    // non-ZIP package passes unchecked.
    CheckPackage(package);
    DoLog("Update current version " + FAppVersion + " to " + AvailableVersion(), TLevel::INFO);
    DoLog("Install package: " + package, TLevel::INFO);
    // Each reference is dropped before the next step: the core is released (and this
    // object destroyed, waiting for this task) on the main thread only.
    if (auto core = AppCore()) core->Stop();
    if (auto ui = UI()) ui->DoTerminate();
    // A false result from RunUpdater (the entry is missing or the spawn failed) becomes an
    // exception that is logged below.
    Require(RunUpdater(package), "Package not installed");
  } catch (const std::exception& e) {
    // Errors end the task with a log line; nothing is rethrown into the future.
    DoLog(std::string("Update Exception: ") + e.what(), TLevel::ERROR);
  }
}

// Each accessor copies its field under the lock, because the update task writes these fields from
// its own thread.
std::string TUpdateCore::AvailableVersion() const {
  auto guard = Lock(*this);
  return FAvailableVersion;
}
std::string TUpdateCore::AvailableDescription() const {
  auto guard = Lock(*this);
  return FAvailableDescription;
}
int64_t TUpdateCore::AvailableDate() const {
  auto guard = Lock(*this);
  return FAvailableDate;
}
std::string TUpdateCore::AvailableSha256() const {
  auto guard = Lock(*this);
  return FAvailableSha256;
}
std::string TUpdateCore::URIPackage() const {
  auto guard = Lock(*this);
  return FURIPackage;
}
std::string TUpdateCore::DownloadPackage() const {
  auto guard = Lock(*this);
  return FDownloadPackage;
}
std::string TUpdateCore::DownloadsPath() const {
  auto guard = Lock(*this);
  return FDownloadsPath;
}

}  // namespace veltra
