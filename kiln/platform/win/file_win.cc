// C streams on the path's UTF-16 name.
#include <cstdio>

#include "kiln/file.h"
#include "text_win.h"

namespace kiln {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return _wfopen(path.c_str(), platform::win::to_utf16(mode).c_str());
}

}  // namespace kiln
