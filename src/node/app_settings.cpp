/*
 * Reads and writes the node's settings.ini. TIniText holds the file as lines and finds, replaces
 * or adds key=value pairs by section, matching names without regard to ASCII case. TIniFile loads
 * the file afresh on every read and saves through a temporary file renamed over the old one.
 * TSettings writes a default file only when none exists; each accessor then reads one key and
 * converts it with StrToBool, StrToIntDef, PortOf, LogLevelOf or ListOf, falling back to its own
 * default when the key is absent. Lines that are neither sections, pairs nor comments are kept as
 * they are and logged once.
 */
#include "node/app_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/app_paths.h"
#include "common/app_files.h"
#include "common/app_text.h"

namespace veltra {

namespace {

// Drops every byte up to and including space (tabs, CR and other control bytes) from both ends;
// the bytes of UTF-8 sequences are above 0x7F and stay.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The section name of a "[name]" line, or nothing for other lines.
std::optional<std::string_view> SectionOf(std::string_view line) {
  // For "[ net ] x" this gives "net", because text after ']' is ignored; "[]" gives an empty name,
  // and "[net" with no ']' is not a section.
  auto t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  auto close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

bool IsComment(std::string_view line) {
  auto t = Trim(line);
  // A ';' or '#' after leading blanks marks a comment, even when the line also holds '='.
  return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// Splits "key=value" into its trimmed parts.
bool KeyValueOf(std::string_view line, std::string_view& key, std::string_view& value) {
  if (IsComment(line)) return false;
  // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; a line whose key is empty
  // is not a pair.
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return !key.empty();
}

// A value enclosed in one pair of double quotes, without them.
std::string_view Unquoted(std::string_view value) {
  // Only one enclosing pair is removed: "x" in quotes gives x, while a lone '"' or a value quoted
  // on one side only is kept as it is.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

[[noreturn]] void RaiseErrno(const std::string& what, const std::filesystem::path& path) {
  throw Exception(what + " \"" + path.string() + "\": " + std::strerror(errno));
}

}  // namespace

// ---- TIniText -------------------------------------------------------------------------

TIniText::TIniText(std::string_view text) {
  // Remembered so that Text() writes the mark back.
  if (text.starts_with(kByteOrderMark)) {
    FByteOrderMark = true;
    text.remove_prefix(kByteOrderMark.size());
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // CR LF and LF both read as one line end, and a CR elsewhere stays in the line. "a\nb\n" gives
    // two lines, because the loop stops when the last LF ends the text, and an empty text gives no
    // lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    FLines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::optional<std::string> TIniText::Read(std::string_view Section, std::string_view Key) const {
  // Keys above the first section header never match. Each header switches matching on or off, so a
  // section that appears twice is searched in both places and the first match wins.
  bool inSection = false;
  for (const auto& line : FLines) {
    if (auto name = SectionOf(line)) {
      inSection = SameTextAscii(*name, Section);
      continue;
    }
    std::string_view key, value;
    if (inSection && KeyValueOf(line, key, value) && SameTextAscii(key, Key)) return std::string(Unquoted(value));
  }
  return std::nullopt;
}

std::vector<TIniText::TUnreadableLine> TIniText::UnreadableLines() const {
  std::vector<TUnreadableLine> lines;
  for (size_t i = 0; i < FLines.size(); ++i) {
    std::string_view key, value;
    if (Trim(FLines[i]).empty() || IsComment(FLines[i]) || SectionOf(FLines[i]) ||
        KeyValueOf(FLines[i], key, value))
      continue;
    // Numbers count from 1, as an editor shows them.
    lines.push_back({i + 1, FLines[i]});
  }
  return lines;
}

void TIniText::Write(std::string_view Section, std::string_view Key, std::string_view Value) {
  std::string newLine = std::string(Key) + "=" + std::string(Value);
  bool inSection = false;
  size_t insertAt = 0;  // after the last key line of the section
  bool found = false;
  for (size_t i = 0; i < FLines.size(); ++i) {
    if (auto name = SectionOf(FLines[i])) {
      // Only the first section with a matching name is changed: it ends at the next header, and a
      // later duplicate of it is not searched.
      if (found) break;
      inSection = SameTextAscii(*name, Section);
      if (inSection) {
        found = true;
        insertAt = i + 1;
      }
      continue;
    }
    if (!inSection) continue;
    std::string_view key, value;
    if (KeyValueOf(FLines[i], key, value)) {
      if (SameTextAscii(key, Key)) {
        FLines[i] = newLine;
        return;
      }
      // A new key goes after the last pair of the section, ahead of any blank or comment lines
      // that close it; a section with no pairs gets it right after its header.
      insertAt = i + 1;
    }
  }
  if (found) {
    FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
    return;
  }
  // A missing section is appended at the end, after one blank line unless the file is empty or
  // already ends with a blank line. The value is written as given, without quotes.
  if (!FLines.empty() && !Trim(FLines.back()).empty()) FLines.emplace_back();
  FLines.push_back("[" + std::string(Section) + "]");
  FLines.push_back(newLine);
}

// Every line, the last one included, ends with LF, so a file read with CR LF endings is written
// back with LF.
std::string TIniText::Text() const {
  std::string out(FByteOrderMark ? kByteOrderMark : std::string_view());
  for (const auto& line : FLines) {
    out += line;
    out += '\n';
  }
  return out;
}

// ---- TIniFile -------------------------------------------------------------------------

TIniFile::TIniFile(std::filesystem::path FileName) : FFileName(std::move(FileName)) {}

bool TIniFile::Exists() const {
  std::error_code ec;
  return std::filesystem::exists(FFileName, ec);
}

TIniText TIniFile::Load() const {
  std::ifstream in(FFileName, std::ios::binary);
  if (!in) return TIniText();  // a missing file reads as empty: every key has its default
  std::ostringstream ss;
  ss << in.rdbuf();
  TIniText text(ss.str());
  // Runs on every load, but ReportUnreadableLines logs each line only once.
  ReportUnreadableLines(text);
  return text;
}

void TIniFile::ReportUnreadableLines(const TIniText& Text) const {
  const auto lines = Text.UnreadableLines();
  // Nothing is recorded while no log exists, so the first load after the log appears reports these
  // lines.
  if (lines.empty() || !Logs()) return;  // reported once a log exists
  std::lock_guard lock(FReportedMutex);
  for (const auto& line : lines) {
    // FReported remembers lines by number and text across loads. An unchanged bad line is logged
    // once, while an edited or moved one is logged again; the mutex lets concurrent readers share
    // the set.
    if (!FReported.insert(line).second) continue;
    Log("Warning: " + FFileName.filename().string() + " line " + std::to_string(line.Number) +
            " is neither a section, a key=value pair nor a comment and is ignored: " + line.Text,
        TLevel::INFO);
  }
}

std::string TIniFile::ReadString(std::string_view Section, std::string_view Key,
                                 std::string_view Default) const {
  // Each read loads and parses the whole file again, so edits made on disk apply to the next read.
  auto value = Load().Read(Section, Key);
  return value ? *value : std::string(Default);
}

void TIniFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value) {
  // Holds the lock across load, change and save, so two writers in this process cannot lose each
  // other's change; writes from another process are not held off.
  std::lock_guard lock(FWriteMutex);
  auto text = Load();
  text.Write(Section, Key, Value);
  Save(text);
}

void TIniFile::Save(const TIniText& Text) {
  const std::string content = Text.Text();
  const auto folder = FFileName.parent_path();
  std::string tmpl = (FFileName.string() + ".XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) RaiseErrno("Cannot create file", tmpl);
  const std::filesystem::path tmpPath = tmpl;
  auto fail = [&](const std::string& what) {
    int saved = errno;
    ::close(fd);
    ::unlink(tmpPath.c_str());
    errno = saved;
    RaiseErrno(what, tmpPath);
  };
  // Keep the mode of the file being replaced; a new file is readable by all.
  struct stat st {};
  // Only the permission bits (07777) are copied, and stat follows a link to its target.
  mode_t mode = (::stat(FFileName.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0644;
  if (::fchmod(fd, mode) != 0) fail("Cannot write file");
  if (!WriteAll(fd, content.data(), content.size())) fail("Cannot write file");
  if (::fsync(fd) != 0) fail("Cannot write file");
  // A failed close is reported too, before anything is renamed, and the temporary file is removed.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmpPath.c_str());
    errno = saved;
    RaiseErrno("Cannot write file", tmpPath);
  }
  // rename replaces the old file in one step, so readers never see a half-written settings file.
  // Write errors name the temporary file; this one names the settings file.
  if (::rename(tmpPath.c_str(), FFileName.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmpPath.c_str());
    errno = saved;
    RaiseErrno("Cannot replace file", FFileName);
  }
  // A bare file name has an empty parent path, so the current folder is synced instead.
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// ---- conversions ----------------------------------------------------------------------

bool StrToBool(const std::string& Text) {
  // A number: [sign] digits [. digits] [e [sign] digits], at least one mantissa digit.
  {
    // A text that reads as a number is true when it is non-zero: "2" and "-0.5" are true, while
    // "0", "0.0" and "-0" are false.
    std::string_view s = Text;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t mantStart = i, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    bool number = digits > 0;
    // An 'e' must be followed by digits: "1e" is not a number, and since it matches no word
    // either, it raises.
    if (number && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      size_t expDigits = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++expDigits;
      if (expDigits == 0) number = false;
      i = j;
    }
    if (number && i == s.size()) {
      double value = 0;
      // The sign is skipped because from_chars refuses '+', and the sign cannot change whether the
      // value is zero.
      std::string_view body = s.substr(mantStart);
      auto res = std::from_chars(body.data(), body.data() + body.size(), value);
      if (res.ec == std::errc::result_out_of_range) return true;  // too large to hold, or a tiny non-zero
      return value != 0;
    }
  }
  // Words match without regard to ASCII case ("YES", "true"); anything else, the empty text
  // included, raises.
  static constexpr std::string_view kTrue[] = {"True", "yes", "y", "1"};
  static constexpr std::string_view kFalse[] = {"False", "no", "n", "0"};
  for (auto w : kTrue)
    if (SameTextAscii(Text, w)) return true;
  for (auto w : kFalse)
    if (SameTextAscii(Text, w)) return false;
  throw Exception("'" + Text + "' is not a valid boolean value");
}

int32_t StrToIntDef(const std::string& Text, int32_t Default) {
  std::string buffer;
  std::string_view s = Text;
  // Only an unsigned "0x" at the very start is taken as hex: " 0x10" loses its spaces later, reads
  // "0" in decimal, stops at 'x' and gives Default.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    buffer = "$" + std::string(s.substr(2));  // "0x..." counts as "$..."
    s = buffer;
  }
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Default;
  if (s.front() == '$') {
    s.remove_prefix(1);
    // At most eight hex digits are allowed, so the value fits in 32 bits: "$FFFFFFFF" gives -1,
    // and "-$1" is 0 - 1 = 0xFFFFFFFF, which is also -1.
    if (s.empty() || s.size() > 8) return Default;
    uint32_t v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return Default;
    // Hexadecimal texts cover the whole 32-bit pattern.
    uint32_t bits = negative ? (0u - v) : v;
    return static_cast<int32_t>(bits);
  }
  // A second sign, or a space after the sign, gives Default; trailing characters, spaces included,
  // make the ptr test below fail.
  if (s.front() < '0' || s.front() > '9') return Default;
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return Default;
  if (negative) v = -v;
  // Read as 64 bits first, so "2147483648" is refused here rather than wrapping, while
  // "-2147483648" still fits.
  if (v < INT32_MIN || v > INT32_MAX) return Default;
  return static_cast<int32_t>(v);
}

// ---- TSettings ------------------------------------------------------------------------

namespace {
// Section names in settings.ini; lookups ignore ASCII case.
constexpr std::string_view kConnections = "connections";
constexpr std::string_view kHttp = "http";
constexpr std::string_view kSettings = "settings";
constexpr std::string_view kMiner = "miner";
}  // namespace

TSettings::TSettings() : TSettings(ProgramFolder()) {}

TSettings::TSettings(const std::filesystem::path& Folder) : FPath(Folder), FIni(Folder / "settings.ini") {
  if (FIni.Exists()) return;  // an existing file is never completed
  // Defaults are written only for a new file; for an existing file that lacks a key, each accessor
  // falls back to its own default. A failed save raises from the constructor.
  TIniText text;
  text.Write(kConnections, "listen_to", ":" + std::to_string(DEFAULT_NODE_PORT));
  text.Write(kConnections, "nodes", "[" + DefaultNodes() + "]");
  text.Write(kHttp, "enabled", "y");
  text.Write(kHttp, "port", std::to_string(DEFAULT_HTTP_PORT));
  text.Write(kSettings, "auto_update", "y");
  text.Write(kSettings, "logs_level", "info");
  text.Write(kMiner, "enabled", "false");
  FIni.Save(text);
}

std::string TSettings::DefaultNodes() {
  std::string out;
  // Each host gets the node port, as "host1:port,host2:port" with no spaces, the form ListOf
  // reads.
  for (auto host : DEFAULT_NODE_HOSTS) {
    if (!out.empty()) out += ',';
    out += host;
    out += ':';
    out += std::to_string(DEFAULT_NODE_PORT);
  }
  return out;
}

std::string TSettings::Address() const { return FIni.ReadString(kSettings, "address", ""); }

void TSettings::SetAddress(const std::string& Value) { FIni.WriteString(kSettings, "address", Value); }

// A value that is neither a number nor a known word makes StrToBool raise to the caller, on every
// read.
bool TSettings::AutoUpdate() const { return StrToBool(FIni.ReadString(kSettings, "auto_update", "True")); }

bool TSettings::HTTPEnabled() const { return StrToBool(FIni.ReadString(kHttp, "enabled", "True")); }

uint16_t TSettings::HTTPPort() const {
  auto value = FIni.Load().Read(kHttp, "port");
  // When the port is present but cannot be parsed, PortOf falls back to DEFAULT_HTTP_PORT.
  return value ? PortOf(*value) : DEFAULT_HTTP_PORT;
}

TLogLevel TSettings::LogsLevel() const {
  return LogLevelOf(FIni.ReadString(kSettings, "logs_level", "info"));
}

std::vector<std::string> TSettings::Nodes() const {
  return ListOf(FIni.ReadString(kConnections, "nodes", DefaultNodes()));
}

std::vector<std::string> TSettings::Servers() const {
  auto entries = ListOf(FIni.ReadString(kConnections, "listen_to", ":" + std::to_string(DEFAULT_NODE_PORT)));
  // Entries with no port (empty, or ending in ':') are dropped; ":port" alone stays, with its host
  // left empty.
  std::erase_if(entries, [](const std::string& entry) { return entry.empty() || entry.back() == ':'; });
  return entries;
}

bool TSettings::MinerEnabled() const { return StrToBool(FIni.ReadString(kMiner, "enabled", "False")); }

uint16_t TSettings::PortOf(const std::string& Text) {
  // Only the low 16 bits are kept: "70000" gives 70000 - 65536 = 4464, and "-1" gives 65535.
  return static_cast<uint16_t>(static_cast<uint32_t>(StrToIntDef(Text, DEFAULT_HTTP_PORT)) & 0xFFFFu);
}

TLogLevel TSettings::LogLevelOf(const std::string& Text) {
  static constexpr std::string_view kNames[] = {"none", "info", "debug", "trace"};
  // Level names map to their index 0 to 3, ignoring ASCII case. Other texts are read as numbers
  // and clamped, so "7" gives 3, "-2" gives 0, and an unparsable text gives 1, the index of
  // "info".
  for (size_t i = 0; i < 4; ++i)
    if (SameTextAscii(Text, kNames[i])) return static_cast<TLogLevel>(i);
  int32_t n = StrToIntDef(Text, 1);
  if (n < 0) n = 0;
  if (n > 3) n = 3;
  return static_cast<TLogLevel>(n);
}

std::vector<std::string> TSettings::ListOf(const std::string& Text) {
  // Every leading '[' and trailing ']' is stripped, so "[a,b]" and "a,b" read alike; an empty
  // remainder gives an empty list.
  std::string_view s = Text;
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  std::vector<std::string> pieces;
  if (s.empty()) return pieces;
  size_t pos = 0;
  while (true) {
    size_t comma = s.find(',', pos);
    // Empty pieces are kept: "a,,b" gives three pieces before TCode::TrimValues.
    pieces.emplace_back(
        s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return TCode::TrimValues(pieces);
}

}  // namespace veltra
