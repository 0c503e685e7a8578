#include <chrono>

#include "audio/capture.h"
#include "kiln/runtime.h"

namespace talvik {

void on_stream_error(const std::string& error) { kiln::eprint_line("an error occurred on stream: " + error); }

void emit_audio_levels(const kiln::AppHandle& app, std::shared_ptr<AppState> state) {
  if (!state->is_recording.load()) return;
  (void)kiln::emit_event(app, "audio-level", kiln::Json(state->audio_level->load()));
  // Each pass schedules the next on the runtime's timer instead of sleeping,
  // so a long recording holds no worker thread.
  kiln::spawn_after(app, std::chrono::milliseconds(50),
                    [app, state = std::move(state)]() mutable { emit_audio_levels(app, std::move(state)); });
}

void emit_recording_finished(const kiln::AppHandle& app, uint64_t count) {
  (void)kiln::emit_event(app, "recording-finished", kiln::Json(count));
}

}  // namespace talvik
