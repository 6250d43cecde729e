/*
 * Manages the node's key files in a "keys" folder. The constructor makes the folder; GenNewKeys
 * and ChangePrivateKey write a file through SaveKeys; ReadKeys picks a file, parses it with
 * LoadKeys, checks that its private key restores its public key, and then takes the address from
 * that public key. Files are written under a temporary name and renamed into place, so a reader
 * sees either the old file or the whole new one. DoRecoverKeys only derives keys from a phrase and
 * touches no file.
 */
#include "node/app_keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/app_intf.h"
#include "common/app_files.h"
#include "common/app_logs.h"
#include "common/app_paths.h"
#include "common/app_text.h"
#include "crypto/crypto.h"
#include "crypto/crypto_types.h"
#include "crypto/crypto_words_pool.h"

namespace veltra {

namespace {

// Owner-only access for the folder (read, write, search) and for each key file (read, write);
// chmod and fchmod set these modes exactly, whatever the umask is.
constexpr mode_t kKeysFolderMode = 0700;
constexpr mode_t kKeyFileMode = 0600;

// Messages go to the user interface only when UI() gives one; with none they are dropped.
void ShowMessage(const std::string& text) {
  if (auto ui = UI()) ui->DoMessage(text);
}

// Reads errno at the moment it is called, so it must run before any other call can change errno;
// SaveKeys restores the saved errno before calling it for that reason.
[[noreturn]] void RaiseErrno(const std::string& what, const std::string& path) {
  throw Exception(what + " \"" + path + "\": " + std::strerror(errno));
}

// The file's text as lines: UTF-8 (an optional byte-order mark dropped) or UTF-16 selected
// by its byte-order mark; lines end at CR LF, LF or CR.
std::vector<std::string> ReadLines(const std::string& fileName) {
  // Checked first so that a missing file gives "File not found" rather than the system's error
  // text; an error from the check itself also reads as missing.
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) throw Exception("File not found \"" + fileName + "\"");
  std::ifstream in(fileName, std::ios::binary);
  if (!in) RaiseErrno("Cannot open file", fileName);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  std::string text;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(raw[i]); };
  if (raw.size() >= 3 && u8(0) == 0xEF && u8(1) == 0xBB && u8(2) == 0xBF) {
    text = raw.substr(3);
  } else if (raw.size() >= 2 && ((u8(0) == 0xFF && u8(1) == 0xFE) || (u8(0) == 0xFE && u8(1) == 0xFF))) {
    // Key files are ASCII; other characters of a UTF-16 file become '?'.
    const bool le = u8(0) == 0xFF;
    // Two bytes make one unit, and an odd last byte is dropped; for example, the little-endian
    // bytes 0x41 0x00 give 'A'.
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
      const unsigned unit = le ? (u8(i) | (u8(i + 1) << 8)) : ((u8(i) << 8) | u8(i + 1));
      text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
  } else {
    text = std::move(raw);
  }
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Each terminator ends a line, so "a\n\nb" gives "a", "" and "b"; CR LF counts as one
    // terminator.
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Text after the last terminator is a line of its own, but a trailing terminator adds no empty
  // line.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// The piece of a line between its first ':' and the next ':' (or the line's end); empty
// when the line holds no ':'.
std::string ValueOf(const std::string& line) {
  // For "address:0x12" this gives "0x12"; a value that itself holds ':' is cut at it.
  const auto first = line.find(':');
  if (first == std::string::npos) return {};
  const auto next = line.find(':', first + 1);
  return line.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
}

// The hex texts of a key pair.
void KeyTexts(const TKeyPair& pair, std::string& prKey, std::string& pubKey, std::string& address) {
  prKey = pair.PrivateKey.ToString();
  pubKey = pair.PublicKey.ToString();
  address = pair.PublicKey.Address().ToString();
}

}  // namespace

TKeystore::TKeystore() : TKeystore(ProgramFolder()) {}

TKeystore::TKeystore(const std::filesystem::path& Folder) : FKeysPath(Folder / "keys") {
  std::error_code ec;
  // An existing folder keeps whatever mode it already has.
  if (std::filesystem::is_directory(FKeysPath, ec)) return;
  // Parent folders are made with the default mode; only the keys folder itself gets 0700. EEXIST
  // is tolerated so that a folder made in the meantime does not fail the start.
  if (FKeysPath.has_parent_path()) std::filesystem::create_directories(FKeysPath.parent_path());
  if (::mkdir(FKeysPath.c_str(), kKeysFolderMode) != 0 && errno != EEXIST)
    RaiseErrno("Cannot create folder", FKeysPath.string());
  // The umask may have taken bits away, never added any: set the mode exactly.
  ::chmod(FKeysPath.c_str(), kKeysFolderMode);
}

std::string TKeystore::GetKeyFileName(const std::string& Address) const {
  return (FKeysPath / (Address + ".txt")).string();
}

