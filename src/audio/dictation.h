// The after-recording task: WAV file, recognition, typing, end steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/app.h"

namespace talvik {

enum class DictationMode { Standard, Translation };

// Slot 1 is the first dictation in flight; a dictation stopped while others
// are still processed takes the lowest free slot, so its files differ.
struct Dictation {
  std::vector<float> samples;  // mono, 16000 Hz
  DictationMode mode = DictationMode::Standard;
  int slot = 1;
  uint64_t target_window = 0;  // in front when the recording started; 0: unknown
};

// Where the recordings and their transcripts go: a folder of the user's own
// in the temporary folder, as others share that folder (kiln/file.h); when
// that cannot be had, this folder in the data folder.
inline constexpr std::string_view kRecordingFallbackFolder = "recordings";
kiln::Result<std::filesystem::path> recording_folder(const kiln::AppHandle& app);
// "murvel_rec.wav" for slot 1, "murvel_rec-<slot>.wav" for later slots.
std::string recording_file_name(int slot);
// Reserves the lowest free slot of this application; the task releases it in
// its end steps.
int acquire_dictation_slot(const kiln::AppHandle& app);
// Dictations stopped and not yet through their end steps.
size_t dictations_in_flight(const kiln::AppHandle& app);

// Runs inside a spawned task; reports only through events and diagnostics.
void process_recording(const kiln::AppHandle& app, Dictation dictation);
// Hands the dictation to process_recording after every one queued before it
// has ended: one recogniser at a time (each loads the whole model and takes
// several cores), and the texts typed in the order of the recordings.
void queue_dictation(const kiln::AppHandle& app, Dictation dictation);
// Types text into the focused window as keyboard input only; when one of the
// program's own windows is in front, into target_window instead.
kiln::Status type_text(const kiln::AppHandle& app, const std::string& text, uint64_t target_window = 0);

}  // namespace talvik
