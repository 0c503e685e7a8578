// UTF-8 decoding that never fails: broken sequences become U+FFFD, one per
// maximal invalid subpart (the same count browsers produce).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::services {

inline constexpr char32_t kReplacement = 0xFFFD;

std::vector<char32_t> decode_utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
// Valid UTF-8 of bytes, replacing what is not.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kiln::services
