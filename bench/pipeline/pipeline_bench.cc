// The pipeline's per-buffer and per-stop work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "audio/capture.h"
#include "audio/recording.h"
#include "audio/wav.h"

namespace {

std::vector<float> tone(size_t n, float amplitude = 0.1f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(static_cast<float>(i) * 0.0576f);
  return v;
}

// One 10 ms stereo buffer at 48 kHz on the capture thread.
void BM_OnAudioData(benchmark::State& state) {
  auto samples = std::make_shared<talvik::Cell<std::vector<float>>>();
  auto level = std::make_shared<std::atomic<uint32_t>>(0);
  const talvik::CaptureTarget target{samples, level, 2};
  const auto buffer = tone(960);
  samples->with([](std::vector<float>& s) { s.reserve(1 << 24); });
  size_t delivered = 0;
  for (auto _ : state) {
    talvik::on_audio_data(target, buffer);
    if (++delivered == 30000) {  // keep the list from growing without bound
      samples->with([](std::vector<float>& s) { s.clear(); });
      delivered = 0;
    }
  }
  state.SetItemsProcessed(state.iterations() * 960);
}
BENCHMARK(BM_OnAudioData);

// The stop of a one-minute 48 kHz recording: resampling and the silence test.
void BM_StopWork(benchmark::State& state) {
  const auto recording = tone(48000 * 60);
  for (auto _ : state) {
    auto out = talvik::resample_to_16k(recording, 48000);
    benchmark::DoNotOptimize(talvik::is_silent(out));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(recording.size()));
}
BENCHMARK(BM_StopWork)->Unit(benchmark::kMillisecond);

// Writing a one-minute recording file.
void BM_WriteWav(benchmark::State& state) {
  const auto recording = tone(16000 * 60);
  const auto path = (std::filesystem::temp_directory_path() / "talvik-bench-rec.wav").string();
  for (auto _ : state) benchmark::DoNotOptimize(talvik::write_wav(path, recording));
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(recording.size() * 2 + 44));
}
BENCHMARK(BM_WriteWav)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
