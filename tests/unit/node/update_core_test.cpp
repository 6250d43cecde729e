/*
 * Tests of the updater core against a local test HTTP server: version ordering, HTTP date text,
 * updater-mode detection, manifest parsing with its error texts, refusal of addresses that are
 * neither https nor loopback, and package download with content-type, checksum and
 * If-Modified-Since handling. Each case builds its own TUpdateCore, points it at the server with
 * UpdatesRef and calls FetchUpdateInfo. The package tests call FetchPackage only after that, since
 * the manifest supplies the package address and checksum. Failures are compared through the
 * ENetHTTPException text that NetErrorOf returns.
 */
#include "node/update_core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "node/update_utils.h"
#include "support/temp_dir.h"
#include "support/update_http_server.h"
#include "veltra_version.h"

namespace veltra {
namespace {

using test::ReadAll;
using test::TTempDir;
using test::TTestHTTPReply;
using test::TTestHTTPRequest;
using test::TTestHTTPServer;

// The message of the ENetHTTPException that fn raises; fails the test on any other outcome.
template <class Fn>
std::string NetErrorOf(Fn fn) {
  // The expected exception yields its text; any other exception, or a normal return, records a
  // non-fatal failure and yields an empty string, so the caller's comparison fails as well.
  try {
    fn();
  } catch (const ENetHTTPException& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// Each pair is also checked reversed, which holds only if Equal converts to 0 and LessThan to the
// negative of GreaterThan.
TEST(UpdateCoreTest, CompareVersions) {
  using R = TValueRelationship;
  struct Case {
    const char* A;
    const char* B;
    R Expected;
  };
  // The cases fix the rules: numeric parts compare as numbers ("4.10" above "4.9", "2" below
  // "10"), a part with letters compares as case-sensitive text ("1.10" below "1.9a", "B" below
  // "a"), parts past the shorter version are ignored ("1.2" equals "1.2.5") and an empty version
  // is below "1.0.0".
  const Case cases[] = {
      {"4.1.101", "4.1.102", R::LessThan}, {"4.1.101", "4.1.101", R::Equal},
      {"4.10.0", "4.9.0", R::GreaterThan}, {"1.2", "1.2.5", R::Equal},
      {"1.a", "1.b", R::LessThan},         {"1.10", "1.9a", R::LessThan},
      {"", "1.0.0", R::LessThan},          {"2", "10", R::LessThan},
      {"-1.0", "0.0", R::LessThan},        {"B.0", "a.0", R::LessThan},  // case-sensitive ordinal text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.A, c.B), c.Expected) << c.A << " vs " << c.B;
    EXPECT_EQ(static_cast<int>(CompareVersions(c.B, c.A)), -static_cast<int>(c.Expected))
        << c.B << " vs " << c.A;
  }
}

// The three texts are the fixed, dash-separated two-digit-year and asctime forms of one moment,
// and all must parse to 784111777; empty or unreadable text gives nullopt.
TEST(UpdateCoreTest, HttpDates) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  const struct {
    const char* Text;
    std::optional<int64_t> Expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"", std::nullopt},
      {"not a date", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.Text), c.Expected) << c.Text;
  // Format then parse must return the same seconds, including a leap day of a century year.
  for (int64_t t : {int64_t{1700000000}, int64_t{951782400} /* 29 Feb 2000 */})
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t);
}

// Only an exact, case-sensitive "update" as the first argument selects updater mode, and
// RunAsUpdater returns false without it.
TEST(UpdateCoreTest, UpdaterModeIsTheExactFirstArgument) {
  EXPECT_TRUE(IsUpdaterMode({"update", "/old", "/pkg"}));
  EXPECT_TRUE(IsUpdaterMode({"update"}));
  EXPECT_FALSE(IsUpdaterMode({}));
  EXPECT_FALSE(IsUpdaterMode({"Update"}));
  EXPECT_FALSE(IsUpdaterMode({"updated"}));
  EXPECT_FALSE(IsUpdaterMode({"x", "update"}));
  EXPECT_FALSE(TUpdateCore::RunAsUpdater({"updated"}));
}

// A default core reports the running build's version and path and nothing available; the default
// manifest address must use https, sit under a .invalid host and end with the manifest path.
TEST(UpdateCoreTest, VersionTextAndPathsOfTheBuild) {
  TUpdateCore core;
  EXPECT_EQ(core.AppVersion(), VELTRA_VERSION_TEXT);
  EXPECT_EQ(core.AppPath(), GetAppFileName());
  EXPECT_EQ(core.AvailableVersion(), "");
  EXPECT_EQ(core.AvailableDate(), 0);
  EXPECT_EQ(core.DownloadsPath(), "");  // made on first download only
  const std::string ref = DefaultUpdatesRef();
  EXPECT_TRUE(ref.starts_with("https://")) << ref;
  EXPECT_NE(ref.find(".invalid/"), std::string::npos) << ref;
  EXPECT_TRUE(ref.ends_with("/update/lnode-updates.json")) << ref;
}

// Manifest bodies and what FetchUpdateInfo makes of them.
struct ManifestCase {
  // Also the gtest case name, through the instantiation's name generator, so each must be unique
  // and a valid identifier.
  const char* Name;
  std::string Body;
  std::string Error;  // empty: parses
  std::string Description;
};

class ManifestTest : public ::testing::TestWithParam<ManifestCase> {};

// Every case is one GET of the manifest without If-Modified-Since; success must read the
// linux-console-x64 entry and skip the windows one, and failure must leave AvailableVersion empty.
TEST_P(ManifestTest, Parse) {
  const auto& c = GetParam();
  TTestHTTPServer server([&](const TTestHTTPRequest&) {
    return TTestHTTPReply{200, "OK", {{"Content-Type", "application/json"}}, c.Body};
  });
  TUpdateCore core("/nonexistent/veltra-node", "1.0.0");
  core.UpdatesRef(server.Url("/update/lnode-updates.json"));
  if (c.Error.empty()) {
    core.FetchUpdateInfo();
    EXPECT_EQ(core.URIPackage(), "https://example.invalid/pkg/veltra-node.zip");
    EXPECT_EQ(core.AvailableVersion(), "4.1.102");
    EXPECT_EQ(core.AvailableDate(), 1700000000);
    EXPECT_EQ(core.AvailableDescription(), c.Description);
  } else {
    EXPECT_EQ(NetErrorOf([&] { core.FetchUpdateInfo(); }), "impossible to get updates: " + c.Error);
    EXPECT_EQ(core.AvailableVersion(), "");
  }
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Method, "GET");
  EXPECT_EQ(server.Requests()[0].Target, "/update/lnode-updates.json");
  EXPECT_FALSE(server.Requests()[0].HasHeader("If-Modified-Since"));
}