void TKeystore::SaveKeys(const std::string& FileName, const std::string& Seed, const std::string& PubKey,
                         const std::string& PrKey, const std::string& Address) {
  const std::string content = "seed phrase:" + Seed + "\r\npublic key:" + PubKey +
                              "\r\nprivate key:" + PrKey + "\r\naddress:" + Address;
  // Written beside the target with mode 0600, synced, then renamed over it: the file is
  // replaced whole and is never readable by others, not even for a moment.
  std::string tmpl = FileName + ".XXXXXX";
  // mkstemp replaces the six X's in tmpl with a unique suffix and opens the new file exclusively.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) RaiseErrno("Cannot create file", FileName);
  // Keeps the errno of the failed call across close and unlink, so the raised message names the
  // real cause, and removes the temporary file so no partial key file stays behind.
  auto fail = [&](const char* what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = saved;
    RaiseErrno(what, FileName);
  };
  if (::fchmod(fd, kKeyFileMode) != 0) fail("Cannot write file");
  if (!WriteAll(fd, content.data(), content.size())) fail("Cannot write file");
  if (::fsync(fd) != 0) fail("Cannot write file");
  ::close(fd);
  if (::rename(tmpl.c_str(), FileName.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    RaiseErrno("Cannot write file", FileName);
  }
  // The folder is synced so that the rename itself survives a crash; a folder that cannot be
  // opened is skipped without error.
  const int dfd = ::open(std::filesystem::path(FileName).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The match on a line's start is case-sensitive. A later line of the same kind overwrites an
// earlier one, a missing line leaves its output empty, and the seed phrase and address lines are
// ignored.
void TKeystore::LoadKeys(const std::string& FileName, std::string& PubKey, std::string& PrKey) {
  PubKey.clear();
  PrKey.clear();
  for (const auto& line : ReadLines(FileName)) {
    if (line.starts_with("private key"))
      PrKey = ValueOf(line);
    else if (line.starts_with("public key"))
      PubKey = ValueOf(line);
  }
}

bool TKeystore::ReadKeys(const std::string& Address) {
  bool generated = false;
  std::string fileName;
  if (!Address.empty()) {
    fileName = GetKeyFileName(Address);
  } else {
    // Directory order is arbitrary: take the first key file by name, so the choice is the
    // same on every start, and say which one when there is a choice.
    std::vector<std::filesystem::path> files;
    // Only regular files ending in ".txt" count; temporary files left by SaveKeys end in a random
    // suffix and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator(FKeysPath)) {
      const auto& p = entry.path();
      if (p.extension() == ".txt" && entry.is_regular_file()) files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
      std::string seed;
      // GenNewKeys fills in the keys, but they are cleared and read back from the written file
      // below, so a new file is checked the same way as an old one.
      fileName = GenNewKeys(seed, FPrKey, FPubKey, FAddress);
      generated = true;
      ShowMessage("No keys found. New keys generated and saved in the \"keys\" folder");
    } else {
      fileName = files.front().string();
      if (files.size() > 1)
        Log("No address in the settings and " + std::to_string(files.size()) + " key files found; using \"" +
                files.front().filename().string() + "\"",
            TLevel::INFO);
    }
  }
  const std::string name = std::filesystem::path(fileName).filename().string();
  FPubKey.clear();
  FPrKey.clear();
  // A named file that is missing raises here, from ReadLines.
  LoadKeys(fileName, FPubKey, FPrKey);
  std::string restored;
  // The stored public key must match the one restored from the private key, ignoring ASCII case.
  // The address is then derived from the public key, so the file's address line is never used.
  Require(RestorePublicKey(FPrKey, restored) && SameTextAscii(restored, FPubKey),
          "Invalid key in file \"" + name + "\"");
  FAddress = TPublicKey(FPubKey).Address().ToString();
  ShowMessage("Keys from the file \"" + name + "\" successfully read");
  return generated;
}

std::string TKeystore::GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                                  std::string& AAddress) {
  ASeedPhrase = GenerateSeedPhrase();
  KeyTexts(GenerateKeyPairFromPhrase(ASeedPhrase), APrKey, APubKey, AAddress);
  const std::string path = GetKeyFileName(AAddress);
  SaveKeys(path, ASeedPhrase, APubKey, APrKey, AAddress);
  return path;
}

std::string TKeystore::DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                                     std::string& AAddress) {
  // Cleared first so that, when a phrase is rejected, the caller gets empty texts.
  APubKey.clear();
  APrKey.clear();
  AAddress.clear();
  // Exactly twelve pieces between single spaces, empty pieces included.
  if (ASeed.empty() || std::count(ASeed.begin(), ASeed.end(), ' ') != 11)
    throw EValidError("incorrect seed phrase");
  // Only the count of spaces was tested; the pieces are not looked up in any word list here before
  // the key pair is derived.
  KeyTexts(GenerateKeyPairFromPhrase(ASeed), APrKey, APubKey, AAddress);
  return {};
}

std::string TKeystore::ChangePrivateKey(const std::string& PrKey) {
  std::string pubKey;
  if (!RestorePublicKey(PrKey, pubKey)) throw EKeyException("Restore public key error", 0);
  const std::string address = TPublicKey(pubKey).Address().ToString();
  const std::string path = GetKeyFileName(address);
  std::error_code ec;
  // An existing file for this address is never overwritten, and an error from the test counts as
  // no file. The node's own keys in FPrKey, FPubKey and FAddress are left unchanged.
  if (std::filesystem::exists(path, ec)) throw EKeyException("Private key already exists", 1);
  SaveKeys(path, "", pubKey, PrKey, address);
  return address;
}

}  // namespace veltra
