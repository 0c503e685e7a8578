// The dictation pipeline's native road, measured whole on the in-process
// backend and printed beside its anchors:
// - the stop press to the typed text (stop_recording with its copy of the
//   samples, write_wav, the history item, typing), for a recording at 48 kHz
//   stereo, against memcpy of the captured bytes; the history file's durable
//   save comes after the typing and is shown apart;
// - how long a stop press holds the loop thread, against one millisecond;
// - the capture callback during a first recording, whose list grows, against
//   memcpy of one buffer, and each call against the 100 us bound.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "anchor.h"
#include "audio/capture.h"
#include "audio/dictation.h"
#include "audio/recording.h"
#include "audio/wav.h"
#include "config/app_context.h"
#include "history/history.h"
#include "kiln/store.h"
#include "kiln/testing/test_backend.h"
#include "lib/app_state.h"
#include "lib/run.h"

namespace talvik::bench {
namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFramesPerBuffer = kRate / 100;  // 10 ms
constexpr size_t kStereoBytesPerSecond = kRate * 2 * sizeof(float);

// 10 ms stereo buffers of a speech-loud tone, `seconds` long.
std::vector<std::vector<float>> stereo_buffers(size_t seconds) {
  std::vector<std::vector<float>> buffers(seconds * 100);
  size_t frame = 0;
  for (auto& b : buffers) {
    b.resize(kFramesPerBuffer * 2);
    for (size_t f = 0; f < kFramesPerBuffer; ++f, ++frame) {
      const float v = 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(frame) / kRate));
      b[2 * f] = v;
      b[2 * f + 1] = 0.9f * v;
    }
  }
  return buffers;
}

kiln::Json full_history() {
  kiln::Json items = kiln::Json::array();
  for (size_t i = 0; i < kHistoryLimit; ++i) {
    std::string text;
    for (int w = 0; w < 60; ++w) text += "Wort" + std::to_string(w) + ' ';
    items.push_back({{"duration_ms", 12000}, {"id", "8c1f0d3e-6a4b-4c2d-9e8f-" + std::to_string(100000000000 + i)},
                     {"text", text}, {"timestamp", 1700000000000 + i}, {"word_count", 60}});
  }
  return items;
}

