/*
 * Keeps the dictation history as a list under kHistoryKey in the store of kHistoryFile.
 * stored_items reads the list, taking each item either as a map or as a sequence of 3 to 5
 * elements. history_items_to_json always writes items back as maps. Every read-change-write holds
 * history_mutex, but insert_history_item only changes the open store: save_history writes it to
 * disk, and add_history_item and update_history_item run that save after the change.
 */
#include "history/history.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "history/uuid.h"
#include "history/word_count.h"
#include "kiln/runtime.h"
#include "kiln/store.h"

namespace talvik {

namespace {

// One read-change-write of the history at a time in this process, so two
// additions, or an addition and an edit, never lose each other's change.
std::mutex& history_mutex() {
  // A function-local static is built on first use, and C++ makes that first use thread-safe, so
  // any caller gets the same mutex.
  static std::mutex mutex;
  return mutex;
}

// Names the offending value in the parse errors. Strings are dumped with their quotes, and
// containers are named only by kind, so an error message never embeds a whole item.
std::string describe(const kiln::Json& value) {
  switch (value.type()) {
    case kiln::Json::value_t::null: return "null";
    case kiln::Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case kiln::Json::value_t::number_integer:
    case kiln::Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case kiln::Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case kiln::Json::value_t::string: return "string " + value.dump();
    case kiln::Json::value_t::array: return "sequence";
    case kiln::Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string item_context(size_t index) { return "history item " + std::to_string(index) + ": "; }

kiln::Result<std::string> read_text(const kiln::Json& value, size_t index, std::string_view field) {
  if (!value.is_string())
    return kiln::fail(item_context(index) + "field `" + std::string(field) + "`: invalid type: " +
                      describe(value) + ", expected a string");
  return value.get<std::string>();
}

// A signed integer is accepted only when it is non-negative. -3 gives "invalid value: integer
// `-3`, expected u64", while 1.5 gives "invalid type: floating point `1.5`, expected u64".
kiln::Result<uint64_t> read_u64(const kiln::Json& value, size_t index, std::string_view field) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return kiln::fail(item_context(index) + "field `" + std::string(field) + "`: invalid " +
                    (value.is_number_integer() ? "value: " : "type: ") + describe(value) + ", expected u64");
}

kiln::Result<HistoryItem> item_from_object(const kiln::Json& object, size_t index) {
  const auto field = [&](std::string_view key) -> const kiln::Json* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  HistoryItem item;
  // All three required keys are checked for presence before any type check. A missing `timestamp`
  // is therefore reported even when `id` also has the wrong type.
  for (std::string_view key : {"id", "text", "timestamp"}) {
    if (!field(key)) return kiln::fail(item_context(index) + "missing field `" + std::string(key) + "`");
  }
  auto id = read_text(*field("id"), index, "id");
  if (!id) return kiln::fail(id.error());
  auto text = read_text(*field("text"), index, "text");
  if (!text) return kiln::fail(text.error());
  auto timestamp = read_u64(*field("timestamp"), index, "timestamp");
  if (!timestamp) return kiln::fail(timestamp.error());
  item.id = std::move(*id);
  item.text = std::move(*text);
  item.timestamp = *timestamp;
  // Both keys are optional. When a key is absent, its field keeps the value HistoryItem starts
  // with.
  for (auto [key, target] : {std::pair<std::string_view, uint64_t*>{"duration_ms", &item.duration_ms},
                             std::pair<std::string_view, uint64_t*>{"word_count", &item.word_count}}) {
    if (const kiln::Json* value = field(key)) {
      auto number = read_u64(*value, index, key);
      if (!number) return kiln::fail(number.error());
      *target = *number;
    }
  }
  return item;
}

kiln::Result<HistoryItem> item_from_array(const kiln::Json& array, size_t index) {
  // Positional form: id, text and timestamp, then duration_ms, then word_count. A 3-element array
  // leaves both optional fields untouched, and a 6-element one is refused.
  if (array.size() < 3 || array.size() > 5)
    return kiln::fail(item_context(index) + "invalid length " + std::to_string(array.size()) +
                      ", expected a history item of 3 to 5 elements");
  HistoryItem item;
  auto id = read_text(array[0], index, "id");
  if (!id) return kiln::fail(id.error());
  auto text = read_text(array[1], index, "text");
  if (!text) return kiln::fail(text.error());
  auto timestamp = read_u64(array[2], index, "timestamp");
  if (!timestamp) return kiln::fail(timestamp.error());
  item.id = std::move(*id);
  item.text = std::move(*text);
  item.timestamp = *timestamp;
  if (array.size() > 3) {
    auto duration = read_u64(array[3], index, "duration_ms");
    if (!duration) return kiln::fail(duration.error());
    item.duration_ms = *duration;
  }
  if (array.size() > 4) {
    auto words = read_u64(array[4], index, "word_count");
    if (!words) return kiln::fail(words.error());
    item.word_count = *words;
  }
  return item;
}

kiln::Result<HistoryItem> element_item(const kiln::Json& element, size_t index) {
  if (element.is_object()) return item_from_object(element, index);
  if (element.is_array()) return item_from_array(element, index);
  return kiln::fail(item_context(index) + "invalid type: " + describe(element) +
                    ", expected a history item (map or sequence)");
}

kiln::Status not_a_list(const kiln::Json& value) {
  return kiln::fail("invalid type: " + describe(value) + ", expected a sequence of history items");
}

// The stored list: empty when the key is missing. What cannot be read is left
// out and the list goes on without it; the file that holds it is kept aside
// whole at the next save, so nothing is lost.
std::vector<HistoryItem> stored_items(const kiln::StoreHandle& store) {
  auto value = kiln::store_get(store, kHistoryKey);
  // A missing key reads as an empty history, not as an error.
  if (!value) return {};
  std::vector<HistoryItem> items;
  std::string left_out;
  if (!value->is_array()) {
    left_out = not_a_list(*value).error();
  } else {
    // Items that can be read are kept in order. Only the first failure is reported, and every
    // later bad item is dropped without a message.
    for (size_t i = 0; i < value->size(); ++i) {
      auto item = element_item((*value)[i], i);
      if (item) items.push_back(std::move(*item));
      else if (left_out.empty()) left_out = item.error();
    }
  }
  // The cleaned list is set into the open store only, not saved here. The next save writes it,
  // after the store has put the old file aside.
  if (!left_out.empty()) {
    kiln::store_keep_file_aside(store);
    kiln::store_set(store, kHistoryKey, history_items_to_json(items));
    kiln::eprint_line("Unreadable history left out, " + std::string(kHistoryFile) +
                      " is kept aside at the next save: " + left_out);
  }
  return items;
}

}  // namespace

uint64_t epoch_ms(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A clock before the epoch gives 0, because the unsigned cast would otherwise wrap.
  if (since_epoch.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// The strict counterpart of stored_items: the first unreadable item fails the whole list instead
// of being left out.
kiln::Result<std::vector<HistoryItem>> history_items_from_json(const kiln::Json& value) {
  if (!value.is_array()) return kiln::fail(not_a_list(value).error());
  std::vector<HistoryItem> items;
  items.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto item = element_item(value[i], i);
    if (!item) return kiln::fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// Each item is written with all five keys. An item read in the positional form is therefore stored
// as a map from then on.
kiln::Json history_items_to_json(const std::vector<HistoryItem>& items) {
  kiln::Json array = kiln::Json::array();
  for (const HistoryItem& item : items) {
    // Keys in ascending byte order, as the file has always held them.
    kiln::Json object = kiln::Json::object();
    object["duration_ms"] = item.duration_ms;
    object["id"] = item.id;
    object["text"] = item.text;
    object["timestamp"] = item.timestamp;
    object["word_count"] = item.word_count;
    array.push_back(std::move(object));
  }
  return array;
}

kiln::Status insert_history_item(const kiln::AppHandle& app, std::string text, uint64_t duration_ms) {
  // The lock covers the read, the insert and the write-back, so two concurrent calls cannot both
  // start from the same old list.
  std::lock_guard lock(history_mutex());
  auto store = kiln::open_store(app, kHistoryFile);
  if (!store) return kiln::fail(store.error());
  auto items = stored_items(*store);
  auto id = new_uuid_v4();
  if (!id) return kiln::fail(id.error());

  HistoryItem item;
  item.id = std::move(*id);
  item.timestamp = epoch_ms(std::chrono::system_clock::now());
  item.duration_ms = duration_ms;
  item.word_count = count_words(text);
  item.text = std::move(text);
  // Newest first. When the list already holds kHistoryLimit items, it grows to kHistoryLimit + 1
  // here, and the resize below drops the oldest one.
  items.insert(items.begin(), std::move(item));
  if (items.size() > kHistoryLimit) items.resize(kHistoryLimit);

  // This changes the store in memory only. Nothing reaches disk until save_history runs.
  kiln::store_set(*store, kHistoryKey, history_items_to_json(items));
  return kiln::ok();
}

kiln::Status save_history(const kiln::AppHandle& app) {
  // Takes no lock. It writes whatever the open store holds at that moment, including changes made
  // by other callers.
  auto store = kiln::open_store(app, kHistoryFile);
  if (!store) return kiln::fail("Failed to save history: " + store.error());
  // A failed save keeps the list in the open store; the next save writes it.
  if (auto saved = kiln::store_save(*store); !saved) return kiln::fail("Failed to save history: " + saved.error());
  return kiln::ok();
}

kiln::Status add_history_item(const kiln::AppHandle& app, std::string text, uint64_t duration_ms) {
  // When the insert fails, nothing is saved and the insert's own error is returned.
  auto inserted = insert_history_item(app, std::move(text), duration_ms);
  if (!inserted) return inserted;
  return save_history(app);
}

kiln::Result<std::vector<HistoryItem>> load_history(const kiln::AppHandle& app) {
  std::lock_guard lock(history_mutex());
  auto store = kiln::open_store(app, kHistoryFile);
  if (!store) return kiln::fail(store.error());
  return stored_items(*store);
}

kiln::Status update_history_item(const kiln::AppHandle& app, const std::string& id, std::string new_text) {
  {
    std::lock_guard lock(history_mutex());
    auto store = kiln::open_store(app, kHistoryFile);
    if (!store) return kiln::fail(store.error());
    auto items = stored_items(*store);
    auto it = std::find_if(items.begin(), items.end(), [&](const HistoryItem& i) { return i.id == id; });
    // An unknown id leaves the store untouched and skips the save.
    if (it == items.end()) return kiln::fail("Item not found");
    it->text = std::move(new_text);
    kiln::store_set(*store, kHistoryKey, history_items_to_json(items));
  }
  return save_history(app);
}

}  // namespace talvik
