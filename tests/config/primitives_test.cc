// Semantic versions, glob patterns and the asset hash.
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "kiln/context.h"

namespace {

// Each case lists the three numbers and how many dot-separated pre-release and build identifiers
// there are, so "1.0.0-beta+exp.sha.5114f85" gives one pre-release identifier and three build
// identifiers. Formatting the parsed value must give back the input byte for byte. UINT64_MAX is
// the largest number a component may hold.
TEST(SemVer, ParsesAndFormatsBack) {
  struct Case { const char* text; uint64_t major, minor, patch; size_t pre, build; };
  const Case cases[] = {
      {"1.1.4", 1, 1, 4, 0, 0},
      {"0.0.0", 0, 0, 0, 0, 0},
      {"10.20.30", 10, 20, 30, 0, 0},
      {"1.0.0-alpha.1", 1, 0, 0, 2, 0},
      {"1.0.0-0.3.7", 1, 0, 0, 3, 0},
      {"1.0.0-x-y-z.--", 1, 0, 0, 2, 0},
      {"1.0.0+20130313144700", 1, 0, 0, 0, 1},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, 1, 3},
      {"1.0.0+001", 1, 0, 0, 0, 1},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = kiln::parse_semver(c.text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre.size(), c.pre);
    EXPECT_EQ(v->build.size(), c.build);
    EXPECT_EQ(kiln::format_semver(*v), c.text);
  }
}

// Rejected inputs: too few or too many parts, a "v" prefix, leading zeros in a number or in a
// numeric pre-release identifier, empty identifiers or an empty part after "-" or "+", "_",
// surrounding spaces, a negative sign, letters, and one past UINT64_MAX. Every rejection must
// carry error text.
TEST(SemVer, RejectsWhatIsNotStrictSemver) {
  for (const char* text : {"", "1.1", "v1.1.4", "1", "1.1.4.5", "01.1.4", "1.01.4", "1.1.04",
                           "1.1.4-", "1.1.4+", "1.1.4-01", "1.1.4-a..b", "1.1.4-a_b",
                           "1.1.4+a..b", " 1.1.4", "1.1.4 ", "1.-1.4", "a.b.c",
                           "18446744073709551616.0.0", "1..4"}) {
    SCOPED_TRACE(text);
    auto v = kiln::parse_semver(text);
    EXPECT_FALSE(v);
    // error() is read only after a failed parse, so an input that is wrongly accepted fails the
    // check above instead of reading an error that is not there.
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

// The chain covers the ordering rules. A pre-release ranks below its release. Numeric identifiers
// compare as numbers, so beta.2 < beta.11. A numeric identifier ranks below an alphanumeric one,
// so alpha.1 < alpha.beta. When one list of identifiers is the start of the other, the shorter
// ranks lower, so alpha < alpha.1.
TEST(SemVer, PrecedenceFollowsTheStandard) {
  // Each entry ranks below the next one.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",        "1.1.4",         "1.2.0",            "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
    auto a = kiln::parse_semver(chain[i]);
    auto b = kiln::parse_semver(chain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(kiln::compare_semver(*a, *b), 0);
    // The reversed comparison is checked too, so a compare that always returned a negative value
    // would fail.
    EXPECT_GT(kiln::compare_semver(*b, *a), 0);
  }
  auto x = kiln::parse_semver("1.1.4+build.1");
  auto y = kiln::parse_semver("1.1.4+other");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(kiln::compare_semver(*x, *y), 0);  // build metadata has no rank
}

// A pattern must match the whole text and is case-sensitive. '*' spans any characters, even '/',
// '\\' and nothing at all. '?' takes exactly one character. In classes, '!' negates, '-' gives a
// range, and ']' placed first or '*' placed inside is taken literally. The many-star pattern
// against a long run of 'a' is a failing match with many ways to split the text.
TEST(Glob, MatchesWholeTextCaseSensitively) {
  struct Case { const char* pattern; const char* text; bool match; };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "xmain", false},
      {"recording-indicator", "recording-indicator", true},
      {"*", "", true},
      {"*", "any/thing\\at all", true},
      {"https://*", "https://example.com/a/b?c#d", true},
      {"https://*", "HTTPS://example.com", false},
      {"https://*", "http://example.com", false},
      {"mailto:*", "mailto:a@b.c", true},
      {"*.txt", ".txt", true},  // '*' takes a leading dot
      {"?x", ".x", true},       // so does '?'
      {"?", "ä", true},         // one character, not one byte
      {"?", "", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[!a-c]", "b", false},
      {"[!a-c]", "z", true},
      {"[]]", "]", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    auto g = kiln::GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->matches(c.text), c.match);
    // source() gives back the pattern text exactly as it was compiled.
    EXPECT_EQ(g->source(), c.pattern);
  }
}

// Malformed UTF-8 never decodes to another text: an overlong "/" is not
// "/", an encoded surrogate is not a stray byte; each bad byte counts alone.
TEST(Glob, OverlongFormsAndEncodedSurrogatesAreNotDecoded) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"/", "\xC0\xAF", false},          // overlong "/"
      {"?", "\xC0\xAF", false},
      {"??", "\xC0\xAF", true},
      {"[a-z]", "\xC1\xA1", false},      // overlong "a"
      {"?", "\xE0\x80\xAF", false},      // three-byte overlong "/"
      {"\xED\xB2\x80", "\x80", false},   // encoded U+DC80 against the stray byte 0x80
      {"?", "\xED\xA0\x80", false},      // encoded surrogate U+D800
      {"???", "\xED\xA0\x80", true},
      {"?", "\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"?", "\xE2\x82\xAC", true},       // a whole euro sign is one character
      {"?", "\xF0\x9F\x98\x80", true},
      {"a*", "a\xC0\xAF", true},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the raw bytes, so the trace can be read even when pattern or text is
    // not valid UTF-8.
    SCOPED_TRACE(testing::PrintToString(std::string(c.pattern)) + " ~ " + testing::PrintToString(std::string(c.text)));
    auto g = kiln::GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->matches(c.text), c.match);
  }
}

