// Text helpers of the pipeline: UTF-8 checks and Unicode trimming.
#pragma once

#include <string>
#include <string_view>

namespace talvik {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode White_Space at both ends; the text must be valid UTF-8
// (invalid bytes are kept as they are).
std::string_view trim_unicode_whitespace(std::string_view text);
bool is_blank_text(std::string_view text);

}  // namespace talvik
