// Runs on the audio layer's capture thread: one pass for the level, one for
// the append, nothing allocated beyond the growth of the samples list.
#include "audio/capture.h"

#include <algorithm>
#include <cmath>

namespace talvik {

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

void append_mono(std::vector<float>& out, std::span<const float> interleaved, uint16_t channels) {
  if (channels <= 1) {
    out.insert(out.end(), interleaved.begin(), interleaved.end());
    return;
  }
  const size_t frames = interleaved.size() / channels;
  if (channels == 2) {
    for (size_t f = 0; f < frames; ++f) out.push_back((interleaved[2 * f] + interleaved[2 * f + 1]) * 0.5f);
    return;
  }
  const float scale = 1.0f / static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out.push_back(sum * scale);
  }
}

void on_audio_data(const CaptureTarget& target, std::span<const float> interleaved) {
  target.samples->with([&](std::vector<float>& samples) {
    target.audio_level->store(buffer_level(interleaved));
    append_mono(samples, interleaved, target.channels);
  });
}

}  // namespace talvik
