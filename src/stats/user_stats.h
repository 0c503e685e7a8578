// Usage statistics computed from the history.
#pragma once

#include <cstdint>
#include <vector>

#include "history/history.h"
#include "kiln/json.h"

namespace talvik {

struct UserStats {
  uint64_t total_recordings = 0;
  uint64_t total_duration_ms = 0;
  uint64_t total_words = 0;
  uint64_t time_saved_seconds = 0;
  uint32_t level = 1;
  uint64_t xp = 0;
  uint64_t next_level_xp = 0;
  bool operator==(const UserStats&) const = default;
};

UserStats compute_user_stats(const std::vector<HistoryItem>& items);
// Members in field order.
kiln::Json user_stats_to_json(const UserStats& stats);

}  // namespace talvik
