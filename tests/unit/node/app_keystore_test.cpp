/*
 * Tests for TKeystore, which keeps key files in a "keys" folder under the directory it is given.
 * Each key file holds lines for the seed phrase, the public key, the private key and the address.
 * The tests check the permission bits of the folder and the files, and which file ReadKeys picks,
 * either the one named by an address or the first by name. They also check which file contents are
 * accepted, that generating or importing keys writes new files without changing the loaded keys,
 * and how seed-phrase recovery validates its input. Expected texts come from one fixed phrase, and
 * a recording UI captures the messages.
 */
#include "node/app_keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/app_intf.h"
#include "crypto/crypto.h"
#include "crypto/crypto_types.h"
#include "node_test_support.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

using test::ReadAll;
using test::WriteFile;

// Returns only the permission bits of the mode, so tests compare against values like 0700 and
// 0600. A failed stat is reported as a test failure and yields 0.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each char goes through unsigned char before toupper, because passing a negative char value to it
// is undefined.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// One known key pair and the texts of its key file.
struct TKeyTexts {
  // Twelve words, the piece count that DoRecoverKeys requires.
  std::string Phrase = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu";
  std::string PrKey, PubKey, Address;
  // The expected keys and address are derived straight from the crypto functions, so the tests do
  // not rely on keystore code to produce their own expectations.
  TKeyTexts() {
    auto pair = GenerateKeyPairFromPhrase(Phrase);
    PrKey = pair.PrivateKey.ToString();
    PubKey = pair.PublicKey.ToString();
    Address = pair.PublicKey.Address().ToString();
  }
  // Builds key-file text with CRLF line ends. The keys are parameters so that cases can swap in
  // altered keys while the phrase and the address line stay fixed.
  std::string File(const std::string& pub, const std::string& pr) const {
    return "seed phrase:" + Phrase + "\r\npublic key:" + pub + "\r\nprivate key:" + pr +
           "\r\naddress:" + Address;
  }
};

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUI(FUI); }
  void TearDown() override { ReleaseAppInterfaces(); }
  std::shared_ptr<test::TRecordingUI> FUI = std::make_shared<test::TRecordingUI>();
  test::TTempDir FDir{"veltra-keystore"};
  TKeyTexts FKeys;
};

TEST_F(KeystoreTest, FirstStartMakesThePrivateFolderAndOneKeyFile) {
  // Constructing creates the keys folder with mode 0700 but loads no key.
  TKeystore keystore(FDir.Path());
  EXPECT_EQ(ModeOf(FDir / "keys"), 0700u);
  EXPECT_TRUE(keystore.PrKey().empty());

  // With no address and no files, ReadKeys generates a key file and returns true; the tests below
  // show it returns false when it reads an existing file.
  EXPECT_TRUE(keystore.ReadKeys(""));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(FDir / "keys")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name, keystore.Address() + ".txt");
  EXPECT_EQ(ModeOf(files[0]), 0600u);

  const std::string text = ReadAll(files[0]);
  // The format requires twelve lowercase words, a public key of "04" plus 128 hex digits, 64 hex
  // digits of private key and an address of "0x" plus 40 hex digits, with CRLF between the lines
  // and none at the end.
  static const std::regex format(
      "seed phrase:[a-z]+( [a-z]+){11}\r\npublic key:04[0-9a-f]{128}\r\nprivate key:[0-9a-f]{64}\r\n"
      "address:0x[0-9a-f]{40}");
  EXPECT_TRUE(std::regex_match(text, format)) << text;
  EXPECT_NE(text.find("address:" + keystore.Address()), std::string::npos);
  EXPECT_NE(text.find("private key:" + keystore.PrKey()), std::string::npos);

  // Generation is announced first, then the read of the generated file.
  EXPECT_EQ(FUI->Lines(), (std::vector<std::string>{
                              "No keys found. New keys generated and saved in the \"keys\" folder",
                              "Keys from the file \"" + name + "\" successfully read",
                          }));
}

