// The recording file: 16-bit PCM, mono, 16000 Hz.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kiln/result.h"

namespace talvik {

inline constexpr size_t kWavHeaderSize = 44;
// The most sample bytes the 32-bit RIFF sizes can describe.
inline constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;

// x * 32767 in 32-bit floats, saturated, truncated toward zero; NaN gives 0.
int16_t wav_sample(float x);
// Creates or truncates the file, readable by its owner only; on failure what
// was written stays.
kiln::Status write_wav(const std::string& path, std::span<const float> samples);
// Samples at 16000 Hz to whole milliseconds, rounded down.
uint64_t duration_ms_for(uint64_t sample_count);

}  // namespace talvik
