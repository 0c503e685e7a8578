// UTF-8 decoding that never fails: a broken sequence counts once per maximal
// invalid subpart (the count browsers produce).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point at text[pos] and advances pos past it; none for a
// malformed sequence, with pos past its maximal invalid subpart.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
// Every code point, a broken sequence as U+FFFD.
std::vector<char32_t> decode_utf8_lossy(std::string_view bytes);
// Valid UTF-8 of bytes, replacing what is not.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kiln