TEST_F(KeystoreTest, KeyFilesAreReadOrRefused) {
  // The public key of a different pair, used to check that a file whose public key does not match
  // its private key is refused.
  const std::string other = GenerateKeyPairFromPhrase("x").PublicKey.ToString();
  const struct {
    const char* what;
    std::string content;
    bool accepted;
  } cases[] = {
      {"as written", FKeys.File(FKeys.PubKey, FKeys.PrKey), true},
      {"upper-case public key", FKeys.File(Upper(FKeys.PubKey), FKeys.PrKey), true},
      {"upper-case private key", FKeys.File(FKeys.PubKey, Upper(FKeys.PrKey)), true},
      {"LF line ends and a BOM",
       "\xEF\xBB\xBFpublic key:" + FKeys.PubKey + "\nprivate key:" + FKeys.PrKey + "\n", true},
      {"wrong address line",
       "public key:" + FKeys.PubKey + "\r\nprivate key:" + FKeys.PrKey + "\r\naddress:0x00", true},
      {"public key of another pair", FKeys.File(other, FKeys.PrKey), false},
      {"0x before the public key", FKeys.File("0x" + FKeys.PubKey, FKeys.PrKey), false},
      {"private key missing", "public key:" + FKeys.PubKey, false},
      {"private key not hex", FKeys.File(FKeys.PubKey, "zz" + FKeys.PrKey.substr(2)), false},
      {"blank after the colon", FKeys.File(" " + FKeys.PubKey, FKeys.PrKey), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TTempDir dir("veltra-keyfile");
    // Each case gets its own folder, so exactly one key file is present.
    TKeystore keystore(dir.Path());
    const std::string name = "0x" + std::string(40, '1') + ".txt";  // the file name is not consulted
    WriteFile(dir / "keys" / name, c.content);
    // An accepted file makes ReadKeys return false, and the address always equals the derived one;
    // the "wrong address line" case shows that the address is computed from the keys, not read
    // from the file.
    if (c.accepted) {
      EXPECT_FALSE(keystore.ReadKeys(""));
      EXPECT_EQ(keystore.Address(), FKeys.Address);
      EXPECT_TRUE(keystore.PubKey() == FKeys.PubKey || keystore.PubKey() == Upper(FKeys.PubKey));
    } else {
      try {
        keystore.ReadKeys("");
        ADD_FAILURE() << "accepted";
      } catch (const ERequireException& e) {
        // A refused file throws ERequireException, and the message names the file.
        EXPECT_EQ(e.Message(), "Invalid key in file \"" + name + "\"");
      }
    }
  }
}

TEST_F(KeystoreTest, TheAddressSettingNamesTheFile) {
  TKeystore keystore(FDir.Path());
  // A named address whose file is missing throws. Once the file exists, reading it returns false
  // and loads exactly its keys.
  EXPECT_THROW(keystore.ReadKeys(FKeys.Address), Exception);  // named file missing
  WriteFile(FDir / "keys" / (FKeys.Address + ".txt"), FKeys.File(FKeys.PubKey, FKeys.PrKey));
  EXPECT_FALSE(keystore.ReadKeys(FKeys.Address));
  EXPECT_EQ(keystore.PrKey(), FKeys.PrKey);
  EXPECT_EQ(keystore.PubKey(), FKeys.PubKey);
}

TEST_F(KeystoreTest, WithoutAddressTheFirstFileByNameIsTaken) {
  TKeystore keystore(FDir.Path());
  std::string s, pr, pub, addr;
  // The generated file gets an address-derived name that sorts after the all-zeros name;
  // "notes.md" also sorts after it.
  keystore.GenNewKeys(s, pr, pub, addr);
  WriteFile(FDir / "keys" / "0x0000000000000000000000000000000000000000.txt",
            FKeys.File(FKeys.PubKey, FKeys.PrKey));
  WriteFile(FDir / "keys" / "notes.md", "not a key file");
  // Three fresh keystores confirm that the choice is by name order and stays the same on every
  // read.
  for (int i = 0; i < 3; ++i) {
    TKeystore again(FDir.Path());
    EXPECT_FALSE(again.ReadKeys(""));
    EXPECT_EQ(again.Address(), FKeys.Address);
  }
}

TEST_F(KeystoreTest, NewKeysLeaveTheNodesKeysAlone) {
  TKeystore keystore(FDir.Path());
  WriteFile(FDir / "keys" / (FKeys.Address + ".txt"), FKeys.File(FKeys.PubKey, FKeys.PrKey));
  keystore.ReadKeys(FKeys.Address);
  std::string seed, pr, pub, addr;
  // GenNewKeys returns the new file's path, which is named by its address and has mode 0600; the
  // keys already loaded stay as they were.
  const std::string path = keystore.GenNewKeys(seed, pr, pub, addr);
  EXPECT_EQ(path, (FDir / "keys" / (addr + ".txt")).string());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadAll(path), "seed phrase:" + seed + "\r\npublic key:" + pub + "\r\nprivate key:" + pr +
                                "\r\naddress:" + addr);
  EXPECT_EQ(keystore.Address(), FKeys.Address);

  // The phrase alone gives the file's keys back.
  std::string rPub, rPr, rAddr;
  // An empty return means success; the phrase alone rebuilds the same public key, private key and
  // address.
  EXPECT_EQ(keystore.DoRecoverKeys(seed, rPub, rPr, rAddr), "");
  EXPECT_EQ(rPub, pub);
  EXPECT_EQ(rPr, pr);
  EXPECT_EQ(rAddr, addr);
}

