// The bits of Unicode the program needs: UTF-8 decoding, full upper-casing,
// the White_Space property and trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvik::unicode {

// Decodes the code point at text[pos] and advances pos past it; none for a
// malformed sequence, with pos past its maximal invalid subpart.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

// Full (context-free) upper-casing as Unicode 14.0 defines it, so a token may
// change length: "ß" becomes "SS", "ﬁ" becomes "FI", and a few non-ASCII
// letters become ASCII ("ı" to "I", "ſ" to "S"). Malformed bytes are copied.
std::string to_upper(std::string_view text);

// The White_Space property of Unicode's PropList.txt.
bool is_white_space(char32_t cp);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Removes White_Space at both ends; malformed bytes stop the trimming.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace talvik::unicode
