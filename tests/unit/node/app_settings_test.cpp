/*
 * Tests for TSettings and its text conversions. The conversion tests cover booleans, ports, log
 * levels and bracketed lists. The file tests run in a temporary folder and check several things: a
 * missing settings.ini is written with defaults in a fixed order, while an existing file is never
 * completed, and every getter reads the file as it is at that moment. They also cover editor
 * artifacts such as a byte-order mark, quotes and CRLF, the way SetAddress rewrites the file in
 * place, and warnings for unreadable lines, which appear only once a log exists.
 */
#include "node/app_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/app_intf.h"
#include "support/capture_ui.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

using test::ReadAll;
using test::WriteFile;

// ---- conversions --------------------------------------------------------------------

TEST(SettingsConversionTest, BooleanWordsAndNumbers) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {
      {"y", true},    {"yes", true}, {"1", true},   {"TRUE", true}, {"2", true},      {"True", true},
      {"-1.5", true}, {"Y", true},   {"n", false},  {"no", false},  {"0", false},     {"False", false},
      {"0.0", false}, {"NO", false}, {"-0", false}, {"0e3", false}, {"false", false},
  };
  // Words match regardless of case. Any text that parses as a number also counts: nonzero is true
  // (2, -1.5) and zero in any spelling is false (0.0, -0, 0e3).
  for (const auto& c : cases) EXPECT_EQ(StrToBool(c.text), c.value) << c.text;
}

