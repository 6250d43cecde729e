#pragma once

#include <filesystem>

namespace veltra {

// The folder of the running executable (found through /proc/self/exe); the node keeps
// settings.ini, keys/, data/, logs/ and icons/ there. Tests may point it elsewhere.
std::filesystem::path ProgramFolder();
void SetProgramFolder(const std::filesystem::path& folder);

}  // namespace veltra
