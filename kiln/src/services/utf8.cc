/*
 * Decodes and encodes UTF-8 one code point at a time. next_code_point checks one sequence and
 * moves a byte position past it. The other functions loop over it: they reject input at the first
 * bad sequence, put kReplacementCharacter in place of each failed attempt, or copy valid bytes
 * through unchanged. append_utf8 is the encoder that writes a replacement out as bytes.
 */
#include "kiln/utf8.h"

namespace kiln {

std::optional<char32_t> next_code_point(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // pos passes the lead byte even on failure, so callers that loop to the end always progress; a
  // bad continuation byte is left unread and is decoded again as a lead, e.g. E2 28 gives one
  // failure, then '('.
  const unsigned char lead = byte(pos++);
  if (lead < 0x80) return lead;
  size_t need = 0;
  char32_t cp = 0;
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    // E0 80 80 would spell U+0000 in three bytes; the raised floor of A0 rejects it. The cap 9F
    // after ED stops at U+D7FF, below the surrogates.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < need; ++i) {
    if (pos >= text.size()) return std::nullopt;
    const unsigned char b = byte(pos);
    if (b < lo || b > hi) return std::nullopt;
    // Only the first continuation byte has a narrowed range; later ones take the full 80..BF.
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++pos;
  }
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // The branch is chosen by value, giving the shortest form, e.g. U+FFFD (below 0x10000) becomes
  // EF BF BD.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<char32_t> decode_utf8_lossy(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) out.push_back(next_code_point(bytes, pos).value_or(kReplacementCharacter));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = pos;
    if (next_code_point(bytes, pos)) {
      // Valid sequences are copied from the input as they are, not re-encoded.
      out.append(bytes.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
  }
  return out;
}

}  // namespace kiln
