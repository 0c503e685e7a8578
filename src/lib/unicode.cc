/*
 * Upper-cases, trims, counts and filters UTF-8 text one code point at a time, decoding with the
 * framework's next_code_point. The loops depend on that call moving pos past malformed bytes as
 * well. to_upper handles ASCII inline, then tries the multi-character table and then the run
 * table, searching each sorted array by binary search. Trimming and is_blank rest on
 * is_white_space.
 */
#include "lib/unicode.h"

#include <algorithm>
#include <span>

#include "lib/unicode_upper_table.h"

namespace talvik::unicode {

namespace {

using unicode_detail::UpperRun;
using unicode_detail::UpperSpecial;

const char* special_upper(char32_t cp) {
  const std::span<const UpperSpecial> table(unicode_detail::kUpperSpecials,
                                            unicode_detail::kUpperSpecialCount);
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const UpperSpecial& s, char32_t c) { return s.code_point < c; });
  if (it != table.end() && it->code_point == cp) return it->upper;
  return nullptr;
}

char32_t simple_upper(char32_t cp) {
  const std::span<const UpperRun> runs(unicode_detail::kUpperRuns, unicode_detail::kUpperRunCount);
  // The last run starting at or before cp.
  auto it = std::upper_bound(runs.begin(), runs.end(), cp,
                             [](char32_t c, const UpperRun& r) { return c < r.first; });
  // A code point below the first run's start has no mapping.
  if (it == runs.begin()) return cp;
  --it;
  // A code point past the run's end, or off the run's step, stays as it is. With the run {0x0101,
  // 0x012F, -1, 2}, U+0103 gives (0x0103 - 0x0101) % 2 == 0 and becomes U+0102, while U+0102
  // leaves remainder 1 and is kept.
  if (cp > it->last || (cp - it->first) % it->step != 0) return cp;
  // The sum is done in int64_t so that a negative delta is added with its sign.
  return static_cast<char32_t>(static_cast<int64_t>(cp) + it->delta);
}

}  // namespace

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    auto cp = next_code_point(text, pos);
    if (!cp) {
      // Malformed bytes are copied unchanged, as many as next_code_point consumed.
      out.append(text.substr(start, pos - start));
      continue;
    }
    // 'a' (0x61) minus 0x20 gives 'A' (0x41).
    if (*cp < 0x80) {
      out += static_cast<char>(*cp >= 'a' && *cp <= 'z' ? *cp - 0x20 : *cp);
    } else if (const char* special = special_upper(*cp)) {
      // The table's UTF-8 text is appended whole, so one code point may become several.
      out += special;
    } else {
      append_utf8(out, simple_upper(*cp));
    }
  }
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t pos = start;
    auto cp = next_code_point(text, pos);
    // A malformed sequence stops the trimming just as a non-white code point does.
    if (!cp || !is_white_space(*cp)) break;
    start = pos;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last sequence.
    size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    size_t pos = lead;
    auto cp = next_code_point(text, pos);
    // The decoded sequence must end exactly at end. Otherwise the trailing bytes are not one whole
    // sequence and trimming stops there.
    if (!cp || pos != end || !is_white_space(*cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

size_t code_point_count(std::string_view text) {
  size_t count = 0;
  // count grows once per call, and a malformed stretch also counts once.
  for (size_t pos = 0; pos < text.size(); ++count) (void)next_code_point(text, pos);
  return count;
}

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    auto cp = next_code_point(text, pos);
    // Controls are U+0000 to U+001F and U+007F to U+009F, with tab, LF and CR kept. An undecodable
    // sequence is never a control, so it is copied.
    const bool control = cp && (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) && *cp != '\t' && *cp != '\n' &&
                         *cp != '\r';
    if (!control) out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace talvik::unicode