std::string Manifest(const std::string& platform, const std::string& fields) {
  return R"({"windows-console-x64": {"path": "https://example.invalid/w.zip"}, ")" + platform + R"(": {)" +
         fields + "}}";
}
const std::string kPath = R"("path": "https://example.invalid/pkg/veltra-node.zip")";
const std::string kVersion = R"("version": "4.1.102")";
const std::string kTime = R"("timestamp": 1700000000)";

// NotAnObject shows a JSON array reports the missing platform key, not a parse error;
// TextTimestamp shows the timestamp must be a JSON number. The Full case's sha256 of 64 'A's is
// not checked here: checksum errors come from FetchPackage.
INSTANTIATE_TEST_SUITE_P(
    UpdateCoreTest, ManifestTest,
    ::testing::Values(
        ManifestCase{"Full",
                     Manifest("linux-console-x64", kPath + "," + kVersion + "," + kTime +
                                                       R"(, "description": "fixes", "sha256": ")" +
                                                       std::string(64, 'A') + "\""),
                     "", "fixes"},
        ManifestCase{"NoDescriptionNoChecksum",
                     Manifest("linux-console-x64", kPath + "," + kVersion + "," + kTime), "", ""},
        ManifestCase{
            "NullDescription",
            Manifest("linux-console-x64", kPath + "," + kVersion + "," + kTime + R"(, "description": null)"),
            "", ""},
        ManifestCase{"NoPlatformKey", Manifest("macos-console-x64", ""),
                     "unknown package \"linux-console-x64\"", ""},
        ManifestCase{"NoPath", Manifest("linux-console-x64", kVersion + "," + kTime),
                     "package path is not defined", ""},
        ManifestCase{"NoVersion", Manifest("linux-console-x64", kPath + "," + kTime), "unknown version", ""},
        ManifestCase{"NoTimestamp", Manifest("linux-console-x64", kPath + "," + kVersion),
                     "unknown version date", ""},
        ManifestCase{"TextTimestamp",
                     Manifest("linux-console-x64", kPath + "," + kVersion + R"(, "timestamp": "1700000000")"),
                     "unknown version date", ""},
        ManifestCase{"NotAnObject", "[1, 2]", "unknown package \"linux-console-x64\"", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// A non-200 reply reports its reason phrase, or "<status> No Reason Phrase" when it is empty; a
// cut-off 200 body reports the JSON parser's error, whose full text is matched by prefix only.
TEST(UpdateCoreTest, ManifestTransportFailures) {
  struct Case {
    TTestHTTPReply Reply;
    std::string ErrorStart;
  };
  const Case cases[] = {
      {{404, "Not Found", {}, "missing"}, "impossible to get updates: Not Found"},
      {{503, "", {}, ""}, "impossible to get updates: 503 No Reason Phrase"},
      {{200, "OK", {}, "{\"linux-console-x64\": "}, "impossible to get updates: [json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    TTestHTTPServer server([&](const TTestHTTPRequest&) { return c.Reply; });
    TUpdateCore core("/nonexistent/veltra-node", "1.0.0");
    core.UpdatesRef(server.Url("/m.json"));
    const std::string error = NetErrorOf([&] { core.FetchUpdateInfo(); });
    EXPECT_TRUE(error.starts_with(c.ErrorStart)) << error;
  }
}

// Plain http to public or private hosts, other schemes, a file URL, a host with no scheme and
// empty text are all refused; the text names either the https rule or an invalid address,
// depending on which check catches it.
TEST(UpdateCoreTest, OnlyHttpsOrLoopbackIsFetched) {
  for (const char* url : {"http://example.invalid/m.json", "ftp://127.0.0.1/m.json", "file:///etc/passwd",
                          "http://10.0.0.1/m.json", "127.0.0.1/m.json", ""}) {
    TUpdateCore core("/nonexistent/veltra-node", "1.0.0");
    core.UpdatesRef(url);
    const std::string error = NetErrorOf([&] { core.FetchUpdateInfo(); });
    EXPECT_TRUE(error.starts_with("impossible to get updates: ")) << url;
    EXPECT_TRUE(error.find("only https") != std::string::npos ||
                error.find("invalid address") != std::string::npos)
        << url << ": " << error;
  }
}

// A manifest server that also serves one package with chosen headers.
class PackageFixture : public ::testing::Test {
 protected:
  // Rebuilds server and core on each call and reads the manifest at once, so loop cases start
  // fresh; the downloads folder and FPackage outlive the call.
  void Serve(const std::string& packageName, const std::string& contentType, const std::string& sha256) {
    FPackageName = packageName;
    FContentType = contentType;
    FSha256 = sha256;
    FServer = std::make_unique<TTestHTTPServer>(
        [this](const TTestHTTPRequest& request) { return Answer(request); });
    FCore = std::make_unique<TUpdateCore>("/nonexistent/veltra-node", "1.0.0", FDownloads.Path().string());
    FCore->UpdatesRef(FServer->Url("/m.json"));
    FCore->FetchUpdateInfo();
  }

  // The manifest's path points back to this server under /files/, and sha256 is added only when
  // set. Any other target gets the package, or 304 when FNotModified is on and the request has
  // If-Modified-Since, whatever its date.
  TTestHTTPReply Answer(const TTestHTTPRequest& request) {
    if (request.Target == "/m.json") {
      std::string body = R"({"linux-console-x64": {"path": ")" + FServer->Url("/files/" + FPackageName) +
                         R"(", "version": "9.0.0", "timestamp": 1700000000)";
      if (!FSha256.empty()) body += R"(, "sha256": ")" + FSha256 + "\"";
      return {200, "OK", {{"Content-Type", "application/json"}}, body + "}}"};
    }
    if (FNotModified && request.HasHeader("If-Modified-Since")) return {304, "Not Modified", {}, ""};
    return {200, "OK", {{"Content-Type", FContentType}, {"Expires", FExpires}}, FPackage};
  }

  // Requests other than the manifest, so a count shows whether FetchPackage reached the server.
  std::vector<TTestHTTPRequest> PackageRequests() const {
    std::vector<TTestHTTPRequest> result;
    for (const auto& r : FServer->Requests())
      if (r.Target != "/m.json") result.push_back(r);
    return result;
  }

  TTempDir FDownloads{"veltra-update-test"};
  // Length 22 is given so the string keeps its embedded zero byte and the final 0xff.
  std::string FPackage = std::string("PK\x03\x04 package bytes \x00\xff", 22);
  std::string FPackageName;
  std::string FContentType;
  std::string FSha256;
  std::string FExpires = "Wed, 15 Nov 2023 22:13:20 GMT";  // 1700086400
  bool FNotModified = true;
  std::unique_ptr<TTestHTTPServer> FServer;
  std::unique_ptr<TUpdateCore> FCore;
};

