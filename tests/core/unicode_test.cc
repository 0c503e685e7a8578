/*
 * Table-driven checks of the Unicode text helpers, word counting and version-4 UUID generation.
 * Each case table is walked with EXPECT_EQ, streaming the input as the failure message, so a
 * failing row names itself without stopping the rest. Malformed bytes recur as a case: to_upper
 * and without_controls copy them through, is_valid_utf8 rejects them, and utf8_lossy replaces them
 * with U+FFFD. The UUID tests pin both the shape of random output and the exact bits forced on
 * fixed byte arrays.
 */
#include <gtest/gtest.h>

#include "history/uuid.h"
#include "history/word_count.h"
#include "lib/unicode.h"

namespace talvik {
namespace {

using unicode::is_valid_utf8;
using unicode::to_upper;

TEST(ToUpper, MapsAsUnicodeDefines) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Several rows change length in upper case (the sharp s and the ligature each become two
  // letters), so the mapping cannot work byte for byte in place.
  const Case cases[] = {
      {"alt", "ALT"},
      {"Shift+f9", "SHIFT+F9"},
      {"\xC4\xB1", "I"},                      // dotless i
      {"\xC5\xBF", "S"},                      // long s
      {"stra\xC3\x9F" "e", "STRASSE"},        // sharp s grows
      {"\xEF\xAC\x81", "FI"},                 // fi ligature
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xBF", "\xC3\x84\xC3\x96\xC3\x9C\xC5\xB8"},  // äöüÿ
      {"\xC4\x81\xC5\x82", "\xC4\x80\xC5\x81"},                                  // āł
      {"\xCF\x83\xCF\x82\xCE\xAC", "\xCE\xA3\xCE\xA3\xCE\x86"},                  // σςά
      {"\xD0\xB0\xD1\x8F\xD1\x91", "\xD0\x90\xD0\xAF\xD0\x81"},                  // аяё
      {"\xC3\x97\xC3\xB7", "\xC3\x97\xC3\xB7"},                                  // × ÷ stay
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},       // Kelvin sign is already upper case
      {"a\xFF" "b", "A\xFF" "B"},             // a malformed byte is copied
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
}

TEST(Utf8, RejectsMalformedSequences) {
  // A valid two-byte letter after ASCII passes. Each false case breaks a different UTF-8 rule,
  // named in its comment.
  EXPECT_TRUE(is_valid_utf8("https://example.org/\xC3\xA4"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));            // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(WordCount, SplitsAtEveryWhiteSpaceCharacter) {
  struct Case {
    const char* text;
    uint64_t words;
  };
  // Words are runs between White_Space code points, multi-byte ones included. Leading, trailing
  // and repeated separators add no empty words, so an all-space string counts 0.
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"  zwei   Worte  ", 2},
      {"eins\tzwei\ndrei\r\nvier", 4},
      {"ohne\xC2\xA0Umbruch", 2},        // U+00A0
      {"\xE3\x80\x80" "a\xE3\x80\x80" "b\xE3\x80\x80", 2},  // U+3000
      {"a\xE2\x80\xAF" "b\xE2\x80\x8A" "c", 3},               // U+202F, U+200A
      {"z.B. Halb-Satz", 2},             // punctuation does not separate
      {"a\xE2\x80\x8B" "b", 1},          // zero width space is not White_Space
  };
  for (const Case& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

TEST(Uuid, HasVersionFourShape) {
  // Many draws check the fixed positions across random output, not just one sample.
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_EQ(id->size(), 36u);
    for (size_t pos = 0; pos < 36; ++pos) {
      const char c = (*id)[pos];
      // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 layout. Every other position
      // must be a lower-case hex digit: 32 digits plus 4 hyphens make 36 characters.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    // Position 14 opens the third group and must be the version digit 4. Position 19 opens the
    // fourth group, whose top two bits are 10, so only 8, 9, a or b may appear.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
  }
}

TEST(Uuid, SetsVersionAndVariantBits) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  // Byte 6 is printed at positions 14-15 and byte 8 at 19-20. With every bit set they come out as
  // 4f and bf; with none set, as 40 and 80. So the version and variant bits are both set and
  // cleared, and the other bits pass through.
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, DrawsFreshBytesEachTime) {
  // Two calls giving different strings shows the bytes are drawn anew each time. With 122 random
  // bits in a v4 UUID, a clash by chance is not a concern.
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {"\u00A0\u3000Hallo Welt\u2028 ", "Hallo Welt"},
      {"\u200BHallo", "\u200BHallo"},  // zero-width space is not White_Space
      {" \u2003a b\u2003 ", "a b"},
      {"\xC3\xA4", "\xC3\xA4"},
  };
  // Trimming stops at the first non-White_Space code point from each end, so inner spaces stay.
  // U+200B at the front is kept because it is not White_Space.
  for (const auto& c : cases) EXPECT_EQ(unicode::trim_white_space(c.in), c.out) << c.in;
}

// What may be typed: controls would act as their keys (Escape, Backspace, ...).
TEST(UnicodeText, ControlsAreLeftOutSaveTabAndLineBreaks) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Of the C0 controls only tab, CR and LF survive. ESC, BEL, BS, DEL, VT and FF are dropped, but
  // the printable bytes after ESC are plain text, so "[2J" remains.
  const Case cases[] = {
      {"a\tb\r\nc\nd", "a\tb\r\nc\nd"},
      {"\x1b[2J\x07\x08\x7f\x0b\x0c", "[2J"},
      {"x\xC2\x80\xC2\x85\xC2\x9By", "xy"},         // C1: U+0080, U+0085, U+009B
      {"\xC2\xA0\xE2\x80\xAE\xE2\x80\xA8", "\xC2\xA0\xE2\x80\xAE\xE2\x80\xA8"},  // not controls
      {"a\xFF\x01" "b", "a\xFF" "b"},                    // a malformed byte is copied
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::without_controls(c.in), c.out) << c.in;
  // Built with an explicit length because a literal with an embedded NUL would end there as a C
  // string. The NUL is a control and is dropped.
  EXPECT_EQ(unicode::without_controls(std::string("a\0b", 3)), "ab");
  // One per code point: a two-byte letter, an ASCII letter, a four-byte character, and the
  // malformed trailing byte counted on its own, giving 4.
  EXPECT_EQ(unicode::code_point_count("\xC3\xA4" "a\xF0\x9F\x98\x80\xFF"), 4u);
}

TEST(UnicodeText, BlankTokensCountAsBlank) {
  // Blank means nothing but White_Space, so the empty string is blank too.
  EXPECT_TRUE(unicode::is_blank(""));
  EXPECT_TRUE(unicode::is_blank(" \u00A0\u2009 "));
  EXPECT_FALSE(unicode::is_blank(" x "));
}

TEST(UnicodeText, Utf8ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("Grüße €"));
  EXPECT_FALSE(is_valid_utf8("a\xFF" "b"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC3"));          // cut off
  EXPECT_EQ(unicode::utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(unicode::utf8_lossy("\xE2\x82"), "\uFFFD");  // one maximal subpart, one replacement
  EXPECT_EQ(unicode::utf8_lossy("ok"), "ok");
}

}  // namespace
}  // namespace talvik
