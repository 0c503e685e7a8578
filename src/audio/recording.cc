#include "audio/recording.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "audio/capture.h"
#include "audio/dictation.h"
#include "kiln/keyboard.h"
#include "kiln/runtime.h"
#include "kiln/store.h"
#include "lib/settings.h"
#include "lib/tray_status.h"
#include "lib/unicode.h"

namespace talvik {
namespace {

constexpr std::string_view kIndicatorLabel = "recording-indicator";

bool signed_in(const AppState& state) {
  const auto token = state.auth_token->get();
  return token && !unicode::is_blank(*token);
}

// Brings up the main window, which shows the text where recording failures go.
void tell_in_main_window(const kiln::AppHandle& app, std::string_view text) {
  if (auto main = kiln::get_window(app, "main")) {
    (void)kiln::show_window(*main);
    (void)kiln::focus_window(*main);
  }
  (void)kiln::emit_event(app, "transcription-error", kiln::Json(std::string(text)));
}

void ask_to_sign_in(const kiln::AppHandle& app) {
  set_tray_status(app, kTrayLogin);
  tell_in_main_window(app, kSignInRequest);
}

std::optional<std::string> chosen_device_name(const kiln::AppHandle& app) {
  auto store = kiln::open_store(app, kSettingsFile);
  if (!store) return std::nullopt;
  auto name = setting_text(*store, kInputDeviceKey, kDefaultInputDevice);
  if (name == kDefaultInputDevice) return std::nullopt;
  return name;
}

void settle_pending_stop(const kiln::AppHandle& app);
void stop_branch(const kiln::AppHandle& app, const std::shared_ptr<AppState>& state);

std::atomic<std::chrono::milliseconds::rep> max_recording_ms{std::chrono::milliseconds(kMaxRecording).count()};

// On the loop thread, for the recording `number` that reached the bound.
void end_at_limit(const kiln::AppHandle& app, uint64_t number) {
  auto state = kiln::get_app_state<AppState>(app);
  if (!state || !state->is_recording.load() || state->recordings_started.load() != number) return;
  const std::string text = recording_limit_text(max_recording());
  kiln::eprint_line("Recording stopped: " + text);
  // The main window says so, as nothing else would tell why the recording
  // ended; the text still goes to the window the recording started in.
  if (auto main = kiln::get_window(app, "main")) (void)kiln::show_window(*main);
  (void)kiln::emit_event(app, "recording-limit-reached", kiln::Json(text));
  stop_branch(app, state);
}

}  // namespace

std::string start_failure_text(std::string_view error) {
  if (error.find(kiln::kMicrophoneAccessOff) != std::string_view::npos) return std::string(kMicrophoneAccessOffHint);
  if (error == kNoInputDevice) return std::string(kNoMicrophoneHint);
  return std::string(kStartFailedPrefix) + std::string(error);
}

namespace {

void start_branch(const kiln::AppHandle& app, const std::shared_ptr<AppState>& state, bool translate) {
  settle_pending_stop(app);
  // Before anything of ours can come to the front.
  const uint64_t target = kiln::foreground_window(app).value_or(0);
  if (auto started = start_recording(app, *state, chosen_device_name(app), translate); !started) {
    kiln::eprint_line("Failed to start recording: " + started.error());
    // Standard error reaches nobody on Windows: the main window says why
    // the shortcut did nothing.
    tell_in_main_window(app, start_failure_text(started.error()));
    return;
  }
  state->typing_target.set(target);
  if (auto indicator = kiln::get_window(app, kIndicatorLabel)) {
    if (auto store = kiln::open_store(app, kSettingsFile)) {
      position_indicator(*indicator, setting_text(*store, kIndicatorPositionKey, kDefaultIndicatorPosition));
    }
    (void)kiln::emit_event(app, "recording-mode", kiln::Json(translate ? "translation" : "standard"));
    (void)kiln::emit_event(app, "indicator-status", kiln::Json("recording"));
    (void)kiln::show_window(*indicator);
  }
  kiln::spawn_task(app, [app, state] { emit_audio_levels(app, state); });
  set_tray_status(app, kTrayRecording);
  (void)kiln::emit_event(app, "recording-started", kiln::Json(nullptr));
}

// What a stop takes from the state on the loop thread; the conversion and the
// silence test then run on a worker.
struct StoppedRecording {
  SampleList samples;  // shares the cell's blocks
  uint32_t rate = 0;
};

kiln::Result<StoppedRecording> detach_recording(AppState& state) {
  if (!state.is_recording.load()) return kiln::fail("Not recording");
  // Dropping the stream joins the capture thread, so the copy below holds
  // every buffer that was delivered.
  state.input_stream->with([](std::unique_ptr<kiln::InputStream>& stream) { stream.reset(); });
  state.is_recording.exchange(false);
  StoppedRecording stopped;
  stopped.samples = state.samples->get();
  stopped.rate = state.sample_rate->get();
  return stopped;
}

kiln::Result<std::vector<float>> finish_recording(const StoppedRecording& stopped) {
  auto converted = convert_recording(stopped.samples, stopped.rate);
  if (converted.samples.empty() || converted.rms < kSilenceThreshold) return kiln::fail("Silence detected");
  return std::move(converted.samples);
}

// A stop whose conversion runs on a worker. Its outcome is shown on the loop
// thread, and before the next start, so the events keep their order.
struct PendingStop {
  StoppedRecording stopped;
  bool translate = false;
  uint64_t target_window = 0;
  std::atomic<bool> claimed{false};  // whoever claims it converts it
  std::mutex mutex;
  std::condition_variable done;
  std::optional<kiln::Result<std::vector<float>>> result;
  bool reported = false;  // loop thread only
};

struct PendingStops {
  std::mutex mutex;
  std::map<const void*, std::shared_ptr<PendingStop>> by_app;
  // The indicator status of the last dictation handed on, per application.
  std::map<const void*, std::string> processing_status;
};
// Never destroyed: a worker may still use it while the process exits.
PendingStops& pending_stops() {
  static auto* stops = new PendingStops;
  return *stops;
}

void convert_pending(PendingStop& stop) {
  auto result = finish_recording(stop.stopped);
  stop.stopped = {};  // gives the blocks back to the samples cell
  {
    std::lock_guard lock(stop.mutex);
    stop.result = std::move(result);
  }
  stop.done.notify_all();
}

// The stop branch's steps after stop_recording; runs on the loop thread.
void report_stop(const kiln::AppHandle& app, const std::shared_ptr<PendingStop>& stop) {
  if (stop->reported) return;
  stop->reported = true;
  auto& stops = pending_stops();
  {
    std::lock_guard lock(stops.mutex);
    auto it = stops.by_app.find(&app.core());
    if (it != stops.by_app.end() && it->second == stop) stops.by_app.erase(it);
  }
  kiln::Result<std::vector<float>> recording = kiln::fail("");
  {
    std::unique_lock lock(stop->mutex);
    stop->done.wait(lock, [&] { return stop->result.has_value(); });
    recording = std::move(*stop->result);
  }
  if (!recording) {
    kiln::eprint_line("Failed to stop recording: " + recording.error());
    if (dictations_in_flight(app) == 0) {
      if (auto indicator = kiln::get_window(app, kIndicatorLabel)) (void)kiln::hide_window(*indicator);
      reset_tray(app);
    } else {
      // An earlier dictation still being processed owns the indicator and
      // the tray, and its end steps reset them: give them back its look.
      std::string status;
      {
        std::lock_guard lock(stops.mutex);
        status = stops.processing_status[&app.core()];
      }
      if (!status.empty()) (void)kiln::emit_event(app, "indicator-status", kiln::Json(status));
      set_tray_status(app, kTrayWorking);
    }
    emit_recording_finished(app, 0);
    return;
  }
  // The dictation counts as in flight before anyone hears that the recording
  // finished: a quit or an ending test that waits for none in flight must
  // not slip in between.
  const int slot = acquire_dictation_slot(app);
  const bool translate = stop->translate;
  const std::string status = translate ? "translating" : "optimizing";
  {
    std::lock_guard lock(stops.mutex);
    stops.processing_status[&app.core()] = status;
  }
  (void)kiln::emit_event(app, "indicator-status", kiln::Json(status));
  set_tray_status(app, kTrayWorking);
  emit_recording_finished(app, recording->size());
  // The mode and the file slot belong to this dictation: a recording started
  // while it is processed must not change either.
  queue_dictation(app, Dictation{std::move(*recording), translate ? DictationMode::Translation : DictationMode::Standard,
                                 slot, stop->target_window});
}

// Shows the outcome of a stop still being converted, converting it here when
// no worker has taken it yet. Called on the loop thread before a start.
void settle_pending_stop(const kiln::AppHandle& app) {
  std::shared_ptr<PendingStop> stop;
  {
    auto& stops = pending_stops();
    std::lock_guard lock(stops.mutex);
    auto it = stops.by_app.find(&app.core());
    if (it == stops.by_app.end()) return;
    stop = it->second;
  }
  if (!stop->claimed.exchange(true)) convert_pending(*stop);
  report_stop(app, stop);
}

void stop_branch(const kiln::AppHandle& app, const std::shared_ptr<AppState>& state) {
  auto stop = std::make_shared<PendingStop>();
  stop->translate = state->translation_mode.get();
  stop->target_window = state->typing_target.get();
  auto stopped = detach_recording(*state);
  if (!stopped) {
    stop->claimed = true;
    stop->result = kiln::fail(stopped.error());
    report_stop(app, stop);
    return;
  }
  stop->stopped = std::move(*stopped);
  {
    auto& stops = pending_stops();
    std::lock_guard lock(stops.mutex);
    stops.by_app[&app.core()] = stop;
  }
  kiln::spawn_task(app, [app, stop] {
    if (stop->claimed.exchange(true)) return;
    convert_pending(*stop);
    kiln::post_to_loop(app, [app, stop] { report_stop(app, stop); });
  });
}

}  // namespace

std::chrono::milliseconds max_recording() { return std::chrono::milliseconds(max_recording_ms.load()); }
void set_max_recording(std::chrono::milliseconds limit) { max_recording_ms.store(limit.count()); }

std::string recording_limit_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  const std::string span = seconds % 60 == 0 ? std::to_string(seconds / 60) + (seconds == 60 ? " Minute" : " Minuten")
                                             : std::to_string(seconds) + (seconds == 1 ? " Sekunde" : " Sekunden");
  return "Die Aufnahme hat ihre Höchstlänge von " + span + " erreicht und wurde beendet.";
}

