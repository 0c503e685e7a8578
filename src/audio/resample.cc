// The numeric side of stopping a recording. The interpolation and the silence
// test run in 32-bit floats in a fixed order, so results match sample for
// sample across builds; the read position is kept exactly, in integers, so a
// long recording is converted as well at its end as at its start.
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

// The recording as contiguous runs, none empty.
using Runs = std::span<const std::span<const float>>;

// Fills out at 16000 Hz from the runs and returns the sum of the squared
// outputs, in output order.
float resample_runs(Runs runs, size_t n, uint32_t rate, std::vector<float>& out) {
  const float ratio = static_cast<float>(rate) / static_cast<float>(kTargetSampleRate);
  const size_t planned = saturating_count(std::ceil(static_cast<float>(n) / ratio));
  out.reserve(planned);
  // Output i reads at i x rate / 16000: index idx and remainder rem / 16000.
  const uint64_t step = rate / kTargetSampleRate;
  const uint32_t step_rem = rate % kTargetSampleRate;
  uint64_t idx = 0;
  uint32_t rem = 0;
  size_t run = 0, run_start = 0;
  float sum = 0.0f;
  for (size_t i = 0; i < planned && idx < n; ++i) {
    while (idx - run_start >= runs[run].size()) run_start += runs[run++].size();
    const std::span<const float> r = runs[run];
    const size_t local = idx - run_start;
    const float a = r[local];
    // next = min(idx + 1, n - 1), which may open the following run.
    const float b = local + 1 < r.size() ? r[local + 1] : idx + 1 < n ? runs[run + 1][0] : a;
    const float frac = static_cast<float>(rem) / static_cast<float>(kTargetSampleRate);
    const float v = a * (1.0f - frac) + b * frac;
    out.push_back(v);
    sum += v * v;
    idx += step;
    rem += step_rem;
    if (rem >= kTargetSampleRate) {
      rem -= kTargetSampleRate;
      ++idx;
    }
  }
  return sum;
}

// Appends the runs unchanged; returns the sum of the squares, in order.
float copy_runs(Runs runs, std::vector<float>& out) {
  float sum = 0.0f;
  for (const auto& r : runs) {
    for (float v : r) {
      out.push_back(v);
      sum += v * v;
    }
  }
  return sum;
}

float rms_of(float sum, size_t n) { return n == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(n)); }

}  // namespace

std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate) {
  std::vector<float> out;
  if (samples.empty()) return out;
  const std::span<const float> runs[] = {samples};
  if (rate == 0) {
    out.reserve(samples.size());
    copy_runs(runs, out);
  } else {
    resample_runs(runs, samples.size(), rate, out);
  }
  return out;
}

ConvertedRecording convert_recording(const SampleList& samples, uint32_t rate) {
  ConvertedRecording converted;
  std::vector<std::span<const float>> runs;
  samples.for_each_run([&](std::span<const float> run) { runs.push_back(run); });
  float sum = 0.0f;
  if (rate != kTargetSampleRate && rate != 0) {
    if (!samples.empty()) sum = resample_runs(runs, samples.size(), rate, converted.samples);
  } else {
    converted.samples.reserve(samples.size());
    sum = copy_runs(runs, converted.samples);
  }
  converted.rms = rms_of(sum, converted.samples.size());
  return converted;
}

float recording_rms(std::span<const float> samples) {
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return rms_of(sum, samples.size());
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
