#pragma once

// The seed word table and random seed phrases.

#include <array>
#include <string>
#include <string_view>

namespace veltra {

// The 2048 seed words in index order (entry 1115 repeats "media" of entry 1107).
extern const std::array<std::string_view, 2048> Words;

// Twelve distinct words of Words drawn from the operating system's cryptographic random
// source, joined by single spaces.
std::string GenerateSeedPhrase();

}  // namespace veltra
