#pragma once

// Token icons: the check of icon bytes and the icon files in the "icons" folder beside the
// program, named after the token's ticker.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/app_types.h"

namespace veltra {

inline constexpr size_t ICON_MIN_SIZE = 10;
inline constexpr size_t ICON_MAX_SIZE = 92160;
inline constexpr uint32_t ICON_MIN_SIDE = 256;
inline constexpr uint32_t ICON_MAX_SIDE = 512;

// Returns for an acceptable icon (a PNG of 10 to 92,160 bytes whose header gives equal
// width and height of 256 to 512); else raises Exception with the first rule broken:
// "Invalid file size", "Invalid file signature", "Invalid file resolution". Data too short
// to hold the width and height fails the resolution rule.
void CheckIcon(std::span<const uint8_t> icon);

// True for empty bytes (no icon of its own) and for bytes that pass CheckIcon; never raises.
bool IsValidIcon(const TBytes& bytes);

// Writes bytes to icons/<name in lower case>.png under ProgramFolder(), creating the folder
// and replacing an older file. Does nothing for empty bytes. A name that could leave the
// folder or name a hidden file (empty, a path separator, NUL, "." or "..", a leading ".")
// is refused with a log line and nothing is written. File errors raise Exception.
void SaveIcon(const TBytes& bytes, const std::string& name);

}  // namespace veltra