// An unclosed class or a reversed range such as "[z-a]" fails to compile, and the error names a
// position. For "main[" that position is 4, the zero-based index of '['.
TEST(Glob, UnclosedClassDoesNotCompileAndNamesThePosition) {
  for (const char* p : {"main[", "[abc", "x[!", "[z-a]"}) {
    SCOPED_TRACE(p);
    auto g = kiln::GlobPattern::compile(p);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().find("position"), std::string::npos) << g.error();
  }
  auto g = kiln::GlobPattern::compile("main[");
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().find("position 4"), std::string::npos) << g.error();
}

// The reference vectors of SipHash-2-4 with 128-bit output (key 00..0f,
// message 00..len-1) check the shared core; 1-3 differs only in its rounds.
TEST(SipHash, MatchesTheReference128BitVectors) {
  // The message length in bytes and the 16 bytes expected from the hash.
  struct Vector { size_t len; std::array<uint8_t, 16> out; };
  const Vector vectors[] = {
      {0, {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}},
      {1, {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45}},
      {7, {0xa1, 0xf1, 0xeb, 0xbe, 0xd8, 0xdb, 0xc1, 0x53, 0xc0, 0xb8, 0x4a, 0xa6, 0x1f, 0xf0, 0x82, 0x39}},
      {8, {0x3b, 0x62, 0xa9, 0xba, 0x62, 0x58, 0xf5, 0x61, 0x0f, 0x83, 0xe2, 0x64, 0xf3, 0x14, 0x97, 0xb4}},
      {9, {0x26, 0x44, 0x99, 0x06, 0x0a, 0xd9, 0xba, 0xab, 0xc4, 0x7f, 0x8b, 0x02, 0xbb, 0x6d, 0x71, 0xed}},
      {15, {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3, 0xd9}},
      {16, {0x6e, 0xe2, 0xa4, 0xca, 0x67, 0xb0, 0x54, 0xbb, 0xfd, 0x33, 0x15, 0xbf, 0x85, 0x23, 0x05, 0x77}},
      {63, {0x51, 0x50, 0xd1, 0x77, 0x2f, 0x50, 0x83, 0x4a, 0x50, 0x3e, 0x06, 0x9a, 0x97, 0x3f, 0xbd, 0x7c}},
  };
  // The message bytes are 0, 1, 2, ... 63, and each vector hashes the first len of them.
  std::array<uint8_t, 64> msg;
  std::iota(msg.begin(), msg.end(), uint8_t{0});
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.len);
    // The first two arguments are the number of compression rounds and the number of finalisation
    // rounds.
    const auto h = kiln::siphash128(2, 4, k0, k1, {msg.data(), v.len});
    std::array<uint8_t, 16> got{};
    // The bytes are laid out little-endian, all of lo first and then all of hi, each from its
    // lowest byte up, to compare with the reference byte order.
    for (int i = 0; i < 8; ++i) {
      got[i] = static_cast<uint8_t>(h.lo >> (8 * i));
      got[8 + i] = static_cast<uint8_t>(h.hi >> (8 * i));
    }
    EXPECT_EQ(got, v.out);
  }
}

