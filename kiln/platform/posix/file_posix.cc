// C streams: a POSIX path is the bytes the system takes.
#include <cstdio>

#include "kiln/file.h"

namespace kiln {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

}  // namespace kiln
