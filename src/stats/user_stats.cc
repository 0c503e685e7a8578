#include "stats/user_stats.h"

#include <array>
#include <limits>

namespace talvik {

namespace {

// Experience points needed for levels 1 to 10.
constexpr std::array<uint64_t, 10> kLevelThresholds = {0, 60, 300, 900, 1800, 3600, 7200, 18000, 36000, 72000};

// Typing speed: two thirds of a word per second.
constexpr double kWordsPerSecond = 0.6666666666666666;

uint64_t saturating_u64(double value) {
  // 2^64 is exactly representable; every double below it fits.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  if (!(value > 0.0)) return 0;
  return static_cast<uint64_t>(value);
}

}  // namespace

UserStats compute_user_stats(const std::vector<HistoryItem>& items) {
  UserStats stats;
  stats.total_recordings = items.size();
  for (const HistoryItem& item : items) {
    stats.total_duration_ms += item.duration_ms;
    stats.total_words += item.word_count;
  }
  const double typing_seconds = static_cast<double>(stats.total_words) / kWordsPerSecond;
  const double speaking_seconds = static_cast<double>(stats.total_duration_ms) / 1000.0;
  stats.time_saved_seconds =
      typing_seconds > speaking_seconds ? saturating_u64(typing_seconds - speaking_seconds) : 0;
  stats.xp = stats.time_saved_seconds;

  size_t level_index = 0;
  for (size_t i = kLevelThresholds.size(); i-- > 0;) {
    if (kLevelThresholds[i] <= stats.xp) {
      level_index = i;
      break;
    }
  }
  stats.level = static_cast<uint32_t>(level_index + 1);
  stats.next_level_xp = level_index + 1 < kLevelThresholds.size() ? kLevelThresholds[level_index + 1]
                                                                   : 2 * kLevelThresholds.back();
  return stats;
}

kiln::Json user_stats_to_json(const UserStats& stats) {
  kiln::Json object = kiln::Json::object();
  object["total_recordings"] = stats.total_recordings;
  object["total_duration_ms"] = stats.total_duration_ms;
  object["total_words"] = stats.total_words;
  object["time_saved_seconds"] = stats.time_saved_seconds;
  object["level"] = stats.level;
  object["xp"] = stats.xp;
  object["next_level_xp"] = stats.next_level_xp;
  return object;
}

}  // namespace talvik
