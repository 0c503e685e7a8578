/*
 * Checks the pipeline's text helpers: trimming of Unicode White_Space at both ends, blank
 * detection on top of it, and UTF-8 validation with lossy decoding that replaces each maximal
 * invalid subpart by one U+FFFD.
 */
#include "audio/text.h"

#include <gtest/gtest.h>

namespace talvik {
namespace {

TEST(PipelineText, TrimsUnicodeWhiteSpaceAtBothEnds) {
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
  // Inner spaces stay; only the leading and trailing runs go.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(PipelineText, BlankTokensCountAsBlank) {
  EXPECT_TRUE(is_blank_text(""));
  // Only white space, ASCII or not, counts as blank.
  EXPECT_TRUE(is_blank_text(" \u00A0\u2009 "));
  EXPECT_FALSE(is_blank_text(" x "));
}

TEST(PipelineText, Utf8ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("Grüße €"));
  EXPECT_FALSE(is_valid_utf8("a\xFF" "b"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC3"));          // cut off
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");  // one maximal subpart, one replacement
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

}  // namespace
}  // namespace talvik
