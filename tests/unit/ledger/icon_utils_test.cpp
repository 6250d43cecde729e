/*
 * Checks icon validation and saving. CheckIcon tests the size, then the PNG signature, then the
 * header's width and height, and throws a message naming the first rule broken. SaveIcon writes
 * the bytes as a PNG named by the lower-cased ticker, inside an icons folder under the program
 * folder. It refuses unsafe names with a log line and throws when that folder can't be made. The
 * save tests point the program folder at a temporary directory for each test and restore it
 * afterwards.
 */
#include "ledger/icon_utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/app_logs.h"
#include "common/app_paths.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

// Writes v as four bytes, most significant first, which is how the PNG header stores its numbers.
void PutBigEndian(TBytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

// A PNG signature and header chunk start with the given width and height, padded to size.
TBytes Png(uint32_t width, uint32_t height, size_t size = 24) {
  TBytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // Grows to 24 bytes first so both writes at 16 and 20 fit, then cuts back. A size below 24
  // therefore yields a header cut off partway through.
  b.resize(std::max<size_t>(size, 24), 0);
  PutBigEndian(b, 16, width);
  PutBigEndian(b, 20, height);
  b.resize(size);
  return b;
}

// Empty text means CheckIcon accepted the bytes; otherwise the result is the exception's message.
std::string CheckMessage(const TBytes& icon) {
  try {
    CheckIcon(icon);
    return {};
  } catch (const Exception& e) {
    return e.what();
  }
}

TEST(IconCheck, Rules) {
  TBytes jpeg = Png(256, 256, 1000);
  jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF, jpeg[3] = 0xE0;
  TBytes zeroSides = Png(0, 0);
  zeroSides[18] = 1, zeroSides[22] = 1;  // 00 00 01 00 at 16 and 20: 256 x 256

  struct Case {
    const char* name;
    TBytes icon;
    std::string message;  // empty: accepted
  };
  // Sizes from 10 to 92160 bytes pass the size rule, and size is checked before the signature,
  // which is checked before resolution. Resolution must be square with sides from 256 to 512, and
  // a header cut short anywhere before byte 24 fails resolution. The huge width keeps 256 in its
  // low bits, so the whole 32-bit value counts.
  const Case cases[] = {
      {"256 x 256", Png(256, 256), ""},
      {"512 x 512 of the largest size", Png(512, 512, 92160), ""},
      {"300 x 300 with a body", Png(300, 300, 5000), ""},
      {"header bytes alone", zeroSides, ""},
      {"one byte over the largest size", Png(512, 512, 92161), "Invalid file size"},
      {"far over, not even a PNG", TBytes(200000, 0), "Invalid file size"},
      {"9 bytes", Png(256, 256, 9), "Invalid file size"},
      {"empty", {}, "Invalid file size"},
      {"JPEG", jpeg, "Invalid file signature"},
      {"12 bytes, no signature", TBytes(12, 0x42), "Invalid file signature"},
      {"255 x 255", Png(255, 255), "Invalid file resolution"},
      {"513 x 513", Png(513, 513), "Invalid file resolution"},
      {"300 x 301", Png(300, 301), "Invalid file resolution"},
      {"huge width", Png(0x80000100, 0x80000100), "Invalid file resolution"},
      {"10 bytes with the signature", Png(256, 256, 10), "Invalid file resolution"},
      {"16 bytes with the signature", Png(256, 256, 16), "Invalid file resolution"},
      {"23 bytes with the signature", Png(256, 256, 23), "Invalid file resolution"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckMessage(c.icon), c.message) << c.name;
    // IsValidIcon agrees with CheckIcon except on empty bytes, which it treats as valid.
    EXPECT_EQ(IsValidIcon(c.icon), c.message.empty() || c.icon.empty()) << c.name;
  }
}

TBytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty result.
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

class IconSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Icons then land in this test's directory, and TearDown puts the previous folder back.
    FOldFolder = ProgramFolder();
    SetProgramFolder(FDir.Path());
  }
  void TearDown() override { SetProgramFolder(FOldFolder); }

  test::TTempDir FDir{"veltra-icons"};
  fs::path FOldFolder;
};

TEST_F(IconSaveTest, WritesLowerCaseTickerAndReplaces) {
  const TBytes first = Png(256, 256, 100);
  const TBytes second = Png(300, 300, 40);
  // The ticker is lower-cased for the file name, and a second save under the same name replaces
  // the file.
  SaveIcon(first, "ABC");
  EXPECT_EQ(ReadFile(FDir / "icons" / "abc.png"), first);
  SaveIcon(second, "abc");
  EXPECT_EQ(ReadFile(FDir / "icons" / "abc.png"), second);
  // Hyphens and underscores are kept as they are.
  SaveIcon(first, "X-1_y");
  EXPECT_EQ(ReadFile(FDir / "icons" / "x-1_y.png"), first);
}

TEST_F(IconSaveTest, EmptyBytesSaveNothing) {
  // Empty bytes do not even create the icons folder.
  SaveIcon({}, "ABC");
  EXPECT_FALSE(fs::exists(FDir / "icons"));
}

TEST_F(IconSaveTest, UnsafeNamesRefusedWithALogLine) {
  auto log = std::make_shared<TLog>(TLogLevel::LOG_INFO, (FDir / "logs").string());
  SetLogs(log);
  // Detaches the log at scope exit so it does not outlive this test's directory.
  const auto restore = Defer([] { SetLogs(nullptr); });

  // The name with an embedded zero byte needs the length-taking constructor; otherwise the string
  // would stop at the zero.
  const std::string names[] = {
      "", ".", "..", ".hidden", "../evil", "a/b", "/abs", "a\\b", std::string("a\0b", 3), "..\\up",
  };
  for (const auto& name : names) SaveIcon(Png(256, 256), name);

  // Nothing was written anywhere: not in icons, not beside it, not in the parent.
  if (fs::exists(FDir / "icons")) {
    // The folder may exist; it just has to hold nothing.
    EXPECT_TRUE(fs::is_empty(FDir / "icons"));
  }
  // ../evil would land beside the temporary directory.
  EXPECT_FALSE(fs::exists(FDir.Path().parent_path() / "evil.png"));
  for (const auto& entry : fs::directory_iterator(FDir.Path()))
    EXPECT_TRUE(entry.path().filename() == "logs" || entry.path().filename() == "icons") << entry.path();

  // Flushes so every refusal line is on disk before the files are read.
  log->Flush();
  std::string text;
  for (const auto& entry : fs::directory_iterator(FDir / "logs")) {
    const TBytes bytes = ReadFile(entry.path());
    text.append(bytes.begin(), bytes.end());
  }
  size_t refusals = 0;
  // Searching again from one past each hit counts every occurrence once; one line is expected per
  // name.
  for (size_t at = text.find("refused icon name"); at != std::string::npos;
       at = text.find("refused icon name", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, std::size(names)) << text;
}

TEST_F(IconSaveTest, UnwritableFolderRaises) {
  // A plain file where the icons folder should be.
  std::ofstream(FDir / "icons") << "x";
  // An unsafe name is only logged, but a folder that can't be made throws.
  EXPECT_THROW(SaveIcon(Png(256, 256), "ABC"), Exception);
}

}  // namespace
}  // namespace veltra
