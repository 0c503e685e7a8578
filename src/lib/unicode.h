// The bits of Unicode the core needs: UTF-8 decoding, full upper-casing and
// the White_Space property.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvik::unicode {

// Decodes the code point at text[pos] and advances pos past it; none (and pos
// advanced by one byte) for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

// Full (context-free) upper-casing as Unicode 14.0 defines it, so a token may
// change length: "ß" becomes "SS", "ﬁ" becomes "FI", and a few non-ASCII
// letters become ASCII ("ı" to "I", "ſ" to "S"). Malformed bytes are copied.
std::string to_upper(std::string_view text);

// The White_Space property of Unicode's PropList.txt.
bool is_white_space(char32_t cp);

}  // namespace talvik::unicode
