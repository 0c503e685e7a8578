// The local dictation history in history.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kiln/app.h"
#include "kiln/json.h"

namespace talvik {

inline constexpr std::string_view kHistoryFile = "history.json";
inline constexpr std::string_view kHistoryKey = "history";
inline constexpr size_t kHistoryLimit = 50;

struct HistoryItem {
  std::string id;
  std::string text;
  uint64_t timestamp = 0;
  uint64_t duration_ms = 0;
  uint64_t word_count = 0;
  bool operator==(const HistoryItem&) const = default;
};

kiln::Result<std::vector<HistoryItem>> history_items_from_json(const kiln::Json& value);
kiln::Json history_items_to_json(const std::vector<HistoryItem>& items);

// Whole milliseconds since the epoch, rounded down; a clock set before 1970
// gives 0 rather than ending the program.
uint64_t epoch_ms(std::chrono::system_clock::time_point now);

// The operations below read the stored list leaving out what cannot be read
// (with a line on standard error); history.json is then kept aside whole as
// "history.json.unreadable-<n>" at the next save, and the list goes on.

// Puts a new item at the front of the open history; history.json is written
// by the next save.
kiln::Status insert_history_item(const kiln::AppHandle& app, std::string text, uint64_t duration_ms);
// Writes history.json now; after a failure ("Failed to save history: ...")
// the list stays in the open history and waits for the next save.
kiln::Status save_history(const kiln::AppHandle& app);
// insert_history_item, then save_history: the item is kept even when the
// save fails.
kiln::Status add_history_item(const kiln::AppHandle& app, std::string text, uint64_t duration_ms);
kiln::Result<std::vector<HistoryItem>> load_history(const kiln::AppHandle& app);
// Replaces the text of the newest item with this id ("Item not found"
// otherwise), then save_history.
kiln::Status update_history_item(const kiln::AppHandle& app, const std::string& id, std::string new_text);

}  // namespace talvik
