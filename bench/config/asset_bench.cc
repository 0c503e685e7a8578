// Lookup and decompression of the embedded pages, as the page server does
// them on every request.
#include <benchmark/benchmark.h>

#include "config/app_context.h"

namespace {

void BM_FindAssetEntry(benchmark::State& state) {
  const kiln::AssetTable& table = talvik::embedded_assets();
  std::vector<std::string_view> keys;
  for (const auto& e : table.assets.entries) keys.push_back(e.key);
  keys.push_back("/recording-indicator");  // a miss
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kiln::find_asset_entry(table.assets, keys[i]));
    i = (i + 1) % keys.size();
  }
}
BENCHMARK(BM_FindAssetEntry);

void BM_ReadAsset(benchmark::State& state, std::string_view key) {
  const kiln::AssetTable& table = talvik::embedded_assets();
  size_t bytes = 0;
  for (auto _ : state) {
    auto file = kiln::read_asset(table, key);
    bytes += file ? file->size() : 0;
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_ReadAsset, index_html, "/index.html");

// The largest entry, whatever the front-end build names it.
void BM_ReadLargestAsset(benchmark::State& state) {
  const kiln::AssetTable& table = talvik::embedded_assets();
  std::string_view largest;
  size_t size = 0;
  for (const auto& e : table.assets.entries)
    if (e.data.size() >= size) {
      size = e.data.size();
      largest = e.key;
    }
  size_t bytes = 0;
  for (auto _ : state) {
    auto file = kiln::read_asset(table, largest);
    bytes += file ? file->size() : 0;
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(std::string(largest));
}
BENCHMARK(BM_ReadLargestAsset);

void BM_ServeIndicatorPage(benchmark::State& state) {
  const kiln::AssetTable& table = talvik::embedded_assets();
  for (auto _ : state)
    benchmark::DoNotOptimize(kiln::serve_page_request(table, "kiln://localhost/recording-indicator",
                                                      "kiln://localhost"));
}
BENCHMARK(BM_ServeIndicatorPage);

}  // namespace
