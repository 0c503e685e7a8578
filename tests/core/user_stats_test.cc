/*
 * Pins compute_user_stats. It sums recordings, words and duration over the history, derives
 * seconds saved from the words against the recorded time, uses that as XP, and maps XP to a level
 * and the next level's threshold. The case table fixes the rounding and the level thresholds at
 * their edges. The remaining tests cover saturation on huge counts, the JSON key order, and
 * report_duration_seconds truncating to whole seconds held at the int32 maximum.
 */
#include <gtest/gtest.h>

#include <limits>

#include "stats/sync_stats.h"
#include "stats/user_stats.h"

namespace talvik {
namespace {

std::vector<HistoryItem> items_with(uint64_t words, uint64_t duration_ms) {
  HistoryItem item;
  item.id = "x";
  item.word_count = words;
  item.duration_ms = duration_ms;
  return {item};
}

TEST(UserStats, EmptyHistoryIsLevelOne) {
  const UserStats stats = compute_user_stats({});
  // An empty history has every total at 0 but still sits at level 1, with 60 XP needed for the
  // next level.
  EXPECT_EQ(stats, (UserStats{0, 0, 0, 0, 1, 0, 60}));
}

TEST(UserStats, ComputesSavedTimeAndLevel) {
  struct Case {
    uint64_t words;
    uint64_t duration_ms;
    uint64_t saved;
    uint32_t level;
    uint64_t next;
  };
  // The rows fit saved = words × 1.5 s minus the recorded seconds, floored at 0. For example, 100
  // words give 150 s, and minus 30 s that is 120. 1 word gives 1 and 2 words give 3, so halves
  // round down. Level 2 starts at 60 XP and level 10 is the top. Past its start at 72000,
  // next_level_xp stays 144000, even at 200000 XP.
  const Case cases[] = {
      {100, 30000, 120, 2, 300},
      {1, 0, 1, 1, 60},
      {2, 0, 3, 1, 60},
      {40, 60000, 0, 1, 60},   // t == s is not greater
      {40, 61000, 0, 1, 60},   // t < s
      {40, 0, 60, 2, 300},     // a threshold counts as reached
      {38, 0, 57, 1, 60},
      {48000, 0, 72000, 10, 144000},
      {96000, 0, 144000, 10, 144000},
      {200000, 100000000, 200000, 10, 144000},
      {600, 0, 900, 4, 1800},
      {24000, 0, 36000, 9, 72000},
  };
  for (const Case& c : cases) {
    const UserStats stats = compute_user_stats(items_with(c.words, c.duration_ms));
    EXPECT_EQ(stats.time_saved_seconds, c.saved) << c.words << " words in " << c.duration_ms;
    EXPECT_EQ(stats.xp, c.saved);
    EXPECT_EQ(stats.level, c.level) << c.words;
    EXPECT_EQ(stats.next_level_xp, c.next) << c.words;
  }
}

TEST(UserStats, SumsEveryItem) {
  std::vector<HistoryItem> items(3);
  items[0].word_count = 10, items[0].duration_ms = 1000;
  items[1].word_count = 20, items[1].duration_ms = 2000;
  items[2].word_count = 30, items[2].duration_ms = 3000;
  const UserStats stats = compute_user_stats(items);
  EXPECT_EQ(stats.total_recordings, 3u);
  EXPECT_EQ(stats.total_words, 60u);
  EXPECT_EQ(stats.total_duration_ms, 6000u);
  // Words and durations are summed before the formula: 60 words give 90 s, minus 6 s recorded.
  EXPECT_EQ(stats.time_saved_seconds, 84u);  // 90 - 6
}

TEST(UserStats, SaturatesHugeWordCounts) {
  // words × 1.5 would overflow 64 bits. The saved time is held at the maximum instead of wrapping,
  // and the level stays at the top.
  const UserStats stats = compute_user_stats(items_with(std::numeric_limits<uint64_t>::max(), 0));
  EXPECT_EQ(stats.time_saved_seconds, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(stats.level, 10u);
  EXPECT_EQ(stats.next_level_xp, 144000u);
}

TEST(UserStats, JsonKeepsFieldOrder) {
  const kiln::Json json = user_stats_to_json(compute_user_stats(items_with(100, 30000)));
  // The whole dump is compared, so the keys must come out in the order user_stats_to_json adds
  // them, not sorted.
  EXPECT_EQ(json.dump(),
            R"({"total_recordings":1,"total_duration_ms":30000,"total_words":100,)"
            R"("time_saved_seconds":120,"level":2,"xp":120,"next_level_xp":300})");
}

TEST(ReportDuration, RoundsDownAndHoldsAtInt32Max) {
  // Milliseconds are truncated to whole seconds: 999 becomes 0 and 61500 becomes 61. 2147483647999
  // ms is still just under the int32 limit; from 2147483648000 ms up the result is held at
  // 2147483647.
  EXPECT_EQ(report_duration_seconds(999), 0);
  EXPECT_EQ(report_duration_seconds(61500), 61);
  EXPECT_EQ(report_duration_seconds(3600000), 3600);
  EXPECT_EQ(report_duration_seconds(2147483647999ull), 2147483647);
  EXPECT_EQ(report_duration_seconds(2147483648000ull), 2147483647);
  EXPECT_EQ(report_duration_seconds(std::numeric_limits<uint64_t>::max()), 2147483647);
}

}  // namespace
}  // namespace talvik