bool wait_until(const std::function<bool()>& pred) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The program on the in-process backend, signed in, with its own folders.
class Program {
 public:
  Program() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("talvik-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "roaming");
    std::filesystem::create_directories(root_ / "tmp");
    auto backend = std::make_shared<kiln::testing::TestBackend>();
    backend->set_roaming_data_dir(root_ / "roaming");
    backend->set_temp_dir(root_ / "tmp");
    auto context = kiln::testing::test_context({});
    context.config.windows = window_definitions();
    state_ = std::make_shared<AppState>();
    auto started = kiln::testing::TestApp::start(configure_app(state_), std::move(context), backend);
    if (!started) throw std::runtime_error(started.error());
    app_ = std::move(*started);
    state_->auth_token->set("bench-token");
  }
  ~Program() {
    wait_until([&] { return dictations_in_flight(app()) == 0; });
    (void)app_->stop(0);
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A recording as the capture callback leaves it.
  void record(size_t seconds) {
    const CaptureTarget target{state_->samples, state_->audio_level, 2};
    for (const auto& b : stereo_buffers(seconds)) on_audio_data(target, b);
    state_->sample_rate->set(kRate);
  }
  kiln::AppHandle app() const { return app_->handle(); }
  kiln::testing::TestBackend& backend() const { return app_->backend(); }
  AppState& state() const { return *state_; }
  std::filesystem::path temp() const { return root_ / "tmp"; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<kiln::testing::TestApp> app_;
};

// From the stop press to the typed text, without recogniser and cloud.
void BM_NativeRoad(benchmark::State& state) {
  const size_t seconds = static_cast<size_t>(state.range(0));
  Program program;
  AppState& app_state = program.state();
  program.record(seconds);
  auto history = kiln::open_store(program.app(), kHistoryFile);
  if (!history) return state.SkipWithError(history.error().c_str());
  const kiln::Json stored = full_history();
  const std::string path = (program.temp() / "murvel_rec.wav").string();
  const std::string text = "Das ist der erkannte und polierte Text einer Aufnahme.";

  // The anchor's runs alternate with the road's, so both see the same machine.
  Timings road, stop, wav, add, save, anchor;
  const size_t captured = seconds * kStereoBytesPerSecond;
  std::vector<char> from(captured, 1), to(captured, 0);
  for (auto _ : state) {
    state.PauseTiming();
    kiln::store_set(*history, kHistoryKey, stored);
    app_state.is_recording = true;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto recording = stop_recording(app_state);
    const auto t1 = Clock::now();
    if (!recording) return state.SkipWithError(recording.error().c_str());
    auto written = write_wav(path, *recording);
    const auto t2 = Clock::now();
    if (!written) return state.SkipWithError(written.error().c_str());
    // What transcribe does with the final text, then what process_recording does.
    auto added = insert_history_item(program.app(), text, duration_ms_for(recording->size()));
    if (!added) return state.SkipWithError(added.error().c_str());
    const auto t3 = Clock::now();
    (void)type_text(program.app(), text);
    const auto t4 = Clock::now();
    save_history(program.app());
    const auto t5 = Clock::now();
    const auto span = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    road.add(span(t0, t4));
    stop.add(span(t0, t1));
    wav.add(span(t1, t2));
    add.add(span(t2, t3));
    save.add(span(t4, t5));
    state.PauseTiming();
    const auto c0 = Clock::now();
    std::memcpy(to.data(), from.data(), captured);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    anchor.add(seconds_since(c0));
    state.ResumeTiming();
  }
  report(state, road, anchor, 1e-3, "ms to the typing; anchor: memcpy of the captured stereo bytes");
  state.counters["stop_median"] = stop.median() / 1e-3;
  state.counters["wav_median"] = wav.median() / 1e-3;
  state.counters["history_median"] = add.median() / 1e-3;
  state.counters["save_after_typing_median"] = save.median() / 1e-3;
}
BENCHMARK(BM_NativeRoad)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// How long the stop press holds the loop thread, through the shortcut
// handler. The recording is filled through the capture callback with no
// stream open, so the figure leaves out the audio layer's own wait for its
// capture thread (the in-process microphone frees its scripted buffers there).
void BM_StopPressOnLoop(benchmark::State& state) {
  const size_t seconds = static_cast<size_t>(state.range(0));
  Program program;
  AppState& app_state = program.state();
  program.record(seconds);
  const auto idle = [&] {
    auto tray = program.backend().tray("main");
    return tray && tray->title == std::optional<std::string>("") && dictations_in_flight(program.app()) == 0;
  };

  Timings held;
  for (auto _ : state) {
    app_state.is_recording = true;
    double on_loop = 0;
    kiln::run_on_loop(program.app(), [&] {
      const auto t0 = Clock::now();
      toggle_recording(program.app(), false);
      on_loop = seconds_since(t0);
    });
    held.add(on_loop);
    state.PauseTiming();
    if (!wait_until(idle)) return state.SkipWithError("the dictation did not end");
    state.ResumeTiming();
  }
  Timings goal;
  goal.add(1e-3);
  report(state, held, goal, 1e-3, "ms on the loop thread; anchor: the 1 ms goal");
}
// A fixed count: each stop writes a whole recording file, and the timed part
// is so short that the library would ask for thousands of them.
BENCHMARK(BM_StopPressOnLoop)->Arg(60)->Arg(300)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// This thread's CPU time, and how often it gave up the processor (waiting on
// a lock, a page read) or had it taken away (preempted by other work).
struct ThreadClock {
  double cpu = 0;
  long waited = 0, preempted = 0;

  static ThreadClock now() {
    ThreadClock c;
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    c.cpu = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    c.waited = use.ru_nvcsw;
    c.preempted = use.ru_nivcsw;
    return c;
  }
};

// Every 10 ms stereo buffer of a first recording, whose list starts empty.
// A call's own cost is its time on the processor, and its wall time when it
// was not preempted: the bound is about the callback's work and its waits,
// not about other processes taking the core.
void BM_FirstRecordingCallback(benchmark::State& state) {
  const size_t seconds = static_cast<size_t>(state.range(0));
  const auto buffers = stereo_buffers(1);
  Timings calls, cpu, undisturbed;
  size_t waited = 0, preempted = 0;
  for (auto _ : state) {
    auto samples = std::make_shared<Cell<SampleList>>();
    auto level = std::make_shared<std::atomic<uint32_t>>(0);
    const CaptureTarget target{samples, level, 2};
    for (size_t i = 0; i < seconds * 100; ++i) {
      const ThreadClock before = ThreadClock::now();
      const auto t0 = Clock::now();
      on_audio_data(target, buffers[i % buffers.size()]);
      const double wall = seconds_since(t0);
      const ThreadClock after = ThreadClock::now();
      calls.add(wall);
      cpu.add(after.cpu - before.cpu);
      waited += after.waited != before.waited ? 1 : 0;
      if (after.preempted != before.preempted) {
        ++preempted;
      } else {
        undisturbed.add(wall);
      }
    }
    benchmark::DoNotOptimize(samples->get().size());
  }
  // memcpy of one buffer's bytes, timed over many copies.
  Timings anchor;
  {
    const size_t bytes = kFramesPerBuffer * 2 * sizeof(float);
    std::vector<char> from(bytes, 1), to(bytes);
    for (int run = 0; run < 21; ++run) {
      const auto t0 = Clock::now();
      for (int i = 0; i < 1000; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
      }
      anchor.add(seconds_since(t0) / 1000);
    }
  }
  size_t over = 0;
  for (double c : undisturbed.seconds) over += c > 100e-6 ? 1 : 0;
  state.counters["mean"] = calls.mean() / 1e-6;
  state.counters["median"] = calls.median() / 1e-6;
  state.counters["anchor_median"] = anchor.median() / 1e-6;
  state.counters["ratio_mean"] = calls.mean() / anchor.median();
  state.counters["max_cpu"] = cpu.max() / 1e-6;
  state.counters["max_undisturbed"] = undisturbed.max() / 1e-6;
  state.counters["max_vs_100us"] = std::max(cpu.max(), undisturbed.max()) / 100e-6;
  state.counters["over_100us"] = static_cast<double>(over);
  state.counters["waited"] = static_cast<double>(waited);
  state.counters["preempted"] = static_cast<double>(preempted);
  state.counters["max_wall"] = calls.max() / 1e-6;
  state.SetLabel("us per call; anchor: memcpy of one buffer; bound: 100 us");
}
BENCHMARK(BM_FirstRecordingCallback)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvik::bench

BENCHMARK_MAIN();
