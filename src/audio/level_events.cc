#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "audio/capture.h"
#include "kiln/runtime.h"

namespace talvik {
namespace {

// Each recording's start begins a new chain of level events and retires the
// one before: a chain of an earlier recording whose tick came late must not
// carry on into the next recording beside its own.
struct Chains {
  std::mutex mutex;
  std::map<const AppState*, uint64_t> current;
};
// Never destroyed: a level tick may still run while the process exits.
Chains& chains() {
  static auto* c = new Chains;
  return *c;
}

uint64_t begin_chain(const AppState* state) {
  auto& c = chains();
  std::lock_guard lock(c.mutex);
  return ++c.current[state];
}

bool is_current(const AppState* state, uint64_t chain) {
  auto& c = chains();
  std::lock_guard lock(c.mutex);
  return c.current[state] == chain;
}

void emit_level_tick(const kiln::AppHandle& app, std::shared_ptr<AppState> state, uint64_t chain) {
  // Once the recording ends the chain lets go of the state, and with it of
  // nothing that would keep the capture alive.
  if (!state->is_recording.load() || !is_current(state.get(), chain)) return;
  (void)kiln::emit_event(app, "audio-level", kiln::Json(state->audio_level->load()));
  // Each pass schedules the next on the runtime's timer instead of sleeping,
  // so a long recording holds no worker thread, and a late pass delays the
  // next instead of bunching them.
  kiln::spawn_after(app, std::chrono::milliseconds(50), [app, state = std::move(state), chain]() mutable {
    emit_level_tick(app, std::move(state), chain);
  });
}

}  // namespace

void on_stream_error(const std::string& error) { kiln::eprint_line("an error occurred on stream: " + error); }

void emit_audio_levels(const kiln::AppHandle& app, std::shared_ptr<AppState> state) {
  const uint64_t chain = begin_chain(state.get());
  emit_level_tick(app, std::move(state), chain);
}

void emit_recording_finished(const kiln::AppHandle& app, uint64_t count) {
  (void)kiln::emit_event(app, "recording-finished", kiln::Json(count));
}

}  // namespace talvik
