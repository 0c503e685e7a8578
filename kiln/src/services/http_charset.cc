#include "services/http_charset.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "kiln/utf8.h"

namespace kiln::services {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Encoding { Utf8, Windows1252, Utf16Le, Utf16Be };

Encoding encoding_for(std::string_view label) {
  static constexpr std::array<std::string_view, 17> k1252 = {
      "ansi_x3.4-1968", "ascii",     "cp1252",     "cp819",      "csisolatin1", "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",   "iso_8859-1",  "iso_8859-1:1987",
      "l1",             "latin1",    "us-ascii",   "windows-1252", "x-cp1252"};
  static constexpr std::array<std::string_view, 5> k16le = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                                             "utf-16le"};
  const std::string l = lower(trim(label));
  if (std::find(k1252.begin(), k1252.end(), l) != k1252.end()) return Encoding::Windows1252;
  if (l == "utf-16" || std::find(k16le.begin(), k16le.end(), l) != k16le.end()) return Encoding::Utf16Le;
  if (l == "utf-16be" || l == "unicodefffe") return Encoding::Utf16Be;
  return Encoding::Utf8;
}

// windows-1252 at 0x80..0x9F; the rest of the range equals Latin-1.
constexpr std::array<char16_t, 32> kHigh1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_1252(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char ch : body) {
    const auto b = static_cast<uint8_t>(ch);
    char32_t cp = b >= 0x80 && b <= 0x9F ? kHigh1252[b - 0x80] : b;
    append_utf8(out, cp);
  }
  return out;
}

std::string decode_utf16(std::string_view body, bool big_endian) {
  std::string out;
  size_t i = 0;
  auto unit = [&](size_t k) -> char16_t {
    auto a = static_cast<uint8_t>(body[k]), b = static_cast<uint8_t>(body[k + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  if (body.size() >= 2) {
    const char16_t bom = unit(0);
    if (bom == 0xFEFF) i = 2;
  }
  while (i + 1 < body.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < body.size()) {
        char16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      append_utf8(out, kReplacementCharacter);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacementCharacter);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < body.size()) append_utf8(out, kReplacementCharacter);  // odd trailing byte
  return out;
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view ct) {
  size_t pos = ct.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = ct.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return lower(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> charset) {
  // A byte order mark decides over the label, as browsers do.
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  switch (charset ? encoding_for(*charset) : Encoding::Utf8) {
    case Encoding::Windows1252: return decode_1252(body);
    case Encoding::Utf16Le: return decode_utf16(body, false);
    case Encoding::Utf16Be: return decode_utf16(body, true);
    case Encoding::Utf8: break;
  }
  return utf8_lossy(body);
}

}  // namespace kiln::services
