// The recogniser on about ten seconds of German speech, with the program's
// own arguments, on weight-less models (whisper-cli allocates every tensor
// at its real shape and type and computes with it; the arithmetic does not
// depend on the weights' values):
// - the model users run, of ggml-large-v3-turbo-q5_0's shapes: the bundled
//   whisper-cli on its CPU libraries (the picked one; forced off the GPU)
//   against the same source built with GGML_NATIVE=ON, the limit for this
//   processor; the goal is a ratio within 1.15. Encode step and whole run.
// - the same on the base model's shapes, with the x86-64 baseline (the build
//   before the CPU libraries) as the before figure.
// - where whisper-cli finds a Vulkan GPU by itself: the bundled one on it,
//   beside its own CPU path. A device that ggml hides unless told
//   (GGML_VK_VISIBLE_DEVICES), such as one emulated on the CPU, is used when
//   that variable is set for this run; its figure then says nothing of a GPU.
// Each iteration runs each program once, one after the other. For figures
// run it alone, e.g. recogniser_bench --benchmark_min_time=120.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "anchor.h"
#include "audio/transcribe.h"
#include "kiln/shell.h"

namespace talvik::bench {
namespace {

constexpr double kGoal = 1.15;

enum class Device { Any, CpuOnly };

struct RunTimes {
  double encode = 0;  // seconds
  double total = 0;
  bool gpu = false;   // whisper-cli ran the model on a GPU backend
};

double reported_ms(const std::string& log, const char* name) {
  const std::regex pattern(std::string(name) + R"( time =\s*([0-9.]+) ms)");
  std::smatch m;
  return std::regex_search(log, m, pattern) ? std::stod(m[1].str()) : -1;
}

kiln::Result<RunTimes> run_once(const char* program, const char* model, const std::filesystem::path& wav,
                                Device device) {
  kiln::SidecarCommand command;
  command.program = program;
  for (auto& a : whisper_arguments(model, wav.string())) command.arg(std::move(a));
  command.set_env("GGML_NO_BACKTRACE", "1");
  if (device == Device::CpuOnly) command.set_env(std::string(kCpuOnlyVariable), "1");
  auto run = kiln::command_output(command, std::chrono::minutes(20));
  if (!run) return kiln::fail(run.error());
  if (run->exit_code != std::optional<int>(0)) return kiln::fail(std::string(program) + " failed:\n" + run->stderr_bytes);
  const double encode = reported_ms(run->stderr_bytes, "encode");
  const double total = reported_ms(run->stderr_bytes, "total");
  if (encode < 0 || total < 0) return kiln::fail(std::string(program) + " printed no timings");
  return RunTimes{encode / 1000, total / 1000, run->stderr_bytes.find(kNoGpuLine) == std::string::npos};
}

struct Program {
  const char* path;
  Device device;
  Timings* encode;
  Timings* total;
};

// Runs each program once per iteration, in a folder of its own.
bool time_programs(benchmark::State& state, const char* model, const std::vector<Program>& programs) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("talvik-recogniser-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "speech.wav";
  std::filesystem::copy_file(TALVIK_BENCH_SPEECH, wav, std::filesystem::copy_options::overwrite_existing);
  for (auto _ : state) {
    for (const auto& p : programs) {
      auto times = run_once(p.path, model, wav, p.device);
      if (!times) {
        std::filesystem::remove_all(dir);
        state.SkipWithError(times.error().c_str());
        return false;
      }
      p.encode->add(times->encode);
      if (p.total) p.total->add(times->total);
    }
  }
  std::filesystem::remove_all(dir);
  return true;
}

void add_ratio(benchmark::State& state, const std::string& name, const Timings& figure, const Timings& anchor) {
  state.counters[name + "_median"] = figure.median() * 1e3;
  state.counters[name + "_anchor_median"] = anchor.median() * 1e3;
  state.counters[name + "_ratio_median"] = anchor.median() > 0 ? figure.median() / anchor.median() : 0.0;
}

void BM_LargeV3TurboOnTheCpu(benchmark::State& state) {
  Timings bundled, native, bundled_total, native_total;
  if (!time_programs(state, TALVIK_BENCH_LARGE_MODEL,
                     {{TALVIK_BUNDLED_WHISPER, Device::CpuOnly, &bundled, &bundled_total},
                      {TALVIK_NATIVE_WHISPER, Device::Any, &native, &native_total}})) {
    return;
  }
  report(state, bundled, native, 1e-3,
         "ms encode step, large-v3-turbo-q5_0 shapes, bundled whisper-cli on the CPU; anchor: GGML_NATIVE=ON; "
         "goal: ratio within 1.15");
  add_ratio(state, "whole_run", bundled_total, native_total);
  state.counters["goal_ratio"] = kGoal;
}
BENCHMARK(BM_LargeV3TurboOnTheCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaseShapesOnTheCpu(benchmark::State& state) {
  Timings bundled, native, baseline;
  if (!time_programs(state, TALVIK_BENCH_BASE_MODEL,
                     {{TALVIK_BUNDLED_WHISPER, Device::CpuOnly, &bundled, nullptr},
                      {TALVIK_NATIVE_WHISPER, Device::Any, &native, nullptr},
                      {TALVIK_BASELINE_WHISPER, Device::Any, &baseline, nullptr}})) {
    return;
  }
  report(state, bundled, native, 1e-3,
         "ms encode step, base shapes, bundled whisper-cli on the CPU; anchor: GGML_NATIVE=ON; before: x86-64 baseline");
  state.counters["goal_ratio"] = kGoal;
  state.counters["before_median"] = baseline.median() / 1e-3;
  state.counters["before_ratio_median"] = native.median() > 0 ? baseline.median() / native.median() : 0.0;
}
BENCHMARK(BM_BaseShapesOnTheCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeV3TurboOnTheGpu(benchmark::State& state) {
  Timings gpu, cpu, gpu_total, cpu_total;
  if (!time_programs(state, TALVIK_BENCH_LARGE_MODEL,
                     {{TALVIK_BUNDLED_WHISPER, Device::Any, &gpu, &gpu_total},
                      {TALVIK_BUNDLED_WHISPER, Device::CpuOnly, &cpu, &cpu_total}})) {
    return;
  }
  report(state, gpu, cpu, 1e-3,
         "ms encode step, large-v3-turbo-q5_0 shapes, bundled whisper-cli on its Vulkan device; anchor: the same on the "
         "CPU");
  add_ratio(state, "whole_run", gpu_total, cpu_total);
}

// Whether the bundled whisper-cli runs on a GPU here, tried on the small model.
bool bundled_finds_a_gpu() {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("talvik-recogniser-probe-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(TALVIK_BENCH_SPEECH, dir / "speech.wav");
  auto times = run_once(TALVIK_BUNDLED_WHISPER, TALVIK_BENCH_BASE_MODEL, dir / "speech.wav", Device::Any);
  std::filesystem::remove_all(dir);
  return times && times->gpu;
}

}  // namespace
}  // namespace talvik::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (talvik::bench::bundled_finds_a_gpu()) {
    benchmark::RegisterBenchmark("BM_LargeV3TurboOnTheGpu", talvik::bench::BM_LargeV3TurboOnTheGpu)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  } else {
    std::fprintf(stderr, "The bundled whisper-cli finds no Vulkan GPU here: no GPU figure.\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
