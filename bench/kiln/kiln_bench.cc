#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "anchor.h"

#include "kiln/plugin.h"
#include "kiln/store.h"
#include "kiln/testing/test_backend.h"

namespace {

namespace fs = std::filesystem;
using kiln::Json;

struct Running {
  fs::path dir;
  std::unique_ptr<kiln::testing::TestApp> app;
  Running() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kiln-bench-" + std::to_string(rd()));
    auto backend = std::make_shared<kiln::testing::TestBackend>();
    backend->set_roaming_data_dir(dir);
    kiln::AppBuilder builder;
    builder.plugin(kiln::store_plugin());
    builder.invoke_handler([](const kiln::AppHandle&, kiln::CommandCall& call) {
      if (call.name != "get_vocab") return false;
      kiln::respond_to_command(call, Json("a, b, c"));
      return true;
    });
    app = std::move(*kiln::testing::TestApp::start(
        std::move(builder), kiln::testing::test_context({"plugin:app|version", "plugin:event|listen"}), backend));
  }
  ~Running() {
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_OwnCommandRoundTrip(benchmark::State& state) {
  Running r;
  for (auto _ : state) benchmark::DoNotOptimize(r.app->invoke("main", "get_vocab"));
}
BENCHMARK(BM_OwnCommandRoundTrip);

void BM_PluginCommandThroughTheGate(benchmark::State& state) {
  Running r;
  for (auto _ : state) benchmark::DoNotOptimize(r.app->invoke("main", "plugin:app|version"));
}
BENCHMARK(BM_PluginCommandThroughTheGate);

void BM_EmitToTwoWindows(benchmark::State& state) {
  Running r;
  (void)r.app->invoke("main", "plugin:event|listen", {{"event", "audio-level"}, {"handler", 1}});
  (void)r.app->invoke("settings", "plugin:event|listen", {{"event", "audio-level"}, {"handler", 2}});
  size_t n = 0;
  for (auto _ : state) {
    (void)kiln::emit_event(r.app->handle(), "audio-level", Json(4200));
    ++n;
  }
  r.app->backend().wait_for_callbacks("settings", n);
}
BENCHMARK(BM_EmitToTwoWindows);

void BM_StoreSetAndSave(benchmark::State& state) {
  Running r;
  auto store = kiln::open_store(r.app->handle(), "settings.json");
  for (int i = 0; i < 5; ++i) kiln::store_set(*store, "key" + std::to_string(i), Json("value"));
  for (auto _ : state) {
    kiln::store_set(*store, "vocab", Json("Kiln, Talg, Wort"));
    benchmark::DoNotOptimize(kiln::store_save(*store));
  }
}
BENCHMARK(BM_StoreSetAndSave);

// Reading an object of many members, beside an array of as many elements:
// the library's own parser makes the object cost the square of its size.
std::string many_members(int64_t n, bool object) {
  std::string text(1, object ? '{' : '[');
  for (int64_t i = 0; i < n; ++i) {
    if (i) text += ',';
    if (object) text += "\"k" + std::to_string(i) + "\":";
    text += std::to_string(i);
  }
  text += object ? '}' : ']';
  return text;
}

void BM_ParseObjectOfManyKeys(benchmark::State& state) {
  const std::string object = many_members(state.range(0), true);
  const std::string array = many_members(state.range(0), false);
  talvik::bench::Timings figure, anchor;
  for (auto _ : state) {
    figure.add(talvik::bench::time_runs(1, [&] { benchmark::DoNotOptimize(kiln::parse_json(object)); }).min());
    anchor.add(talvik::bench::time_runs(1, [&] { benchmark::DoNotOptimize(kiln::parse_json(array)); }).min());
  }
  talvik::bench::report(state, figure, anchor, 1e-3,
                        "ms to read an object of this many keys; anchor: an array of as many numbers");
}
BENCHMARK(BM_ParseObjectOfManyKeys)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

}  // namespace
