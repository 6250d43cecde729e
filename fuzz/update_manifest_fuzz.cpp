// The update manifest arrives from a download host: reading it must yield the platform
// object's keys or raise (a JSON parse error or ERequireException), and what the updater
// then does with those keys (compare the version, name the package file inside the
// downloads folder, check the checksum text) must hold for any text they carry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/app_exceptions.h"
#include "node/update_core.h"
#include "node/update_utils.h"

namespace {

using namespace veltra;

void Check(bool condition) {
  if (!condition) std::abort();
}

TValueRelationship Reverse(TValueRelationship r) {
  return static_cast<TValueRelationship>(-static_cast<int>(r));
}

void CheckVersions(const std::string& a, const std::string& b) {
  const TValueRelationship ab = CompareVersions(a, b);
  Check(CompareVersions(b, a) == Reverse(ab));
  Check(CompareVersions(a, a) == TValueRelationship::Equal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  TManifestEntry entry;
  try {
    entry = ParseManifest(body);
  } catch (const nlohmann::json::exception&) {
    return 0;  // not JSON
  } catch (const ERequireException&) {
    return 0;  // no platform object, or a key missing
  }
  // The update task compares its own version with the manifest's.
  CheckVersions("1.0.0", entry.Version);
  CheckVersions(entry.Version, entry.Description);

  // The package is saved under the text after the last "/" of its URL, and only when that
  // text is a plain file name: the saved file then lies directly in the downloads folder.
  const size_t slash = entry.Path.rfind('/');
  const std::string name = slash == std::string::npos ? entry.Path : entry.Path.substr(slash + 1);
  if (IsPlainFileName(name)) {
    const std::filesystem::path folder = "/tmp/veltra-downloads/";
    const std::filesystem::path package = CombinePath(folder.string(), name);
    Check(package.parent_path() == folder.parent_path());
    Check(package.filename() == name);
    (void)IsZipPackage(package.string());
  }
  // The checksum is kept in lower case, so it compares with the computed one.
  if (IsSha256Text(entry.Sha256)) Check(entry.Sha256.find_first_of("ABCDEF") == std::string::npos);
  return 0;
}
