// The capture callbacks and the recording's level events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/sample_list.h"
#include "kiln/app.h"
#include "lib/app_state.h"

namespace talvik {

inline constexpr uint32_t kMaxAudioLevel = 10000;

// min(RMS x 50000, 10000) over every sample of the buffer, truncated.
uint32_t buffer_level(std::span<const float> interleaved);
// Appends the buffer reduced to one channel: one channel as is, two and more
// averaged per frame; an incomplete last frame is dropped. Blocks it needs
// come from `spare` first (which it empties), so the caller can make them
// ahead, outside any lock.
void append_mono(SampleList& out, std::span<const float> interleaved, uint16_t channels,
                 SampleList::Block& spare);

// The capture thread's own next block, made before the samples lock is taken.
struct CaptureSpare {
  SampleList::Block block;
};

// The recording's bound: no sample past max_samples is kept, and `reached`
// runs once, on the capture thread, when the recording gets there.
struct CaptureLimit {
  size_t max_samples = 0;  // mono, at the capture rate
  std::function<void()> reached;
  bool told = false;  // capture thread only
};

// What the capture thread holds for the life of a stream.
struct CaptureTarget {
  std::shared_ptr<Cell<SampleList>> samples;
  std::shared_ptr<std::atomic<uint32_t>> audio_level;
  uint16_t channels = 1;
  std::shared_ptr<CaptureSpare> spare = std::make_shared<CaptureSpare>();
  std::shared_ptr<CaptureLimit> limit;  // none: unbounded
};
void on_audio_data(const CaptureTarget& target, std::span<const float> interleaved);
void on_stream_error(const std::string& error);

// Emits audio-level at once and then every 50 ms until is_recording clears.
void emit_audio_levels(const kiln::AppHandle& app, std::shared_ptr<AppState> state);
void emit_recording_finished(const kiln::AppHandle& app, uint64_t count);

}  // namespace talvik
