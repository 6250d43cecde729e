/*
 * Checks icon bytes by size, by signature and by the square side in the header, and writes icons
 * as lower-cased .png files in an icons folder under ProgramFolder(). IsValidIcon turns CheckIcon
 * into a bool. SaveIcon writes whatever bytes it is given and does not call CheckIcon itself.
 */
#include "ledger/icon_utils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/app_logs.h"
#include "common/app_paths.h"
#include "common/app_text.h"

namespace veltra {

namespace {

constexpr std::array<uint8_t, 8> PNG_SIGNATURE = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Width sits at offset 16 and height at 20, each a big-endian 32-bit value.
constexpr size_t PNG_HEADER_SIZE = 24;  // signature, IHDR length and type, width, height

// Worked case: bytes 00 00 01 00 give 256.
uint32_t BigEndian32(std::span<const uint8_t> bytes, size_t offset) {
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
         (uint32_t{bytes[offset + 2]} << 8) | uint32_t{bytes[offset + 3]};
}

// True when name, lower-cased, would stay a plain visible file inside the icons folder.
bool IsSafeIconName(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;  // hidden files, "." and ".."
  // The view is given length 3 because a string literal would otherwise end at its NUL and the NUL
  // would not be searched for. The test runs on the name before it is lower-cased.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

void CheckIcon(std::span<const uint8_t> icon) {
  if (icon.size() < ICON_MIN_SIZE || icon.size() > ICON_MAX_SIZE) Fail("Invalid file size");
  // The size test above guarantees at least 10 bytes, so the eight compared bytes exist.
  if (!std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), icon.begin())) Fail("Invalid file signature");
  // Data that ends before the width and height has no resolution to accept.
  if (icon.size() < PNG_HEADER_SIZE) Fail("Invalid file resolution");
  const uint32_t width = BigEndian32(icon, 16);
  const uint32_t height = BigEndian32(icon, 20);
  // Worked cases: 300×300 passes, 256×512 fails as unequal, and 600×600 fails as too large.
  if (width > ICON_MAX_SIDE || height > ICON_MAX_SIDE || width < ICON_MIN_SIDE || height < ICON_MIN_SIDE ||
      width != height)
    Fail("Invalid file resolution");
}

bool IsValidIcon(const TBytes& bytes) {
  if (bytes.empty()) return true;
  try {
    CheckIcon(bytes);
    return true;
  } catch (...) {
    return false;
  }
}

void SaveIcon(const TBytes& bytes, const std::string& name) {
  // With empty bytes an existing icon file is left in place.
  if (bytes.empty()) return;
  if (!IsSafeIconName(name)) {
    Log(fmt::format(
            "SaveIcon: refused icon name \"{}\": it could leave the icons folder or name a hidden file",
            TCode::SanitizeUtf8(name)),
        TLevel::ERROR);
    return;
  }
  const std::filesystem::path folder = ProgramFolder() / "icons";
  std::error_code ec;
  // An existing folder is not an error for create_directories.
  std::filesystem::create_directories(folder, ec);
  if (ec) Fail(fmt::format("Cannot create folder \"{}\". {}", folder.string(), ec.message()));
  // "ABC" and "abc" name the same file.
  const std::filesystem::path file = folder / (LowerCaseText(name) + ".png");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) Fail(fmt::format("Cannot create file \"{}\". {}", file.string(), std::strerror(errno)));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The file is closed before the last test so that a failure while flushing is reported too.
  out.close();
  if (!out) Fail(fmt::format("Cannot write file \"{}\"", file.string()));
}

}  // namespace veltra
