#pragma once

// The node's own key pair and the key files in the "keys" folder beside the program.
//
// Key file keys/<address>.txt: four lines separated by CR LF, none after the last:
//   seed phrase:<twelve words>
//   public key:<130 lower-case hex digits>
//   private key:<64 lower-case hex digits>
//   address:0x<40 lower-case hex digits>
// The files hold private keys and phrases in the clear: the folder is made with mode 0700
// and every file is written with mode 0600.

#include <filesystem>
#include <string>

namespace veltra {

class TKeystore {
 public:
  // Uses the "keys" folder beside the program, creating it when missing.
  TKeystore();
  explicit TKeystore(const std::filesystem::path& Folder);

  const std::string& PrKey() const { return FPrKey; }
  const std::string& PubKey() const { return FPubKey; }
  const std::string& Address() const { return FAddress; }
  const std::filesystem::path& KeysPath() const { return FKeysPath; }

  // Loads the node's key file: the one named by Address when it is not empty, else the
  // first ".txt" file of the folder by name, else a newly generated one. Raises when the
  // named file is missing or its keys do not match. Returns true when it generated the key
  // pair (the caller then records the new address in the settings).
  bool ReadKeys(const std::string& Address);
  // A new phrase, key pair and key file; returns the file's path. The node's keys stay.
  std::string GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                         std::string& AAddress);
  // The keys of a twelve-word phrase; writes nothing. Returns an empty text.
  std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                            std::string& AAddress);
  // Writes a key file (without phrase) for another private key; returns its address.
  // EKeyException code 0 "Restore public key error", code 1 "Private key already exists".
  std::string ChangePrivateKey(const std::string& PrKey);

  void SaveKeys(const std::string& FileName, const std::string& Seed, const std::string& PubKey,
                const std::string& PrKey, const std::string& Address);
  static void LoadKeys(const std::string& FileName, std::string& PubKey, std::string& PrKey);
  std::string GetKeyFileName(const std::string& Address) const;

 private:
  std::filesystem::path FKeysPath;
  std::string FPrKey;
  std::string FPubKey;
  std::string FAddress;
};

}  // namespace veltra
