// The bits of Unicode the program needs: UTF-8 decoding, full upper-casing,
// the White_Space property and trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiln/utf8.h"

namespace talvik::unicode {

// UTF-8 decoding and encoding come from the framework.
using kiln::append_utf8;
using kiln::is_valid_utf8;
using kiln::next_code_point;
using kiln::utf8_lossy;

// Full (context-free) upper-casing as Unicode 14.0 defines it, so a token may
// change length: "ß" becomes "SS", "ﬁ" becomes "FI", and a few non-ASCII
// letters become ASCII ("ı" to "I", "ſ" to "S"). Malformed bytes are copied.
std::string to_upper(std::string_view text);

// The White_Space property of Unicode's PropList.txt.
bool is_white_space(char32_t cp);

// Removes White_Space at both ends; malformed bytes stop the trimming.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// Code points, a broken sequence counting once per maximal invalid subpart.
size_t code_point_count(std::string_view text);
// The text without the C0 and C1 controls and DEL, save tab and the line
// breaks: a control typed as a key does what the key does, not what was said.
// Malformed bytes are copied.
std::string without_controls(std::string_view text);

}  // namespace talvik::unicode