// SipHash-1-3 with 64-bit output and the zero key is the string hash of
// CPython 3.11+ under PYTHONHASHSEED=0; the values below come from there.
// With the 2-4 vectors this pins both round counts and the 128-bit extension.
TEST(SipHash, OneThreeRoundsMatchAnIndependentImplementation) {
  std::array<uint8_t, 64> msg;
  std::iota(msg.begin(), msg.end(), uint8_t{0});
  const uint8_t a[] = {'a'};
  EXPECT_EQ(kiln::siphash64(1, 3, 0, 0, a), 4644417185603328019ULL);
  EXPECT_EQ(kiln::siphash64(1, 3, 0, 0, {msg.data(), 8}), 16921169381604339434ULL);
  EXPECT_EQ(kiln::siphash64(1, 3, 0, 0, {msg.data(), 15}), 17514137373579004394ULL);
  EXPECT_EQ(kiln::siphash64(1, 3, 0, 0, {msg.data(), 63}), 4061470857350050649ULL);
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(kiln::siphash64(2, 4, k0, k1, {msg.data(), 0}), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(kiln::siphash64(2, 4, k0, k1, {msg.data(), 8}), 0x93f5f5799a932462ULL);
}

// siphash13_128 must give the same result as the general siphash128 with 1 and 3 rounds, and must
// change when the key or the round counts change.
TEST(SipHash, OneThreeIsStableAndKeyed) {
  const std::string_view key = "/index.html";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  const auto a = kiln::siphash13_128(0, 42, bytes);
  EXPECT_EQ(a, kiln::siphash13_128(0, 42, bytes));
  EXPECT_EQ(a, kiln::siphash128(1, 3, 0, 42, bytes));
  EXPECT_NE(a, kiln::siphash13_128(0, 43, bytes));
  EXPECT_NE(a, kiln::siphash128(2, 4, 0, 42, bytes));
  // Pinned: a change of the hash would silently break every generated table.
  EXPECT_EQ(kiln::siphash13_128(0, 0, {}),
            (kiln::SipHash128{0x2134935d61d9b40dULL, 0xb91c5ed031fb3303ULL}));
  // Pinned as well: this is the value for the key (0, 42) over "/index.html".
  EXPECT_EQ(a, (kiln::SipHash128{0x79d4b5c116e8ff71ULL, 0xe9a20bb5d1bdbea3ULL}));
}

}  // namespace
