#include "audio/recording.h"

#include <utility>

#include "audio/capture.h"
#include "audio/dictation.h"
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

void ask_to_sign_in(const kiln::AppHandle& app) {
  if (auto main = kiln::get_window(app, "main")) {
    (void)kiln::show_window(*main);
    (void)kiln::focus_window(*main);
  }
  set_tray_status(app, kTrayLogin);
  (void)kiln::emit_event(app, "transcription-error", kiln::Json(std::string(kSignInRequest)));
}

std::optional<std::string> chosen_device_name(const kiln::AppHandle& app) {
  auto store = kiln::open_store(app, kSettingsFile);
  if (!store) return std::nullopt;
  auto name = setting_text(*store, kInputDeviceKey, kDefaultInputDevice);
  if (name == kDefaultInputDevice) return std::nullopt;
  return name;
}

void start_branch(const kiln::AppHandle& app, const std::shared_ptr<AppState>& state, bool translate) {
  if (auto started = start_recording(app, *state, chosen_device_name(app), translate); !started) {
    kiln::eprint_line("Failed to start recording: " + started.error());
    return;
  }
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

void stop_branch(const kiln::AppHandle& app, const std::shared_ptr<AppState>& state) {
  const bool translate = state->translation_mode.get();
  auto recording = stop_recording(*state);
  if (!recording) {
    kiln::eprint_line("Failed to stop recording: " + recording.error());
    if (auto indicator = kiln::get_window(app, kIndicatorLabel)) (void)kiln::hide_window(*indicator);
    reset_tray(app);
    emit_recording_finished(app, 0);
    return;
  }
  (void)kiln::emit_event(app, "indicator-status", kiln::Json(translate ? "translating" : "optimizing"));
  set_tray_status(app, kTrayWorking);
  emit_recording_finished(app, recording->size());
  // The mode and the file slot belong to this dictation: a recording started
  // while it is processed must not change either.
  auto dictation = std::make_shared<Dictation>(Dictation{
      std::move(*recording), translate ? DictationMode::Translation : DictationMode::Standard,
      acquire_dictation_slot(app)});
  kiln::spawn_task(app, [app, dictation] { process_recording(app, std::move(*dictation)); });
}

}  // namespace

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
  if (!device) return kiln::fail("No input device available");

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
  auto stream = kiln::open_input_stream(
      *device, config.channels, config.sample_rate,
      [target](std::span<const float> buffer) { on_audio_data(target, buffer); },
      [](const std::string& error) { on_stream_error(error); });
  if (!stream) return kiln::fail(stream.error());
  // Emptied before capture begins: emptied after, the first buffers of the
  // new recording would be thrown away with the old samples.
  state.samples->with([](std::vector<float>& samples) { samples.clear(); });
  if (auto started = kiln::start_stream(**stream); !started) return kiln::fail(started.error());

  state.input_stream->set(std::move(*stream));
  state.is_recording.exchange(true);
  return kiln::ok();
}

kiln::Result<std::vector<float>> stop_recording(AppState& state) {
  if (!state.is_recording.load()) return kiln::fail("Not recording");
  // Dropping the stream joins the capture thread, so the copy below holds
  // every buffer that was delivered.
  state.input_stream->with([](std::unique_ptr<kiln::InputStream>& stream) { stream.reset(); });
  state.is_recording.exchange(false);
  auto samples = state.samples->get();
  const uint32_t rate = state.sample_rate->get();
  if (rate != kTargetSampleRate && rate != 0) samples = resample_to_16k(samples, rate);
  if (is_silent(samples)) return kiln::fail("Silence detected");
  return samples;
}

void position_indicator(const kiln::WindowHandle& window, std::string_view position) {
  auto monitor = kiln::primary_monitor(window);
  if (!monitor || !*monitor) return;
  (void)kiln::set_window_position(window, indicator_position(**monitor, position));
}

}  // namespace talvik