TEST(SettingsConversionTest, OtherTextsAreNotBooleans) {
  // Near misses such as "yess", "1x" and "0x1", and the empty text, all throw, and the message
  // quotes the text.
  for (const char* text : {"maybe", "", "yess", "t", "1x", "0x1", "."}) {
    try {
      StrToBool(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid boolean value");
    }
  }
}

TEST(SettingsConversionTest, Ports) {
  const struct {
    const char* text;
    uint16_t port;
  } cases[] = {
      {"8917", 8917},  {"0x22D5", 8917}, {"0X22d5", 8917},     {"$22D5", 8917},
      {"74453", 8917},  // 65536 + 8917
      {"abc", 8917},   {"", 8917},       {"0x", 8917},         {"80", 80},
      {"-1", 65535},   {"65535", 65535}, {"4294967296", 8917},  // not a 32-bit integer
  };
  // The cases show decimal, 0x, 0X and $ hex forms being accepted, with the low 16 bits kept:
  // 74453 gives 8917 and -1 gives 65535. Text that is not a 32-bit integer, and empty text, fall
  // back to 8917.
  for (const auto& c : cases) EXPECT_EQ(TSettings::PortOf(c.text), c.port) << c.text;
}

TEST(SettingsConversionTest, LogLevels) {
  const struct {
    const char* text;
    TLogLevel level;
  } cases[] = {
      {"none", TLogLevel::LOG_NONE},    {"info", TLogLevel::LOG_INFO}, {"DEBUG", TLogLevel::LOG_DEBUG},
      {"Trace", TLogLevel::LOG_TRACE},  {"7", TLogLevel::LOG_TRACE},   {"-2", TLogLevel::LOG_NONE},
      {"verbose", TLogLevel::LOG_INFO}, {"2", TLogLevel::LOG_DEBUG},   {"", TLogLevel::LOG_INFO},
  };
  // Names match regardless of case. Numbers beyond the range land on the nearest level, so 7 gives
  // trace and -2 gives none, while unknown words and empty text give info.
  for (const auto& c : cases) EXPECT_EQ(TSettings::LogLevelOf(c.text), c.level) << c.text;
}

TEST(SettingsConversionTest, Lists) {
  using L = std::vector<std::string>;
  const struct {
    const char* text;
    L list;
  } cases[] = {
      {"[a:1, b:2,,]", L{"a:1", "b:2", "", ""}},
      {"[]", L{}},
      {"", L{}},
      {":50000", L{":50000"}},
      {"[[x:1]]", L{"x:1"}},
      {" a:1 ,\tb:2", L{"a:1", "b:2"}},
  };
  // Enclosing brackets are stripped, even when doubled, and items are split on commas and trimmed
  // of spaces and tabs. Empty items between commas are kept, while empty text and "[]" give an
  // empty list.
  for (const auto& c : cases) EXPECT_EQ(TSettings::ListOf(c.text), c.list) << c.text;
}

// ---- the file -----------------------------------------------------------------------

class SettingsFileTest : public ::testing::Test {
 protected:
  test::TTempDir FDir{"veltra-settings"};
  std::filesystem::path File() const { return FDir / "settings.ini"; }
};

TEST_F(SettingsFileTest, FirstRunWritesTheDefaultsInOrderAndASecondRunLeavesThem) {
  // With no settings file in the folder, construction writes the defaults.
  TSettings settings(FDir.Path());
  const std::string expected =
      "[connections]\n"
      "listen_to=:50000\n"
      "nodes=[" +
      TSettings::DefaultNodes() +
      "]\n"
      "\n"
      "[http]\n"
      "enabled=y\n"
      "port=8917\n"
      "\n"
      "[settings]\n"
      "auto_update=y\n"
      "logs_level=info\n"
      "\n"
      "[miner]\n"
      "enabled=false\n";
  EXPECT_EQ(ReadAll(File()), expected);
  EXPECT_EQ(settings.Nodes().size(), 12u);
  // The default node list has twelve entries, each on port 50000.
  for (const auto& node : settings.Nodes()) EXPECT_TRUE(node.ends_with(".invalid:50000")) << node;
  EXPECT_EQ(settings.Servers(), std::vector<std::string>{":50000"});
  EXPECT_TRUE(settings.HTTPEnabled());
  EXPECT_EQ(settings.HTTPPort(), 8917);
  EXPECT_TRUE(settings.AutoUpdate());
  EXPECT_EQ(settings.LogsLevel(), TLogLevel::LOG_INFO);
  EXPECT_FALSE(settings.MinerEnabled());
  EXPECT_EQ(settings.Address(), "");

  WriteFile(File(), "[http]\nport=80\n");
  TSettings again(FDir.Path());
  EXPECT_EQ(ReadAll(File()), "[http]\nport=80\n");  // an existing file is never completed
}

TEST_F(SettingsFileTest, MissingKeysReadTheirDefaults) {
  // A file holding only a comment yields every default value, and nothing is written into it.
  WriteFile(File(), "; nothing but a comment\n");
  TSettings settings(FDir.Path());
  EXPECT_TRUE(settings.HTTPEnabled());
  EXPECT_FALSE(settings.MinerEnabled());
  EXPECT_TRUE(settings.AutoUpdate());
  EXPECT_EQ(settings.HTTPPort(), 8917);
  EXPECT_EQ(settings.Servers(), std::vector<std::string>{":50000"});
  EXPECT_EQ(settings.Nodes().size(), 12u);
  EXPECT_EQ(settings.LogsLevel(), TLogLevel::LOG_INFO);
}

TEST_F(SettingsFileTest, EveryReadSeesTheFileAsItIsNow) {
  TSettings settings(FDir.Path());
  // Section and key names match regardless of case, spaces around keys and values are trimmed, and
  // CRLF is accepted. The bad boolean throws only when HTTPEnabled is read, and an empty listen_to
  // gives no servers rather than the default.
  WriteFile(File(),
            "[HTTP]\r\n Enabled = maybe \r\nport = "
            "0x22D5\r\n[Miner]\r\nenabled=YES\r\n[settings]\r\nlogs_level=DEBUG\r\n"
            "[connections]\r\nnodes=[a:1, b:2,,]\r\nlisten_to=\r\n");
  EXPECT_THROW(settings.HTTPEnabled(), Exception);
  EXPECT_EQ(settings.HTTPPort(), 8917);
  EXPECT_TRUE(settings.MinerEnabled());
  EXPECT_EQ(settings.LogsLevel(), TLogLevel::LOG_DEBUG);
  EXPECT_EQ(settings.Nodes(), (std::vector<std::string>{"a:1", "b:2", "", ""}));
  EXPECT_TRUE(settings.Servers().empty());
}

TEST_F(SettingsFileTest, AddressIsWrittenAtOnceAndTheRestIsKept) {
  TSettings settings(FDir.Path());
  WriteFile(File(), "# mine\n[http]\nport=1234\n\n[settings]\nlogs_level=trace\n");
  // The key is appended at the end of the existing [settings] section, and comments and all other
  // lines are kept.
  settings.SetAddress("0x00112233445566778899aabbccddeeff00112233");
  EXPECT_EQ(settings.Address(), "0x00112233445566778899aabbccddeeff00112233");
  EXPECT_EQ(ReadAll(File()),
            "# mine\n[http]\nport=1234\n\n[settings]\nlogs_level=trace\n"
            "address=0x00112233445566778899aabbccddeeff00112233\n");
  // A second call replaces the value, and the other keys still read as before.
  settings.SetAddress("0xab");
  EXPECT_EQ(settings.Address(), "0xab");
  EXPECT_EQ(settings.HTTPPort(), 1234);
  // The file was replaced whole: no temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(FDir.Path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(SettingsFileTest, AddressGoesIntoANewSectionWhenThereIsNone) {
  WriteFile(File(), "[http]\nport=1\n");
  TSettings settings(FDir.Path());
  // A file without a [settings] section gets one appended after a blank line.
  settings.SetAddress("0x01");
  EXPECT_EQ(ReadAll(File()), "[http]\nport=1\n\n[settings]\naddress=0x01\n");
}

// Files as editors save them: a byte-order mark, quoted values, stray lines.
TEST_F(SettingsFileTest, FilesAsEditorsSaveThemReadAsMeant) {
  const struct {
    const char* text;
    bool httpEnabled;
    uint16_t port;
    std::vector<std::string> servers;
  } cases[] = {
      {"\xEF\xBB\xBF[http]\nenabled=n\nport=83\n", false, 83, {":50000"}},
      {"\xEF\xBB\xBF[connections]\r\nlisten_to=\r\n", true, 8917, {}},
      {"[http]\nenabled=\"n\"\nport=\"83\"\n", false, 83, {":50000"}},
      {"[http]\nenabled = \"y\" \nport=\"\"\n", true, 8917, {":50000"}},
      {"[connections]\nlisten_to=\":7000\"\n", true, 8917, {":7000"}},
      {"[connections]\nlisten_to=:\n", true, 8917, {}},
      {"[connections]\nlisten_to=[:]\n", true, 8917, {}},
      {"[connections]\nlisten_to=host:,:7001,\n", true, 8917, {":7001"}},
  };
  // A byte-order mark before the first section is skipped and one pair of enclosing quotes is
  // removed. An empty quoted port falls back to 8917, and listen_to entries without a port (":" or
  // "host:") are dropped.
  for (const auto& c : cases) {
    WriteFile(File(), c.text);
    TSettings settings(FDir.Path());
    EXPECT_EQ(settings.HTTPEnabled(), c.httpEnabled) << c.text;
    EXPECT_EQ(settings.HTTPPort(), c.port) << c.text;
    EXPECT_EQ(settings.Servers(), c.servers) << c.text;
  }
  // Only one enclosing pair is taken off; a lone quote stays.
  WriteFile(File(), "[settings]\naddress=\"\"0x01\"\"\n[miner]\nenabled=\"n\n");
  TSettings settings(FDir.Path());
  // Doubled quotes lose only the outer pair, and the lone opening quote stays, so the miner value
  // is not a boolean and throws.
  EXPECT_EQ(settings.Address(), "\"0x01\"");
  EXPECT_THROW(settings.MinerEnabled(), Exception);
}

TEST_F(SettingsFileTest, AByteOrderMarkIsKeptWhenTheAddressIsWritten) {
  WriteFile(File(), "\xEF\xBB\xBF[settings]\nlogs_level=debug\n");
  TSettings settings(FDir.Path());
  settings.SetAddress("0x01");
  // The mark stays at the start of the rewritten file, and the address follows the last key of the
  // section.
  EXPECT_EQ(ReadAll(File()), "\xEF\xBB\xBF[settings]\nlogs_level=debug\naddress=0x01\n");
  EXPECT_EQ(settings.LogsLevel(), TLogLevel::LOG_DEBUG);
}

TEST_F(SettingsFileTest, AnUnreadableLineIsLoggedOnceWithItsNumberOnceALogExists) {
  // The fourth to sixth lines of the file are malformed, and the one missing its "]" opens no
  // section.
  WriteFile(File(), "[http]\n; fine\n\nport 83\n=5\n[miner\nenabled=y\n");
  TSettings settings(FDir.Path());
  EXPECT_EQ(settings.HTTPPort(), 8917);  // read before any log exists: nothing is lost
  auto ui = std::make_shared<test::TCaptureUI>();
  SetUI(ui);
  // From here on, reads send a warning for each bad line, with its line number, through the log to
  // the UI.
  SetLogs(std::make_shared<TLog>(TLogLevel::LOG_INFO, (FDir / "logs").string()));
  EXPECT_EQ(settings.HTTPPort(), 8917);
  EXPECT_TRUE(settings.HTTPEnabled());
  EXPECT_FALSE(settings.MinerEnabled());  // "enabled=y" still belongs to [http]
  auto warnings = [&] {
    std::vector<std::string> found;
    for (const auto& line : ui->Lines())
      if (auto at = line.find("Warning: settings.ini line "); at != std::string::npos) found.push_back(line.substr(at));
    return found;
  };
  const std::string tail = " is neither a section, a key=value pair nor a comment and is ignored: ";
  EXPECT_EQ(warnings(), (std::vector<std::string>{"Warning: settings.ini line 4" + tail + "port 83",
                                                  "Warning: settings.ini line 5" + tail + "=5",
                                                  "Warning: settings.ini line 6" + tail + "[miner"}));
  // An edit that moves a line reports it again, at its new number.
  WriteFile(File(), "[http]\nport 83\n");
  EXPECT_EQ(settings.HTTPPort(), 8917);
  // Several reads followed the log's creation, yet each bad line was reported once; the moved line
  // adds exactly one more warning.
  EXPECT_EQ(warnings().size(), 4u);
  EXPECT_EQ(warnings().back(), "Warning: settings.ini line 2" + tail + "port 83");
  // The log and UI are cleared here because this fixture has no TearDown that releases them.
  SetLogs(nullptr);
  SetUI(nullptr);
}

TEST_F(SettingsFileTest, DefaultsThatCannotBeWrittenStopTheStart) {
  // Defaults cannot be written into a folder that does not exist, so the constructor throws.
  EXPECT_THROW(TSettings(FDir / "missing-folder"), Exception);
}

}  // namespace
}  // namespace veltra