void toggle_recording(const kiln::AppHandle& app, bool translate) {
  auto state = kiln::get_app_state<AppState>(app);
  if (!state) return;
  if (!signed_in(*state)) {
    ask_to_sign_in(app);
    return;
  }
  if (state->is_recording.load()) {
    stop_branch(app, state);
  } else {
    start_branch(app, state, translate);
  }
}

kiln::Status start_recording(const kiln::AppHandle& app, AppState& state,
                             const std::optional<std::string>& device_name, bool translate) {
  if (state.is_recording.load()) return kiln::ok();

  std::optional<kiln::AudioDevice> device;
  if (device_name && *device_name != kDefaultInputDevice) {
    auto devices = kiln::input_devices(app);
    if (!devices) return kiln::fail(devices.error());
    for (auto& candidate : *devices) {
      auto name = kiln::device_name(candidate);
      if (name && *name == *device_name) {
        device = std::move(candidate);
        break;
      }
    }
  }
  if (!device) device = kiln::default_input_device(app);
  if (!device) return kiln::fail(std::string(kNoInputDevice));

  auto ranges = kiln::supported_input_configs(*device);
  if (!ranges) return kiln::fail(ranges.error());
  kiln::CaptureConfig config;
  if (auto from_range = config_from_ranges(*ranges)) {
    config = *from_range;
  } else if (auto fallback = kiln::default_capture_config(*device)) {
    config = *fallback;
  } else {
    return kiln::fail("No supported config found");
  }

  state.sample_rate->set(config.sample_rate);
  state.translation_mode.set(translate);
  if (config.format != kiln::SampleFormat::F32) {
    return kiln::fail("Unsupported sample format (only F32 supported for MVP)");
  }

  CaptureTarget target{state.samples, state.audio_level, config.channels};
  const uint64_t number = state.recordings_started.load() + 1;
  const uint64_t rate = config.sample_rate != 0 ? config.sample_rate : kTargetSampleRate;
  target.limit = std::make_shared<CaptureLimit>();
  target.limit->max_samples = static_cast<size_t>(rate * static_cast<uint64_t>(max_recording().count()) / 1000);
  target.limit->reached = [app, number] { kiln::post_to_loop(app, [app, number] { end_at_limit(app, number); }); };
  auto stream = kiln::open_input_stream(
      *device, config.channels, config.sample_rate,
      [target](std::span<const float> buffer) { on_audio_data(target, buffer); },
      [](const std::string& error) { on_stream_error(error); });
  if (!stream) return kiln::fail(stream.error());
  // Emptied before capture begins: emptied after, the first buffers of the
  // new recording would be thrown away with the old samples.
  state.samples->with([](SampleList& samples) { samples.clear(); });
  if (auto started = kiln::start_stream(**stream); !started) return kiln::fail(started.error());

  state.input_stream->set(std::move(*stream));
  state.recordings_started.store(number);
  state.is_recording.exchange(true);
  return kiln::ok();
}

kiln::Result<std::vector<float>> stop_recording(AppState& state) {
  auto stopped = detach_recording(state);
  if (!stopped) return kiln::fail(stopped.error());
  return finish_recording(*stopped);
}

void position_indicator(const kiln::WindowHandle& window, std::string_view position) {
  auto monitor = kiln::primary_monitor(window);
  if (!monitor || !*monitor) return;
  (void)kiln::set_window_position(window, indicator_position(**monitor, position));
}

}  // namespace talvik
