// C streams opened on a path as the system names it. Windows' fopen reads a
// narrow name in the ANSI code page, which cannot spell every user's folder.
#pragma once

#include <cstdio>
#include <filesystem>

namespace kiln {

// std::fopen's modes and errno; nullptr on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

}  // namespace kiln
