#include "audio/text.h"

#include <cstdint>
#include <optional>

namespace talvik {
namespace {

struct Decoded {
  char32_t code_point;
  size_t length;
};

// One well-formed UTF-8 sequence at the start of bytes, or none; on failure
// length_out is the size of the maximal invalid subpart (at least 1).
std::optional<Decoded> decode_one(std::string_view bytes, size_t& length_out) {
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  length_out = 1;
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t need = 0;
  char32_t cp = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return std::nullopt;
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b < lo || b > hi) return std::nullopt;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    length_out = i + 1;
  }
  return Decoded{cp, need + 1};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 0;
    if (!decode_one(bytes.substr(i), len)) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 0;
    if (decode_one(bytes.substr(i), len)) {
      out.append(bytes.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // From the front: decode forward.
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    auto d = decode_one(text.substr(start), len);
    if (!d || !is_white_space(d->code_point)) break;
    start += d->length;
  }
  // From the back: step to the start of the last sequence.
  size_t end = text.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && (static_cast<uint8_t>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    size_t len = 0;
    auto d = decode_one(text.substr(lead, end - lead), len);
    if (!d || d->length != end - lead || !is_white_space(d->code_point)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool is_blank_text(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace talvik
