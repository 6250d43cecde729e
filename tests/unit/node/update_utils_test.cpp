/*
 * Tests of the update helpers on real files and processes: package and file-name rules, the
 * downloads folder, ZIP extraction and its refusal of entries that leave the target folder,
 * starting the new program in updater mode, and installing a package over the old program. Started
 * programs are shell scripts from ArgsScript that write their arguments to a marker file.
 * WaitForMarker polls for that file, so each run is checked by what it wrote. FakeProgramFolder
 * points ProgramFolder at a temporary folder and restores it in TearDown, so GetAppFileName names
 * a dummy program there.
 */
#include "node/update_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/app_exceptions.h"
#include "common/app_paths.h"
#include "support/temp_dir.h"
#include "veltra_version.h"

namespace veltra {
namespace {

using test::ReadAll;

namespace fs = std::filesystem;
using test::TTempDir;

using TEntries = std::vector<std::pair<std::string, std::string>>;

// Writes a ZIP archive holding the entries (names ending in "/" are folders).
void MakeZip(const fs::path& path, const TEntries& entries) {
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(zip, nullptr) << err;
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
      continue;
    }
    // The last argument 0 leaves the buffer with the caller; it belongs to entries, which outlive
    // zip_close, where libzip reads it.
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0)
        << name << ": " << zip_strerror(zip);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

// The mode is set afterwards because the stream creates the file with the default mode.
void WriteText(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A program that writes its arguments, one a line, into the marker file.
std::string ArgsScript(const fs::path& marker, const std::string& tag) {
  // Writes marker.tmp and renames it, so the marker appears complete and a poll never reads half
  // the lines. Tag first, then one argument a line: tag "zip" with arguments update /a /b gives
  // "zip\nupdate\n/a\n/b\n".
  return "#!/bin/sh\n{ echo " + tag + "; for a in \"$@\"; do echo \"$a\"; done; } > '" + marker.string() +
         ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
}

// Waits for a started program to write its marker (bounded), then reaps it.
std::string WaitForMarker(const fs::path& marker) {
  // At most 400 polls of 50 ms, about 20 seconds, then whatever is there is read; waitpid on -1
  // with WNOHANG reaps every finished child so started programs do not linger as zombies.
  for (int i = 0; i < 400 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return ReadAll(marker);
}

// Returns "no exception" when nothing is thrown, so an expected message comparison still fails
// visibly.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(UpdateUtilsTest, NamesAndPaths) {
  // A name is a ZIP package when it ends in .zip in any case, even ".zip" alone.
  for (const char* name : {"a.zip", "A.ZIP", "pkg.Zip", ".zip"}) EXPECT_TRUE(IsZipPackage(name)) << name;
  for (const char* name : {"zip", "a.zip.exe", "a.zi", "", "a_zip"}) EXPECT_FALSE(IsZipPackage(name)) << name;

  // A plain name is not empty, "." or ".." and holds no slash or zero byte; leading dots and
  // blanks are allowed.
  for (const char* name : {"veltra-node", "pkg.zip", "..a", "a b"})
    EXPECT_TRUE(IsPlainFileName(name)) << name;
  for (const char* name : {"", ".", "..", "a/b", "/a"}) EXPECT_FALSE(IsPlainFileName(name)) << name;
  EXPECT_FALSE(IsPlainFileName(std::string("a\0b", 3)));

  // Exactly one slash joins the parts, whatever slashes end the folder or start the name.
  EXPECT_EQ(CombinePath("/tmp/x/", "pkg.zip"), "/tmp/x/pkg.zip");
  EXPECT_EQ(CombinePath("/tmp/x", "pkg.zip"), "/tmp/x/pkg.zip");
  EXPECT_EQ(CombinePath("/tmp/x//", "/pkg.zip"), "/tmp/x/pkg.zip");
  EXPECT_EQ(CombinePath("/", "pkg.zip"), "/pkg.zip");

  EXPECT_EQ(FormatFileVersion(4, 1, 101), "4.1.101");
  EXPECT_EQ(GetAppFileVersion(), VELTRA_VERSION_TEXT);
  // The test binary carries the build version; /bin/sh and a missing file give empty text.
  EXPECT_EQ(GetFileVersion("/proc/self/exe"), VELTRA_VERSION_TEXT);
  EXPECT_EQ(GetFileVersion("/bin/sh"), "");
  EXPECT_EQ(GetFileVersion("/nonexistent"), "");

  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each call makes a new folder, ending in a slash and open only to its owner; the test removes
// both.
TEST(UpdateUtilsTest, DownloadsFolderIsPrivateAndNew) {
  const std::string a = GetDownloadsPath();
  const std::string b = GetDownloadsPath();
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.ends_with("/"));
  EXPECT_EQ(ModeOf(a), 0700u);
  fs::remove(a);
  fs::remove(b);
}

// Nested entries get their folders whether or not the archive lists them, and an existing file of
// the same name is replaced; three items in out means nothing staged remains.
TEST(UpdateUtilsTest, ExtractZipWritesEveryEntryAndReplacesFiles) {
  TTempDir dir("veltra-update-test");
  const auto zip = dir / "pkg.zip";
  MakeZip(
      zip,
      {{"veltra-node", "new program"}, {"docs/", ""}, {"docs/readme.txt", "read me"}, {"a/b/c.txt", "deep"}});
  fs::create_directory(dir / "out");
  WriteText(dir / "out" / "veltra-node", "old program");
  ExtractZip(zip.string(), (dir / "out").string());
  EXPECT_EQ(ReadAll(dir / "out" / "veltra-node"), "new program");
  EXPECT_EQ(ReadAll(dir / "out" / "docs" / "readme.txt"), "read me");
  EXPECT_EQ(ReadAll(dir / "out" / "a" / "b" / "c.txt"), "deep");
  // No staging files are left behind.
  size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "out")) ++count;
  EXPECT_EQ(count, 3u);  // veltra-node, docs, a
}

