// The numeric side of stopping a recording. Everything is computed in 32-bit
// floats in a fixed order, so results match sample for sample across builds.
#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/recording.h"

namespace talvik {
namespace {

// A float converted to an unsigned count: truncated, saturated, NaN gives 0.
size_t saturating_count(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(value);
}

}  // namespace

std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate) {
  if (rate == 0) return std::vector<float>(samples.begin(), samples.end());
  const size_t n = samples.size();
  const float ratio = static_cast<float>(rate) / static_cast<float>(kTargetSampleRate);
  const size_t planned = saturating_count(std::ceil(static_cast<float>(n) / ratio));
  std::vector<float> out;
  out.reserve(planned);
  for (size_t i = 0; i < planned; ++i) {
    const float pos = static_cast<float>(i) * ratio;
    const size_t idx = saturating_count(std::floor(pos));
    if (idx >= n) break;
    const size_t next = std::min(idx + 1, n - 1);
    const float frac = pos - static_cast<float>(idx);
    out.push_back(samples[idx] * (1.0f - frac) + samples[next] * frac);
  }
  return out;
}

float recording_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

bool is_silent(std::span<const float> samples) {
  return samples.empty() || recording_rms(samples) < kSilenceThreshold;
}

std::optional<kiln::CaptureConfig> config_from_ranges(std::span<const kiln::SupportedConfigRange> ranges) {
  for (const auto& range : ranges) {
    if (range.min_sample_rate <= kTargetSampleRate && range.max_sample_rate >= kTargetSampleRate) {
      return kiln::CaptureConfig{range.channels, kTargetSampleRate, range.format};
    }
  }
  return std::nullopt;
}

namespace {

// 64-bit float to signed 32-bit: truncated toward zero, saturated, NaN gives 0.
int32_t saturating_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

kiln::LogicalPosition indicator_position(const kiln::Monitor& monitor, std::string_view position) {
  const int64_t w = saturating_i32(static_cast<double>(monitor.physical_width) / monitor.scale_factor);
  const int64_t h = saturating_i32(static_cast<double>(monitor.physical_height) / monitor.scale_factor);
  constexpr int64_t kMargin = 20, kFromRight = 140, kFromBottom = 76;
  int64_t x = kMargin, y = kMargin;
  if (position == "top-right") {
    x = w - kFromRight;
  } else if (position == "bottom-left") {
    y = h - kFromBottom;
  } else if (position == "bottom-right") {
    x = w - kFromRight;
    y = h - kFromBottom;
  }
  return kiln::LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
}

}  // namespace talvik
