// Runs on the audio layer's capture thread: one pass for the level, one for
// the append. The recording grows by whole blocks made before the lock is
// taken, so nothing under the lock allocates or moves recorded samples.
#include "audio/capture.h"

#include <algorithm>
#include <cmath>

namespace talvik {
namespace {

// Writes count frames of the buffer into out, one sample per frame.
void mix_frames(float* out, const float* in, size_t count, uint16_t channels) {
  if (channels <= 1) {
    std::copy_n(in, count, out);
  } else if (channels == 2) {
    for (size_t f = 0; f < count; ++f) out[f] = (in[2 * f] + in[2 * f + 1]) * 0.5f;
  } else {
    const float scale = 1.0f / static_cast<float>(channels);
    for (size_t f = 0; f < count; ++f) {
      float sum = 0.0f;
      for (size_t c = 0; c < channels; ++c) sum += in[f * channels + c];
      out[f] = sum * scale;
    }
  }
}

}  // namespace

uint32_t buffer_level(std::span<const float> interleaved) {
  if (interleaved.empty()) return 0;
  float sum = 0.0f;
  for (float s : interleaved) sum += s * s;
  const float rms = std::sqrt(sum / static_cast<float>(interleaved.size()));
  const float level = std::min(rms * 50000.0f, static_cast<float>(kMaxAudioLevel));
  // NaN input must not reach the conversion.
  if (!(level > 0.0f)) return 0;
  return static_cast<uint32_t>(level);
}

void append_mono(SampleList& out, std::span<const float> interleaved, uint16_t channels,
                 SampleList::Block& spare) {
  const size_t width = std::max<size_t>(channels, 1);
  size_t frames = interleaved.size() / width;
  const float* in = interleaved.data();
  while (frames > 0) {
    auto room = out.room();
    if (room.empty()) {
      // Only a buffer larger than a block needs a second one here.
      if (!spare) spare = SampleList::new_block();
      out.add_block(spare);
      continue;
    }
    const size_t n = std::min(frames, room.size());
    mix_frames(room.data(), in, n, channels);
    out.commit(n);
    in += n * width;
    frames -= n;
  }
}

void on_audio_data(const CaptureTarget& target, std::span<const float> interleaved) {
  // Made here, outside the lock; the append takes it when the last block fills.
  if (!target.spare->block) target.spare->block = SampleList::new_block();
  bool at_limit = false;
  target.samples->with([&](SampleList& samples) {
    target.audio_level->store(buffer_level(interleaved));
    std::span<const float> kept = interleaved;
    if (target.limit) {
      const size_t width = std::max<size_t>(target.channels, 1);
      const size_t max = target.limit->max_samples;
      const size_t room = samples.size() < max ? max - samples.size() : 0;
      if (kept.size() / width >= room) {
        kept = kept.first(room * width);
        at_limit = true;
      }
    }
    append_mono(samples, kept, target.channels, target.spare->block);
  });
  if (at_limit && !target.limit->told) {
    target.limit->told = true;
    if (target.limit->reached) target.limit->reached();
  }
}

}  // namespace talvik