// Parent steps, absolute names, a climb out through a folder and ".." alone are all refused, and
// ExtractZip must check every entry before writing any.
TEST(UpdateUtilsTest, EscapingEntriesAreRefused) {
  for (const char* bad : {"../evil", "/tmp/evil", "a/../../evil", "a/..", ".."}) {
    SCOPED_TRACE(bad);
    TTempDir dir("veltra-update-test");
    const auto zip = dir / "pkg.zip";
    MakeZip(zip, {{"veltra-node", "new program"}, {bad, "evil"}});
    fs::create_directory(dir / "out");
    EXPECT_THROW(CheckZipEntries(zip.string()), ERequireException);
    EXPECT_EQ(ErrorOf([&] { ExtractZip(zip.string(), (dir / "out").string()); }),
              std::string("zip entry outside the target folder: ") + bad);
    EXPECT_TRUE(fs::is_empty(dir / "out"));  // nothing written, not even the good entry
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }
}

// Names match ignoring case but the file is written under the asked name; a missing entry gives
// false, a name with ".." throws ERequireException and a missing archive throws Exception.
TEST(UpdateUtilsTest, ExtractOneEntryIgnoringCase) {
  TTempDir dir("veltra-update-test");
  const auto zip = dir / "pkg.zip";
  MakeZip(zip, {{"VELTRA-NODE", "new program"}, {"other.txt", "x"}});
  EXPECT_TRUE(ExtractZipFile(zip.string(), "veltra-node", dir.Path().string()));
  EXPECT_EQ(ReadAll(dir / "veltra-node"), "new program");
  EXPECT_FALSE(fs::exists(dir / "other.txt"));
  EXPECT_FALSE(ExtractZipFile(zip.string(), "missing", dir.Path().string()));
  EXPECT_NO_THROW(CheckZipAppFile(zip.string(), "Veltra-Node"));
  EXPECT_EQ(ErrorOf([&] { CheckZipAppFile(zip.string(), "missing"); }), "not found appfile in zip");
  EXPECT_THROW(ExtractZipFile(zip.string(), "../veltra-node", dir.Path().string()), ERequireException);
  EXPECT_THROW(ExtractZipFile((dir / "none.zip").string(), "veltra-node", dir.Path().string()), Exception);
}

// Points the program folder at a temporary one holding a dummy of the running program.
class FakeProgramFolder : public ::testing::Test {
 protected:
  // GetAppFileName is read after the switch, so FAppPath lies in the temporary folder; its 0750
  // mode is what RunUpdater must pass to the new program.
  void SetUp() override {
    FSavedFolder = ProgramFolder();
    SetProgramFolder(FProgram.Path());
    FAppPath = GetAppFileName();
    FAppName = fs::path(FAppPath).filename().string();
    WriteText(FAppPath, "running program", 0750);
  }
  void TearDown() override { SetProgramFolder(FSavedFolder); }

  TTempDir FProgram{"veltra-update-app"};
  TTempDir FDownloads{"veltra-update-dl"};
  fs::path FSavedFolder;
  std::string FAppPath;
  std::string FAppName;
};

// A package with a .zip name in any case must hold the program's file name and no escaping entry;
// any other name is taken as the program itself.
TEST_F(FakeProgramFolder, CheckPackage) {
  const auto good = FDownloads / "good.zip";
  MakeZip(good, {{FAppName, "x"}, {"lib/readme", "y"}});
  EXPECT_NO_THROW(CheckPackage(good.string()));
  const auto without = FDownloads / "without.ZIP";
  MakeZip(without, {{"other", "x"}});
  EXPECT_EQ(ErrorOf([&] { CheckPackage(without.string()); }), "not found appfile in zip");
  const auto escaping = FDownloads / "escaping.zip";
  MakeZip(escaping, {{FAppName, "x"}, {"../" + FAppName, "y"}});
  EXPECT_THROW(CheckPackage(escaping.string()), ERequireException);
  // An executable package is not looked into.
  WriteText(FDownloads / "veltra-node", "program");
  EXPECT_NO_THROW(CheckPackage((FDownloads / "veltra-node").string()));
}

