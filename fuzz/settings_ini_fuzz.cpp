// settings.ini and the key files in "keys" are files a user edits by hand: any text must
// read as values or fail with the node's own error, never crash. The same input is read as
// an INI document (in memory and through its file, with every property of TSettings) and
// as a key file (through TKeystore::ReadKeys).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_exceptions.h"
#include "node/app_keystore.h"
#include "node/app_settings.h"

namespace {

using namespace veltra;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct TKey {
  const char* Section;
  const char* Key;
};
constexpr TKey Keys[] = {{"connections", "listen_to"}, {"connections", "nodes"},
                         {"http", "enabled"},          {"http", "port"},
                         {"settings", "address"},      {"settings", "auto_update"},
                         {"settings", "logs_level"},   {"miner", "enabled"}};

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool Trimmed(const std::string& s) { return s.empty() || (!IsBlank(s.front()) && !IsBlank(s.back())); }

std::string TrimText(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A Boolean value as the node reads it: the value, or the failure.
std::optional<bool> BoolOf(const std::string& text) {
  try {
    return StrToBool(text);
  } catch (const Exception& e) {
    // (The message is a C string: a NUL in the text ends it.)
    const std::string expected = "'" + text + "' is not a valid boolean value";
    Check(std::string(e.what()) == expected.substr(0, expected.find('\0')));
    return std::nullopt;
  }
}

using TValues = std::vector<std::optional<std::string>>;

// The eight keys of the node, each read and converted as its property does.
TValues ReadValues(const TIniText& ini) {
  TValues values;
  for (const auto& key : Keys) {
    values.push_back(ini.Read(key.Section, key.Key));
    const auto& value = values.back();
    if (!value) continue;
    Check(Trimmed(*value) && value->find('\n') == std::string::npos);
    (void)BoolOf(*value);
    (void)TSettings::PortOf(*value);
    Check(static_cast<int>(TSettings::LogLevelOf(*value)) <= 3);
    for (const auto& piece : TSettings::ListOf(*value))
      Check(Trimmed(piece) && piece.find(',') == std::string::npos);
  }
  return values;
}

TValues ReadOnly(const TIniText& ini) {
  TValues values;
  for (const auto& key : Keys) values.push_back(ini.Read(key.Section, key.Key));
  return values;
}

// A private folder for the files of one process.
struct TFolder {
  std::filesystem::path Path;
  TFolder() {
    char name[] = "/dev/shm/veltra-settings-fuzz-XXXXXX";
    Check(::mkdtemp(name) != nullptr);
    Path = name;
  }
  ~TFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
};

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  Check(out.good());
}

bool IsAddressText(const std::string& s) {
  if (s.size() != 42 || s.compare(0, 2, "0x") != 0) return false;
  return s.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFolder folder;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // ---- the INI document in memory ----
  TIniText ini(text);
  const TValues values = ReadValues(ini);
  // Writing one key (as the node does with its address) changes that key only, and the
  // document written back reads as it did.
  const std::string firstLine = text.substr(0, text.find_first_of("\r\n"));
  ini.Write("settings", "address", firstLine);
  TValues expected = values;
  expected[4] = TrimText(firstLine);  // [settings] address
  Check(ReadOnly(TIniText(ini.Text())) == expected);

  // ---- settings.ini through its file ----
  WriteFile(folder.Path / "settings.ini", text);
  const TSettings settings(folder.Path);
  Check(settings.Address() == values[4].value_or(""));
  Check(settings.HTTPPort() == (values[3] ? TSettings::PortOf(*values[3]) : DEFAULT_HTTP_PORT));

  // ---- the same text as a key file ----
  TKeystore keystore(folder.Path);
  WriteFile(keystore.GetKeyFileName("fuzz"), text);
  std::string pubKey, prKey;
  TKeystore::LoadKeys(keystore.GetKeyFileName("fuzz"), pubKey, prKey);
  Check(pubKey.find_first_of("\r\n") == std::string::npos &&
        prKey.find_first_of("\r\n") == std::string::npos);
  try {
    keystore.ReadKeys("fuzz");
    Check(IsAddressText(keystore.Address()));
    Check(keystore.PubKey() == pubKey && keystore.PrKey() == prKey);
  } catch (const ERequireException& e) {
    Check(std::string(e.what()) == "Invalid key in file \"fuzz.txt\"");
  }
  return 0;
}
