/*
 * Tests the conversion between JSON and lists of HistoryItem, and the conversion of clock time
 * points to epoch milliseconds by epoch_ms. Reading accepts each item either as an object with id,
 * text and timestamp plus optional duration_ms and word_count, or as an array of three to five
 * values in that order. Missing optional fields read as 0. Any other shape, type or number form
 * fails the whole list with a non-empty error. Writing always produces objects whose keys are in
 * byte order, so a written list reads back unchanged.
 */
#include <gtest/gtest.h>

#include "history/history.h"

namespace talvik {
namespace {

using kiln::Json;

TEST(HistoryJson, ReadsObjectAndArrayForms) {
  const Json value = Json::parse(R"([
    {"id": "a", "text": "eins", "timestamp": 5, "duration_ms": 1200, "word_count": 1, "extra": true},
    {"text": "zwei", "id": "b", "timestamp": 6},
    ["c", "drei", 7],
    ["d", "vier", 8, 900],
    ["e", "fünf", 9, 1000, 2]
  ])");
  auto items = history_items_from_json(value);
  ASSERT_TRUE(items.has_value()) << items.error();
  // Fields run id, text, timestamp, duration_ms, word_count. Item "a" shows that the unknown key
  // "extra" is ignored. Items "b" and "c" show absent optional fields becoming 0.
  const std::vector<HistoryItem> expected = {
      {"a", "eins", 5, 1200, 1}, {"b", "zwei", 6, 0, 0}, {"c", "drei", 7, 0, 0},
      {"d", "vier", 8, 900, 0},  {"e", "fünf", 9, 1000, 2},
  };
  EXPECT_EQ(*items, expected);
}

TEST(HistoryJson, AcceptsTheWholeUnsignedRange) {
  // 18446744073709551615 is the largest 64-bit unsigned value, and it is accepted for both
  // timestamp and word_count.
  auto items = history_items_from_json(Json::parse(R"([["a", "", 18446744073709551615, 0, 18446744073709551615]])"));
  ASSERT_TRUE(items.has_value()) << items.error();
  EXPECT_EQ((*items)[0].timestamp, 18446744073709551615ull);
  // An empty array is a valid, empty history, not an error.
  EXPECT_TRUE(history_items_from_json(Json::array()).value().empty());
}

TEST(HistoryJson, RejectsEveryOtherForm) {
  // Numbers must be non-negative JSON integers that fit 64 bits: 1.0 and 1e3 fail even though
  // their values are whole. Keys are case-sensitive ("ID"), arrays need three to five elements,
  // and one bad item (the last case) fails the whole list.
  const char* cases[] = {
      R"({"history": []})",
      R"(null)",
      R"("text")",
      R"([5])",
      R"([null])",
      R"([{"text": "t", "timestamp": 1}])",
      R"([{"id": "a", "timestamp": 1}])",
      R"([{"id": "a", "text": "t"}])",
      R"([{"ID": "a", "text": "t", "timestamp": 1}])",
      R"([{"id": 1, "text": "t", "timestamp": 1}])",
      R"([{"id": "a", "text": null, "timestamp": 1}])",
      R"([{"id": "a", "text": "t", "timestamp": -1}])",
      R"([{"id": "a", "text": "t", "timestamp": 1.5}])",
      R"([{"id": "a", "text": "t", "timestamp": 1.0}])",
      R"([{"id": "a", "text": "t", "timestamp": 1e3}])",
      R"([{"id": "a", "text": "t", "timestamp": "1"}])",
      R"([{"id": "a", "text": "t", "timestamp": 18446744073709551616}])",
      R"([{"id": "a", "text": "t", "timestamp": 1, "duration_ms": null}])",
      R"([{"id": "a", "text": "t", "timestamp": 1, "word_count": -2}])",
      R"([["a", "t"]])",
      R"([["a", "t", 1, 2, 3, 4]])",
      R"([["a", "t", true]])",
      R"([[1, "t", 1]])",
      R"([{"id": "ok", "text": "t", "timestamp": 1}, {"id": "bad"}])",
  };
  for (const char* text : cases) {
    auto items = history_items_from_json(Json::parse(text));
    EXPECT_FALSE(items.has_value()) << text;
    // The error is only read when the conversion failed, so a wrongly accepted case reports once
    // instead of also throwing.
    if (!items) {
      EXPECT_FALSE(items.error().empty());
    }
  }
}

TEST(HistoryJson, ErrorNamesTheField) {
  auto items = history_items_from_json(Json::parse(R"([{"id": "a", "text": "t", "timestamp": -4}])"));
  ASSERT_FALSE(items.has_value());
  EXPECT_NE(items.error().find("timestamp"), std::string::npos) << items.error();
  items = history_items_from_json(Json::parse(R"([{"id": "a", "text": "t"}])"));
  ASSERT_FALSE(items.has_value());
  // A missing field gets its own message, with the field name in backticks.
  EXPECT_NE(items.error().find("missing field `timestamp`"), std::string::npos) << items.error();
}

TEST(HistoryJson, WritesKeysInByteOrder) {
  const Json json = history_items_to_json({{"id-1", "Hallo Welt", 1700000000000, 2500, 2}});
  // Keys appear sorted, duration_ms first, whatever order the struct fields have.
  EXPECT_EQ(json.dump(),
            R"([{"duration_ms":2500,"id":"id-1","text":"Hallo Welt","timestamp":1700000000000,"word_count":2}])");
  EXPECT_EQ(history_items_to_json({}).dump(), "[]");
}

TEST(HistoryJson, RoundTrips) {
  const std::vector<HistoryItem> items = {{"a", "x \"y\"\n", 1, 2, 3}, {"b", "", 0, 0, 0}};
  // Quotes, newlines and empty strings all survive the round trip.
  EXPECT_EQ(history_items_from_json(history_items_to_json(items)).value(), items);
}

}  // namespace
}  // namespace talvik

namespace talvik {
namespace {

// epoch_ms truncates toward zero milliseconds and clamps any time before the epoch to 0, instead
// of wrapping around the unsigned range.
TEST(HistoryTimestamp, RoundsDownAndClampsBeforeTheEpoch) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  EXPECT_EQ(epoch_ms(system_clock::time_point{}), 0u);
  // 1500999 µs is 1500.999 ms, which truncates to 1500.
  EXPECT_EQ(epoch_ms(system_clock::time_point{1500999us}), 1500u);
  EXPECT_EQ(epoch_ms(system_clock::time_point{1700000000123456789ns}), 1700000000123u);
  EXPECT_EQ(epoch_ms(system_clock::time_point{-1ns}), 0u);
  EXPECT_EQ(epoch_ms(system_clock::time_point{-86400s * 365}), 0u);
}

}  // namespace
}  // namespace talvik
