#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "history/history.h"
#include "kiln/app.h"
#include "history/word_count.h"
#include "lib/shortcuts.h"
#include "stats/user_stats.h"

namespace talvik {
namespace {

// Every press parses both stored texts.
void BM_ParseShortcut(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_shortcut("Ctrl+Shift+F12", true));
    benchmark::DoNotOptimize(parse_shortcut("Option+W", false));
  }
}
BENCHMARK(BM_ParseShortcut);

std::vector<HistoryItem> full_history() {
  std::vector<HistoryItem> items;
  for (size_t i = 0; i < kHistoryLimit; ++i) {
    std::string text;
    for (int w = 0; w < 60; ++w) text += "Wort" + std::to_string(w) + ' ';
    items.push_back({"8c1f0d3e-6a4b-4c2d-9e8f-" + std::to_string(100000000000 + i), text, 1700000000000 + i,
                     12000, 60});
  }
  return items;
}

// Each addition and edit decodes and encodes the whole list.
void BM_HistoryRoundTrip(benchmark::State& state) {
  const kiln::Json stored = history_items_to_json(full_history());
  for (auto _ : state) {
    auto items = history_items_from_json(stored);
    benchmark::DoNotOptimize(history_items_to_json(*items));
  }
}
BENCHMARK(BM_HistoryRoundTrip);

void BM_UserStats(benchmark::State& state) {
  const auto items = full_history();
  for (auto _ : state) benchmark::DoNotOptimize(compute_user_stats(items));
}
BENCHMARK(BM_UserStats);

void BM_WordCount(benchmark::State& state) {
  const std::string text = full_history()[0].text;
  for (auto _ : state) benchmark::DoNotOptimize(count_words(text));
}
BENCHMARK(BM_WordCount);

}  // namespace
}  // namespace talvik
