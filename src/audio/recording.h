// Recording start and stop, driven by the shortcuts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sample_list.h"
#include "kiln/app.h"
#include "kiln/audio.h"
#include "lib/app_state.h"

namespace talvik {

inline constexpr uint32_t kTargetSampleRate = 16000;
inline constexpr float kSilenceThreshold = 0.002f;
inline constexpr std::string_view kSignInRequest = "Bitte melde dich an, um talvik zu nutzen.";
// Shown when Windows' privacy settings keep the program from the microphone.
inline constexpr std::string_view kMicrophoneAccessOffHint =
    "Windows lässt talvik nicht an das Mikrofon. Schalte in den Windows-Einstellungen unter „Datenschutz und "
    "Sicherheit“ > „Mikrofon“ den Mikrofonzugriff und „Desktop-Apps den Zugriff auf Ihr Mikrofon erlauben“ ein.";

inline constexpr std::string_view kNoInputDevice = "No input device available";
inline constexpr std::string_view kNoMicrophoneHint =
    "Kein Mikrofon gefunden. Schließe ein Mikrofon an und versuche es noch einmal.";
inline constexpr std::string_view kStartFailedPrefix = "Die Aufnahme konnte nicht starten: ";
// What the main window shows for a start that failed with error.
std::string start_failure_text(std::string_view error);

// A recording ends by itself at this length, as if the shortcut had been
// pressed. Ten minutes hold 110 MiB of samples at 48 kHz, a common mix
// format, and make an 18 MiB recording file. The recogniser needs 20 to 25 s
// per 30 s of speech on four cores, so ten minutes take it 7 to 8: much
// longer and it would reach its own bound (kRecogniserTimeout) and type
// nothing.
inline constexpr std::chrono::minutes kMaxRecording{10};
// The bound in force: kMaxRecording unless a test shortened it.
std::chrono::milliseconds max_recording();
void set_max_recording(std::chrono::milliseconds limit);
// What the user is told when a recording ended at the bound.
std::string recording_limit_text(std::chrono::milliseconds limit);

// Called on the loop thread for every press of either shortcut.
void toggle_recording(const kiln::AppHandle& app, bool translate);

// No device name, or "default", opens the system default device.
kiln::Status start_recording(const kiln::AppHandle& app, AppState& state,
                             const std::optional<std::string>& device_name, bool translate);
// The recording as mono samples at 16000 Hz.
kiln::Result<std::vector<float>> stop_recording(AppState& state);

// Linear interpolation to 16000 Hz in 32-bit floats, read at the exact
// position i x rate / 16000.
std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate);

// The recording at 16000 Hz and its RMS, made in one pass over the samples.
struct ConvertedRecording {
  std::vector<float> samples;
  float rms = 0.0f;
};
// Resampled when the rate is neither 16000 nor 0, else copied.
ConvertedRecording convert_recording(const SampleList& samples, uint32_t rate);
// Root mean square in 32-bit floats, summed in sample order; 0 for no samples.
float recording_rms(std::span<const float> samples);
// No samples, or an RMS below kSilenceThreshold.
bool is_silent(std::span<const float> samples);

// The first range that holds 16000 Hz, taken at 16000 Hz; none when no range does.
std::optional<kiln::CaptureConfig> config_from_ranges(std::span<const kiln::SupportedConfigRange> ranges);

// Where the indicator goes on a monitor, in logical pixels.
kiln::LogicalPosition indicator_position(const kiln::Monitor& monitor, std::string_view position);
// Moves the indicator window to its corner; failures ignored.
void position_indicator(const kiln::WindowHandle& window, std::string_view position);

}  // namespace talvik