// With no file yet, the first fetch is unconditional; the saved file takes the reply's Expires
// date as its modification time.
TEST_F(PackageFixture, DownloadThenNotModified) {
  Serve("veltra-node.zip", "application/zip", Sha256Hex(FPackage));
  FCore->FetchPackage();
  const auto saved = FDownloads / "veltra-node.zip";
  EXPECT_EQ(FCore->DownloadPackage(), saved.string());
  EXPECT_EQ(ReadAll(saved), FPackage);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700086400);  // the Expires date
  ASSERT_EQ(PackageRequests().size(), 1u);
  EXPECT_FALSE(PackageRequests()[0].HasHeader("If-Modified-Since"));

  // Second round: the saved file's date goes out, 304 keeps the file.
  FPackage = "something else";
  FCore->FetchPackage();
  ASSERT_EQ(PackageRequests().size(), 2u);
  EXPECT_EQ(PackageRequests()[1].Header("If-Modified-Since"), FExpires);
  // Compared with the literal because FPackage now holds the new body.
  EXPECT_EQ(ReadAll(saved), std::string("PK\x03\x04 package bytes \x00\xff", 22));
}

// On a 304 the file already there is hashed against the manifest checksum, so changed bytes fail
// rather than being kept.
TEST_F(PackageFixture, NotModifiedWithAFileThatNoLongerMatches) {
  Serve("veltra-node", "application/octet-stream", Sha256Hex(FPackage));
  std::ofstream(FDownloads / "veltra-node") << "tampered";
  EXPECT_EQ(NetErrorOf([&] { FCore->FetchPackage(); }),
            "impossible to download update: package checksum mismatch");
}

