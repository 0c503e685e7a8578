// Replacing a file so that a crash or power loss leaves the old content or the
// new, never a torn or empty file.
#pragma once

#include <filesystem>
#include <string_view>

#include "kiln/result.h"

namespace kiln {

// The temporary file sits beside the target as "<name>.tmp-<random>".
inline constexpr std::string_view kReplaceTempInfix = ".tmp-";

// Writes bytes to a new temporary file, flushes it to the disk, renames it
// over path and flushes the folder. Any failed step fails the whole and
// removes the temporary file; path is then untouched.
Status replace_file_durably(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kiln
