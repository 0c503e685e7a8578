/*
 * Drives the history functions of a started core in a fresh temporary data folder.
 * add_history_item puts a new item first and trims the list to the newest fifty. load_history
 * reads the list back, and the "history" key of the store file history.json is checked directly.
 * Older array-form items are rewritten as objects on the next save. Unreadable items are left out,
 * and the original file is copied once to history.json.unreadable-1. Adds and edits made from
 * several threads at once must all survive.
 */
#include <iterator>
#include <set>
#include <thread>

#include "core_fixture.h"
#include "history/history.h"

namespace talvik::testing {
namespace {

using kiln::Json;

// Builds object-form items old-0, old-1, … with timestamps falling from 1000, wrapped under the
// "history" key. It is meant for write_store_file before start().
std::string hand_written(size_t count) {
  Json items = Json::array();
  for (size_t i = 0; i < count; ++i)
    items.push_back({{"id", "old-" + std::to_string(i)}, {"text", "alt"}, {"timestamp", 1000 - i}});
  return Json{{"history", items}}.dump();
}

class HistoryStoreTest : public CoreTest {
 protected:
  // A failed load records a test failure and yields an empty list, so the calling test can carry
  // on.
  std::vector<HistoryItem> history() {
    auto items = load_history(handle());
    EXPECT_TRUE(items.has_value()) << items.error();
    return items.value_or(std::vector<HistoryItem>{});
  }
  Json stored_value() {
    auto store = kiln::open_store(handle(), "history.json");
    // Gives a null Json when the store cannot be opened or has no "history" key.
    return store ? kiln::store_get(*store, "history").value_or(Json()) : Json();
  }
};

TEST_F(HistoryStoreTest, FirstAdditionCreatesTheHistory) {
  start();
  EXPECT_TRUE(history().empty());
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The text is stored as given, with its outer spaces, tab and no-break space (bytes C2 A0). The
  // expected word_count of 3 shows that the tab and the no-break space both separate words.
  ASSERT_TRUE(add_history_item(handle(), "  Hallo\tschöne\xC2\xA0Welt  ", 4200).has_value());
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const auto items = history();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "  Hallo\tschöne\xC2\xA0Welt  ");
  EXPECT_EQ(items[0].duration_ms, 4200u);
  EXPECT_EQ(items[0].word_count, 3u);
  EXPECT_GE(items[0].timestamp, static_cast<uint64_t>(before));
  EXPECT_LE(items[0].timestamp, static_cast<uint64_t>(after));
  // 36 characters with '4' at index 14 is the layout of a version 4 UUID.
  EXPECT_EQ(items[0].id.size(), 36u);
  EXPECT_EQ(items[0].id[14], '4');

  // Saved at once, keys in byte order.
  auto file = read_store_file("history.json");
  ASSERT_TRUE(file.has_value());
  const Json& stored = (*file)["history"][0];
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "id", "text", "timestamp", "word_count"}));
}

TEST_F(HistoryStoreTest, KeepsTheNewestFifty) {
  start();
  // After 51 adds the oldest, "item 0", is dropped. Newest comes first, so the front is "item 50"
  // and the back is "item 1".
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(add_history_item(handle(), "item " + std::to_string(i), i).has_value());
  const auto items = history();
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items.front().text, "item 50");
  EXPECT_EQ(items.back().text, "item 1");
}

TEST_F(HistoryStoreTest, SeventyHandWrittenItemsLoadAndTheNextAdditionTrims) {
  write_store_file("history.json", hand_written(70));
  start();
  // Loading does not trim, so all 70 are returned. The next add trims to "neu" plus old-0 through
  // old-48.
  EXPECT_EQ(history().size(), 70u);
  ASSERT_TRUE(add_history_item(handle(), "neu", 1).has_value());
  const auto items = history();
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0].text, "neu");
  EXPECT_EQ(items[1].id, "old-0");
  EXPECT_EQ(items[49].id, "old-48");
}

TEST_F(HistoryStoreTest, OldFormsAreRewrittenAsObjects) {
  write_store_file("history.json",
                   R"({"history": [["a", "drei Teile", 7], {"id": "b", "text": "x", "timestamp": 8, "mood": "gut"}]})");
  start();
  ASSERT_TRUE(add_history_item(handle(), "neu", 1).has_value());
  const Json stored = stored_value();
  ASSERT_EQ(stored.size(), 3u);
  // Both the three-element array and the object with the unknown key "mood" are saved as full
  // objects, with zeros for absent fields.
  EXPECT_EQ(stored[1], Json::parse(R"({"duration_ms":0,"id":"a","text":"drei Teile","timestamp":7,"word_count":0})"));
  EXPECT_EQ(stored[2], Json::parse(R"({"duration_ms":0,"id":"b","text":"x","timestamp":8,"word_count":0})"));
}