// A name ending in .zip in any case needs exactly application/zip, any other name exactly
// application/octet-stream; a parameter or an empty type is refused and no file is left.
TEST_F(PackageFixture, ContentTypes) {
  const struct {
    const char* Name;
    const char* ContentType;
    bool Accepted;
  } cases[] = {
      {"veltra-node.zip", "application/zip", true},
      {"VELTRA-NODE.ZIP", "application/zip", true},
      {"veltra-node", "application/octet-stream", true},
      {"veltra-node.zip", "application/zip; charset=utf-8", false},
      {"veltra-node.zip", "application/octet-stream", false},
      {"veltra-node", "application/zip", false},
      {"veltra-node", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " / " + c.ContentType);
    // Serve keeps the downloads folder, and a file left from the previous case would draw the
    // fixture's 304 instead of a fresh download.
    std::filesystem::remove(FDownloads / c.Name);
    Serve(c.Name, c.ContentType, Sha256Hex(FPackage));
    if (c.Accepted) {
      EXPECT_NO_THROW(FCore->FetchPackage());
      EXPECT_EQ(ReadAll(FDownloads / c.Name), FPackage);
    } else {
      EXPECT_EQ(NetErrorOf([&] { FCore->FetchPackage(); }),
                "impossible to download update: wrong content type");
      EXPECT_FALSE(std::filesystem::exists(FDownloads / c.Name));
    }
  }
}

