// The recogniser's encode step on about ten seconds of German speech and a
// weight-less model of the base model's shapes (the arithmetic does not
// depend on the weights' values), with the program's own arguments:
// - the whisper-cli beside the program (its CPU library picked at its start)
//   against the same source built with GGML_NATIVE=ON, the limit for this
//   processor; the goal is a ratio within 1.15;
// - the same source built for the x86-64 baseline, the build before the CPU
//   libraries, as the before figure.
// Each iteration runs the three once, one after the other. For figures run
// it alone, e.g. recogniser_bench --benchmark_min_time=60.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <regex>
#include <string>

#include "anchor.h"
#include "audio/transcribe.h"
#include "kiln/shell.h"

namespace talvik::bench {
namespace {

constexpr double kGoal = 1.15;

// The encode step in seconds, as whisper-cli reports it in its timings.
kiln::Result<double> encode_seconds(const char* program, const std::filesystem::path& wav) {
  kiln::SidecarCommand command;
  command.program = program;
  for (auto& a : whisper_arguments(TALVIK_BENCH_MODEL, wav.string())) command.arg(std::move(a));
  command.set_env("GGML_NO_BACKTRACE", "1");
  auto run = kiln::command_output(command, std::chrono::minutes(10));
  if (!run) return kiln::fail(run.error());
  if (run->exit_code != std::optional<int>(0)) return kiln::fail(std::string(program) + " failed:\n" + run->stderr_bytes);
  static const std::regex encode(R"(encode time =\s*([0-9.]+) ms)");
  std::smatch m;
  if (!std::regex_search(run->stderr_bytes, m, encode)) return kiln::fail(std::string(program) + " printed no encode time");
  return std::stod(m[1].str()) / 1000.0;
}

void BM_EncodeStep(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("talvik-recogniser-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "speech.wav";
  std::filesystem::copy_file(TALVIK_BENCH_SPEECH, wav, std::filesystem::copy_options::overwrite_existing);

  Timings bundled, native, baseline;
  for (auto _ : state) {
    for (auto [program, into] : {std::pair{TALVIK_BUNDLED_WHISPER, &bundled}, std::pair{TALVIK_NATIVE_WHISPER, &native},
                                 std::pair{TALVIK_BASELINE_WHISPER, &baseline}}) {
      auto s = encode_seconds(program, wav);
      if (!s) {
        std::filesystem::remove_all(dir);
        return state.SkipWithError(s.error().c_str());
      }
      into->add(*s);
    }
  }
  std::filesystem::remove_all(dir);
  report(state, bundled, native, 1e-3,
         "ms encode step of the bundled whisper-cli; anchor: GGML_NATIVE=ON; goal: ratio within 1.15");
  state.counters["goal_ratio"] = kGoal;
  state.counters["before_min"] = baseline.min() / 1e-3;
  state.counters["before_median"] = baseline.median() / 1e-3;
  state.counters["before_ratio_median"] = native.median() > 0 ? baseline.median() / native.median() : 0.0;
}
BENCHMARK(BM_EncodeStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvik::bench

BENCHMARK_MAIN();
