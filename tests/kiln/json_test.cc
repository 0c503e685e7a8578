// The framework's JSON reader: the library's values and errors, bounded work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiln/json.h"

namespace {

using kiln::Json;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  // Walks the object in its own member order, so two parses can be compared key order and all.
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Objects of many members, with and without repeated keys, and every other
// shape: what the library's own parser makes of each, member order included.
TEST(JsonTest, ValuesAreTheLibrarysWithMembersInTheirOrder) {
  std::string many = "{";
  // 7919 and 300 share no factor, so (i * 7919) % 300 visits each of 0..299 once in shuffled
  // order. For example, i=1 gives "k119" and i=2 gives "k238".
  for (int i = 0; i < 300; ++i) many += (i ? ",\"k" : "\"k") + std::to_string((i * 7919) % 300) + "\":" + std::to_string(i);
  many += "}";
  std::string many_repeated = "{";
  // Only k0..k36 occur, so keys repeat. k0 comes at i = 0, 37, ..., 296, keeps its first place and
  // ends with [296].
  for (int i = 0; i < 300; ++i) many_repeated += (i ? ",\"k" : "\"k") + std::to_string(i % 37) + "\":[" + std::to_string(i) + "]";
  many_repeated += "}";
  const std::vector<std::string> texts = {
      R"({"z":1,"a":2,"m":3})",
      R"({"a":1,"b":2,"a":3})",                      // first place, last value
      R"({"a":{"x":1},"b":2,"a":{"y":[1,2]}})",      // a repeated object is replaced whole
      R"({"a":1,"a":2,"a":3,"b":0,"a":4})",
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k0":9})",  // past the plain look
      R"([{"a":1,"a":2},{"b":[{"c":1,"c":{}}]},[],{}])",
      R"({"":1,"":2})",
      R"("text")", "5", "-5", "18446744073709551615", "1.5e3", "true", "null", "[]", "{}",
      R"({"s":"\ud83d\ude00\u00e9","n":[null,false,-0.0]})",
      many, many_repeated,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    auto parsed = kiln::parse_json(text);
    // Every text is valid JSON, so parse_json must accept it; the library's own parse then gives
    // the value to compare with.
    ASSERT_TRUE(parsed) << parsed.error();
    const Json expected = Json::parse(text);
    EXPECT_EQ(*parsed, expected);
    if (expected.is_object()) {
      EXPECT_EQ(keys_of(*parsed), keys_of(expected));
    }
    // The dumps are compared as well, so numbers such as -0.0 and 18446744073709551615 must print
    // as the library's own value prints them.
    EXPECT_EQ(parsed->dump(), expected.dump());
  }
}

TEST(JsonTest, ErrorsNameTheByteAndTheReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Byte positions count from 1. "" fails at byte 1, and in {"a":1,} the '}' at byte 8 is where a
  // key was expected. 513 levels is one past the most allowed.
  const std::vector<Case> cases = {
      {"", "invalid JSON at byte 1: unexpected end of input; expected '[', '{', or a literal"},
      {R"({"a":1,})", "invalid JSON at byte 8: unexpected '}'; expected string literal"},
      {R"({"a":1} x)", "invalid JSON at byte 9: invalid literal; last read: '1} x'; expected end of input"},
      {"[1,2", "invalid JSON at byte 5: unexpected end of input; expected ']'"},
      {std::string(513, '[') + std::string(513, ']'), "the JSON is nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = kiln::parse_json(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
