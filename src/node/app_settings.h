#pragma once

// The node's configuration: settings.ini beside the program, read at each use.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_logs.h"

namespace veltra {

// Host names of the network's twelve well-known nodes, written to [connections] nodes on
// first run (each followed by ":50000"). They are placeholders under the reserved ".invalid"
// domain: a deployment sets its real nodes in settings.ini.
inline constexpr std::array<std::string_view, 12> DEFAULT_NODE_HOSTS = {
    "node01.veltra.invalid", "node02.veltra.invalid", "node03.veltra.invalid", "node04.veltra.invalid",
    "node05.veltra.invalid", "node06.veltra.invalid", "node07.veltra.invalid", "node08.veltra.invalid",
    "node09.veltra.invalid", "node10.veltra.invalid", "node11.veltra.invalid", "node12.veltra.invalid",
};
inline constexpr uint16_t DEFAULT_NODE_PORT = 50000;
inline constexpr uint16_t DEFAULT_HTTP_PORT = 8917;

// An INI document in memory: "[section]" lines and "key=value" lines. Section and key names
// compare ignoring ASCII case; values are trimmed of blanks, and a value enclosed in one pair
// of double quotes is read without them; lines beginning with ';' or '#' are comments. A
// UTF-8 byte-order mark at the start is skipped (and written back). Every other line is
// kept as it is when the document is written back.
class TIniText {
 public:
  // A line that is neither a section, a key=value pair, a comment nor blank.
  struct TUnreadableLine {
    size_t Number;  // from 1
    std::string Text;
    bool operator<(const TUnreadableLine& Other) const {
      return Number != Other.Number ? Number < Other.Number : Text < Other.Text;
    }
  };

  TIniText() = default;
  explicit TIniText(std::string_view text);

  std::optional<std::string> Read(std::string_view Section, std::string_view Key) const;
  std::vector<TUnreadableLine> UnreadableLines() const;
  // Replaces the key's first line in the section, or adds it at the end of the section, or
  // adds the section at the end of the document.
  void Write(std::string_view Section, std::string_view Key, std::string_view Value);
  std::string Text() const;

 private:
  std::vector<std::string> FLines;
  bool FByteOrderMark = false;
};

// An INI file read and written whole: every read loads the file again; every write loads it,
// changes one key and replaces the file by a complete new one (written to a temporary file
// in the same folder, synced, renamed over the old one). Each unreadable line is logged
// once, with its number, as soon as a log exists.
class TIniFile {
 public:
  explicit TIniFile(std::filesystem::path FileName);

  const std::filesystem::path& FileName() const { return FFileName; }
  bool Exists() const;
  TIniText Load() const;
  std::string ReadString(std::string_view Section, std::string_view Key, std::string_view Default) const;
  void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
  void Save(const TIniText& Text);

 private:
  void ReportUnreadableLines(const TIniText& Text) const;

  std::filesystem::path FFileName;
  std::mutex FWriteMutex;  // serialises read-change-write cycles of this object
  mutable std::mutex FReportedMutex;
  mutable std::set<TIniText::TUnreadableLine> FReported;  // lines already logged
};

// Text-to-Boolean conversion of the node: a number is true unless it is zero; otherwise the
// words "True", "yes", "y", "1" and "False", "no", "n", "0", ignoring case. Anything else
// raises "'<text>' is not a valid boolean value".
bool StrToBool(const std::string& Text);

// Integer text as the settings read it: decimal with an optional sign, or hexadecimal after
// "$" (a leading "0x"/"0X" of a text longer than two characters counts as "$"). Texts that
// are not 32-bit integers give Default.
int32_t StrToIntDef(const std::string& Text, int32_t Default);

class TSettings {
 public:
  // Opens settings.ini in the program's folder and writes the defaults when it is missing.
  TSettings();
  explicit TSettings(const std::filesystem::path& Folder);

  const std::filesystem::path& FileName() const { return FIni.FileName(); }

  std::string Address() const;
  void SetAddress(const std::string& Value);
  bool AutoUpdate() const;
  bool HTTPEnabled() const;
  uint16_t HTTPPort() const;
  TLogLevel LogsLevel() const;
  std::vector<std::string> Nodes() const;
  // The listening entries; an entry with nothing after its colon (":"), or an empty one,
  // names no listener and is left out.
  std::vector<std::string> Servers() const;
  bool MinerEnabled() const;

  // The conversions of the properties.
  static uint16_t PortOf(const std::string& Text);
  static TLogLevel LogLevelOf(const std::string& Text);
  static std::vector<std::string> ListOf(const std::string& Text);
  // The nodes list without brackets: "host:50000" for every default host, comma-separated.
  static std::string DefaultNodes();

 private:
  std::filesystem::path FPath;
  mutable TIniFile FIni;
};

}  // namespace veltra