// Each started program gets "update", the running program's path and the package path, in that
// order. The new program takes the running program's mode: 0750, here up from the package's 0600.
TEST_F(FakeProgramFolder, RunUpdaterStartsTheNewProgramInUpdaterMode) {
  const auto marker = FDownloads / "started";
  // ZIP package: the new program comes out of the archive beside the package.
  const auto zip = FDownloads / "pkg.zip";
  MakeZip(zip, {{FAppName, ArgsScript(marker, "zip")}});
  ASSERT_TRUE(RunUpdater(zip.string()));
  EXPECT_EQ(WaitForMarker(marker), "zip\nupdate\n" + FAppPath + "\n" + zip.string() + "\n");
  EXPECT_EQ(ModeOf(FDownloads / FAppName), 0750u);  // the running program's mode
  fs::remove(marker);

  // Executable package: the package itself is started.
  const auto exe = FDownloads / "new program";  // a blank stays inside its argument
  WriteText(exe, ArgsScript(marker, "exe"), 0600);
  ASSERT_TRUE(RunUpdater(exe.string()));
  EXPECT_EQ(WaitForMarker(marker), "exe\nupdate\n" + FAppPath + "\n" + exe.string() + "\n");
  EXPECT_EQ(ModeOf(exe), 0750u);

  // A ZIP without the program starts nothing.
  const auto empty = FDownloads / "empty.zip";
  MakeZip(empty, {{"other", "x"}});
  // A ZIP without the program gives false rather than an exception.
  EXPECT_FALSE(RunZipUpdater(empty.string()));
}

TEST(UpdateUtilsTest, StartProcessFailsForAMissingProgram) {
  EXPECT_FALSE(StartProcess({"/nonexistent/program", "x"}));
  EXPECT_FALSE(StartProcess({}));
}

// The old program's 0751 lets the tests check the installed one keeps that exact mode.
class InstallUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FOld = FApp / "veltra-node";
    WriteText(FOld, "old program", 0751);
  }
  TTempDir FApp{"veltra-update-app"};
  TTempDir FDownloads{"veltra-update-dl"};
  fs::path FOld;
  fs::path FMarker = FApp / "started";
};

// The installed program is started with the single argument "updated", and the package stays where
// it was.
TEST_F(InstallUpdateTest, ExecutablePackageReplacesTheProgram) {
  const auto package = FDownloads / "veltra-node-4.1.102";
  const std::string script = ArgsScript(FMarker, "new");
  WriteText(package, script, 0600);
  ASSERT_TRUE(InstallUpdate(FOld.string(), package.string()));
  EXPECT_EQ(WaitForMarker(FMarker), "new\nupdated\n");
  EXPECT_EQ(ReadAll(FOld), script);
  EXPECT_EQ(ModeOf(FOld), 0751u);
  EXPECT_TRUE(fs::exists(package));
}

// The upper-case entry is installed under the old program's name, other entries land beside it and
// no upper-case copy is left.
TEST_F(InstallUpdateTest, ZipPackageLandsBesideTheProgram) {
  const auto package = FDownloads / "pkg.zip";
  const std::string script = ArgsScript(FMarker, "new");
  MakeZip(package, {{"VELTRA-NODE", script}, {"lib/data.txt", "data"}});
  ASSERT_TRUE(InstallUpdate(FOld.string(), package.string()));
  EXPECT_EQ(WaitForMarker(FMarker), "new\nupdated\n");
  EXPECT_EQ(ReadAll(FOld), script);  // under the old program's exact name
  EXPECT_EQ(ModeOf(FOld), 0751u);
  EXPECT_EQ(ReadAll(FApp / "lib" / "data.txt"), "data");
  EXPECT_FALSE(fs::exists(FApp / "VELTRA-NODE"));
}

// Each refusal leaves the old program's bytes and mode and nothing else in its folder; a missing
// old program throws Exception.
TEST_F(InstallUpdateTest, RefusedPackagesLeaveTheProgramInPlace) {
  const struct {
    const char* Name;
    TEntries Entries;  // empty: the package file is missing
    std::string Error;
  } cases[] = {
      {"escaping.zip",
       {{"veltra-node", "new"}, {"../evil", "x"}},
       "zip entry outside the target folder: ../evil"},
      {"noapp.zip", {{"other", "new"}}, "not found appfile in zip"},
      {"missing-program", {}, "cannot read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto package = FDownloads / c.Name;
    if (!c.Entries.empty()) MakeZip(package, c.Entries);
    EXPECT_TRUE(ErrorOf([&] { InstallUpdate(FOld.string(), package.string()); }).starts_with(c.Error));
    EXPECT_EQ(ReadAll(FOld), "old program");
    EXPECT_EQ(ModeOf(FOld), 0751u);
    size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(FApp.Path())) ++count;
    EXPECT_EQ(count, 1u);  // no staging file, nothing extracted
  }
  EXPECT_THROW(InstallUpdate((FApp / "absent").string(), (FDownloads / "x").string()), Exception);
}

}  // namespace
}  // namespace veltra