// One unreadable item must not stop the history: what can be read goes on,
// with every later dictation, and the file as it was is kept aside whole.
TEST_F(HistoryStoreTest, UnreadableItemsAreLeftOutAndTheFileKeptAside) {
  const std::string good = R"({"id": "gut", "text": "lesbar", "timestamp": 5})";
  struct Case {
    std::string value;
    std::vector<std::string> readable_ids;
  };
  // Each case pairs a stored "history" value with the ids expected to stay readable. A value that
  // is not a list yields nothing. In the fourth case the string timestamp is dropped while the
  // array-form "b" is kept.
  const std::vector<Case> cases = {
      {"[" + good + R"(, {"id": 7, "text": "t", "timestamp": 1}])", {"gut"}},
      {"[" + good + R"(, {"id": "a", "text": "t", "timestamp": -1}])", {"gut"}},
      {R"([{"id": "a", "text": "t", "timestamp": 1.5}, )" + good + "]", {"gut"}},
      {R"([{"id": "a", "text": "t", "timestamp": "1"}, ["b", "t", 2], )" + good + "]", {"b", "gut"}},
      {"[" + good + R"(, ["a", "zwei"]])", {"gut"}},
      {"[" + good + R"(, "kein Eintrag", null])", {"gut"}},
      {R"("kein Feld")", {}},
      {R"({"not": "a list"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string file_text = R"({"history": )" + c.value + "}";
    write_store_file("history.json", file_text);
    start();
    std::vector<std::string> ids;
    for (const auto& item : history()) ids.push_back(item.id);
    EXPECT_EQ(ids, c.readable_ids);
    // The commands must still succeed while the stored file holds unreadable parts.
    ASSERT_TRUE(invoke("get_history").has_value());
    ASSERT_TRUE(invoke("get_user_stats").has_value());

    ASSERT_TRUE(add_history_item(handle(), "neu", 1).has_value());
    const auto items = history();
    ASSERT_EQ(items.size(), c.readable_ids.size() + 1);
    EXPECT_EQ(items[0].text, "neu");
    auto file = read_store_file("history.json");
    ASSERT_TRUE(file.has_value());
    // The saved file holds only the readable items plus the new one.
    EXPECT_EQ((*file)["history"].size(), items.size());
    std::ifstream aside(store_file("history.json.unreadable-1"), std::ios::binary);
    // The aside copy must match the original file text byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), file_text);
    // Kept aside once: the next save has nothing left to keep.
    ASSERT_TRUE(add_history_item(handle(), "noch eins", 1).has_value());
    EXPECT_FALSE(std::filesystem::exists(store_file("history.json.unreadable-2")));
    // Gives each case a fresh folder and backend; the following start() then builds a new app and
    // AppState.
    TearDown();
    SetUp();
  }
}

TEST_F(HistoryStoreTest, ConcurrentChangesAreAllKept) {
  start();
  ASSERT_TRUE(add_history_item(handle(), "zum Bearbeiten", 1).has_value());
  const std::string edited_id = history()[0].id;
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads add ten items each while the fifth thread edits one existing item.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i)
        (void)add_history_item(handle(), "t" + std::to_string(t) + "-" + std::to_string(i), 1);
    });
  }
  threads.emplace_back([this, &edited_id] {
    for (int i = 0; i < kEach; ++i) (void)update_history_item(handle(), edited_id, "bearbeitet " + std::to_string(i));
  });
  for (auto& thread : threads) thread.join();

  const auto items = history();
  // 1 + 4 × 10 = 41, so no concurrent add was lost.
  ASSERT_EQ(items.size(), 1u + kThreads * kEach);
  std::set<std::string> texts;
  std::set<std::string> ids;
  for (const auto& item : items) {
    texts.insert(item.text);
    ids.insert(item.id);
  }
  EXPECT_EQ(ids.size(), items.size());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(texts.contains("t" + std::to_string(t) + "-" + std::to_string(i)));
  // The edited item is the oldest, so it stays last. Its edits come from a single thread in order,
  // so the final text must be the last edit.
  EXPECT_EQ(items.back().text, "bearbeitet " + std::to_string(kEach - 1));
}

}  // namespace
}  // namespace talvik::testing