TEST_F(KeystoreTest, RecoveryNeedsTwelvePiecesBetweenSingleSpaces) {
  TKeystore keystore(FDir.Path());
  const std::string good = FKeys.Phrase;
  std::string doubled = good;
  // Inserting a space before the first space leaves two spaces in a row, which makes an empty
  // piece between two words.
  doubled.insert(doubled.find(' '), " ");
  const struct {
    std::string phrase;
    bool valid;
  } cases[] = {
      {good, true},
      {"one two three four five six seven eight nine ten eleven twelve", true},  // not table words
      {doubled, false},
      {good + " ", false},
      {" " + good.substr(0, good.rfind(' ')), true},  // an empty first piece still counts
      {good.substr(0, good.rfind(' ')), false},
      {"", false},
  };
  // The phrase is split on single spaces and must give exactly twelve pieces, whose words need not
  // come from any word table. A leading space plus eleven words passes, while a trailing space
  // (thirteen pieces) or eleven words alone fail.
  for (const auto& c : cases) {
    // The outputs are preset to "x", so the refusal branch can show that a failed recovery clears
    // all three.
    std::string pub = "x", pr = "x", addr = "x";
    if (c.valid) {
      keystore.DoRecoverKeys(c.phrase, pub, pr, addr);
      const auto pair = GenerateKeyPairFromPhrase(c.phrase);
      EXPECT_EQ(pr, pair.PrivateKey.ToString()) << c.phrase;
      EXPECT_EQ(addr, pair.PublicKey.Address().ToString());
    } else {
      try {
        keystore.DoRecoverKeys(c.phrase, pub, pr, addr);
        ADD_FAILURE() << "accepted \"" << c.phrase << "\"";
      } catch (const EValidError& e) {
        EXPECT_EQ(e.Message(), "incorrect seed phrase");
        EXPECT_TRUE(pub.empty() && pr.empty() && addr.empty());
      }
    }
  }
}

TEST_F(KeystoreTest, ChangePrivateKeyWritesAFileOnceAndRefusesBadKeys) {
  TKeystore keystore(FDir.Path());
  // The imported key's file has an empty seed phrase line; the derived address is returned, but
  // the key is not loaded.
  const std::string address = keystore.ChangePrivateKey(FKeys.PrKey);
  EXPECT_EQ(address, FKeys.Address);
  const auto path = FDir / "keys" / (address + ".txt");
  EXPECT_EQ(ReadAll(path), "seed phrase:\r\npublic key:" + FKeys.PubKey + "\r\nprivate key:" + FKeys.PrKey +
                                "\r\naddress:" + FKeys.Address);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(keystore.Address().empty());  // the node's keys change at the next start only

  const std::string before = ReadAll(path);
  const struct {
    std::string key;
    int32_t code;
    const char* message;
  } cases[] = {
      {FKeys.PrKey, 1, "Private key already exists"},
      {std::string(64, '0'), 0, "Restore public key error"},
      {"nothex", 0, "Restore public key error"},
  };
  // A repeated key throws with code 1, and keys from which no public key can be restored throw
  // with code 0; the file read afterward must be unchanged.
  for (const auto& c : cases) {
    try {
      keystore.ChangePrivateKey(c.key);
      ADD_FAILURE() << c.key;
    } catch (const EKeyException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  EXPECT_EQ(ReadAll(path), before);
}

}  // namespace
}  // namespace veltra
