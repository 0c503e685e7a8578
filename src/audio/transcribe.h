// Recognition by whisper-cli and refinement by the cloud backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audio/dictation.h"
#include "kiln/app.h"

namespace talvik {

inline constexpr std::string_view kRecognitionPrompt = "Hier ist ein Diktat. Bitte schreibe genau was gesagt wird.";
// The recogniser gets a generous bound so a hung run cannot hold a dictation
// forever; a run killed at the bound fails saying so.
inline constexpr std::chrono::minutes kRecogniserTimeout{10};
// The bound in force: kRecogniserTimeout unless a test shortened it.
std::chrono::milliseconds recogniser_timeout();
void set_recogniser_timeout(std::chrono::milliseconds limit);
// "Whisper failed: took longer than 10 minutes".
std::string recogniser_timeout_text(std::chrono::milliseconds limit);
// whisper-cli uses a GPU through its Vulkan backend where there is one. A run
// that fails there is run again with this set: the Vulkan backend is then
// not even loaded.
inline constexpr std::string_view kCpuOnlyVariable = "GGML_DISABLE_VULKAN";
// What whisper-cli prints when it has no GPU: a failure then is no GPU's.
inline constexpr std::string_view kNoGpuLine = "whisper_backend_init_gpu: no GPU found";
// A transcript file past this is refused: a dictation's text is a few
// kilobytes, and the whole text would go to the cloud.
inline constexpr size_t kMaxTranscriptBytes = size_t{4} << 20;
// A cloud request past this bound counts as a cloud failure: the raw
// transcript is used.
inline constexpr std::chrono::seconds kCloudTimeout{60};

// The recogniser's 20 arguments, in order. A run forced onto the CPU has the
// same arguments and kCpuOnlyVariable set to 1 in its environment.
std::vector<std::string> whisper_arguments(const std::string& model, const std::string& recording);

// The final text for one recording; the mode is the one of the dictation's
// own shortcut press. A non-empty text is in the open history when this
// returns; the caller writes history.json (save_history). When the cloud
// demands an update, the raw transcript is kept in the history (and written)
// and the error returned.
kiln::Result<std::string> transcribe(const kiln::AppHandle& app, const std::string& recording_path,
                                     uint64_t duration_ms, DictationMode mode);
kiln::Result<std::string> request_polish(const kiln::AppHandle& app, const std::string& transcript);
kiln::Result<std::string> request_translation(const kiln::AppHandle& app, const std::string& transcript);

// A polished or translated text is about as long as what was said; a longer
// answer is not typed (it could take hours of key presses) and the raw
// transcript is used, as when the cloud fails.
inline constexpr size_t kRefinedTextFactor = 4;
inline constexpr size_t kRefinedTextMargin = 256;  // characters
bool refined_text_fits(std::string_view refined, std::string_view transcript);

// Status 426 also emits app-update-required with the body.
std::string edge_function_error(uint16_t status, const std::string& body, const kiln::AppHandle& app);
bool is_update_required_error(std::string_view error);

}  // namespace talvik
