// Lookup and decompression of the embedded pages, as the page server does
// them on every request.
#include <benchmark/benchmark.h>

#include <brotli/decode.h>

#include "anchor.h"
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
std::string_view largest_asset(const kiln::AssetTable& table) {
  std::string_view largest;
  size_t size = 0;
  for (const auto& e : table.assets.entries)
    if (e.data.size() >= size) {
      size = e.data.size();
      largest = e.key;
    }
  return largest;
}

void BM_ReadLargestAsset(benchmark::State& state) {
  const kiln::AssetTable& table = talvik::embedded_assets();
  const std::string_view largest = largest_asset(table);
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

// A request answered by the page server, beside libbrotli decoding the same
// entry in process into a buffer of the right size.
void serve_beside_brotli(benchmark::State& state, std::string_view key, std::string_view url) {
  using talvik::bench::Clock;
  using talvik::bench::seconds_since;
  const kiln::AssetTable& table = talvik::embedded_assets();
  const kiln::AssetEntry* entry = kiln::find_asset_entry(table.assets, key);
  if (entry == nullptr) return state.SkipWithError("no such asset");
  const size_t decoded = kiln::read_asset(table, key)->size();
  std::vector<uint8_t> out(decoded);
  constexpr int kBatch = 20;
  talvik::bench::Timings served, anchor;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(kiln::serve_page_request(table, url, "kiln://localhost"));
    served.add(seconds_since(t0) / kBatch);
    t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      size_t size = out.size();
      BrotliDecoderDecompress(entry->data.size(), entry->data.data(), &size, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    anchor.add(seconds_since(t0) / kBatch);
  }
  talvik::bench::report(state, served, anchor, 1e-6,
                        "us per request; anchor: libbrotli decoding " + std::string(key) + " in process");
}

void BM_ServePage(benchmark::State& state) { serve_beside_brotli(state, "/index.html", "kiln://localhost/"); }
BENCHMARK(BM_ServePage);

void BM_ServeLargestAsset(benchmark::State& state) {
  const std::string_view largest = largest_asset(talvik::embedded_assets());
  serve_beside_brotli(state, largest, "kiln://localhost" + std::string(largest));
}
BENCHMARK(BM_ServeLargestAsset);

}  // namespace
