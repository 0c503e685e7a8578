// C streams opened on a path as the system names it. Windows' fopen reads a
// narrow name in the ANSI code page, which cannot spell every user's folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace kiln {

// A path from UTF-8 text. std::filesystem::path reads a narrow string in the
// C locale on Windows (each byte a letter), though string() gives UTF-8.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// std::fopen's modes and errno; nullptr on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

}  // namespace kiln