// A missing or short checksum is refused before any package request; a well-formed wrong one is
// caught after one download and the file is not kept.
TEST_F(PackageFixture, ChecksumRequiredAndChecked) {
  const struct {
    std::string Sha256;
    std::string Error;
    size_t PackageRequests;
  } cases[] = {
      {"", "package checksum is not defined", 0},
      {"abc", "package checksum is not defined", 0},
      {std::string(64, '0'), "package checksum mismatch", 1},
  };
  for (const auto& c : cases) {
    Serve("veltra-node.zip", "application/zip", c.Sha256);
    EXPECT_EQ(NetErrorOf([&] { FCore->FetchPackage(); }), "impossible to download update: " + c.Error);
    EXPECT_EQ(PackageRequests().size(), c.PackageRequests);
    EXPECT_FALSE(std::filesystem::exists(FDownloads / "veltra-node.zip"));
  }
  // Upper-case hex in the manifest is the same checksum.
  std::string upper = Sha256Hex(FPackage);
  // Upper-case hex digits must still match.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Serve("veltra-node.zip", "application/zip", upper);
  EXPECT_NO_THROW(FCore->FetchPackage());
}

// Empty, "." and ".." would not name a file inside the downloads folder, so they are refused
// before any request.
TEST_F(PackageFixture, PackageNameMustBeAPlainFileName) {
  for (const char* name : {"", "..", "."}) {
    Serve(name, "application/octet-stream", Sha256Hex(FPackage));
    EXPECT_EQ(NetErrorOf([&] { FCore->FetchPackage(); }),
              "impossible to download update: invalid package file name")
        << name;
    EXPECT_TRUE(PackageRequests().empty());
  }
}

// A core built from a path and version has no updates address, so StartUpdate throws
// ERequireException with code 0.
TEST(UpdateCoreTest, StartUpdateNeedsARef) {
  TUpdateCore core("/nonexistent/veltra-node", "1.0.0");
  try {
    core.StartUpdate();
    FAIL() << "no exception";
  } catch (const ERequireException& e) {
    EXPECT_STREQ(e.what(), "Undefinite ref update");
    EXPECT_EQ(e.Code(), 0);
  }
}

// The handler blocks until release is set, so the later StartUpdate calls meet a running task; a
// single request at the end shows they neither started nor queued another.
TEST(UpdateCoreTest, StartUpdateWhileATaskRunsStartsNothing) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TTestHTTPServer server([&](const TTestHTTPRequest&) {
    released.wait();
    // Same version as our own: the task ends after reading the manifest.
    return TTestHTTPReply{200,
                          "OK",
                          {},
                          R"({"linux-console-x64": {"path": "https://example.invalid/p", "version": "1.0.0",)"
                          R"( "timestamp": 1})"
                          "}"};
  });
  {
    TUpdateCore core("/nonexistent/veltra-node", "1.0.0");
    core.UpdatesRef(server.Url("/m.json"));
    core.StartUpdate();
    core.StartUpdate();  // the first task is held by the server
    core.StartUpdate();
    release.set_value();
  }  // waits for the task
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace veltra
