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

// The read position of output i: i x rate / 16000 as the index idx and the
// remainder rem / 16000.
struct ReadPosition {
  uint64_t step = 0;
  uint32_t step_rem = 0;
  uint64_t idx = 0;
  uint32_t rem = 0;

  float frac() const { return static_cast<float>(rem) / static_cast<float>(kTargetSampleRate); }
  void advance() {
    idx += step;
    rem += step_rem;
    if (rem >= kTargetSampleRate) {
      rem -= kTargetSampleRate;
      ++idx;
    }
  }
};

// Fills out at 16000 Hz from the runs and returns the sum of the squared
// outputs, in output order. A rate that is a whole multiple of 16000 always
// reads at fraction 0; knowing it spares a division per output.
template <bool kWholeMultiple>
float resample_runs_at(Runs runs, size_t n, uint32_t rate, std::vector<float>& out) {
  const float ratio = static_cast<float>(rate) / static_cast<float>(kTargetSampleRate);
  const size_t planned = saturating_count(std::ceil(static_cast<float>(n) / ratio));
  out.reserve(planned);
  ReadPosition pos{rate / kTargetSampleRate, kWholeMultiple ? 0 : rate % kTargetSampleRate};
  size_t made = 0;
  float sum = 0.0f;
  uint64_t run_start = 0;
  for (size_t r = 0; r < runs.size() && made < planned; ++r) {
    const float* p = runs[r].data();
    const uint64_t run_end = run_start + runs[r].size();
    // Both samples inside this run.
    for (; made < planned && pos.idx + 1 < run_end; ++made) {
      const float* at = p + (pos.idx - run_start);
      const float frac = pos.frac();
      const float v = at[0] * (1.0f - frac) + at[1] * frac;
      out.push_back(v);
      sum += v * v;
      pos.advance();
    }
    // The run's last sample: next = min(idx + 1, n - 1) opens the following run.
    for (; made < planned && pos.idx < run_end; ++made) {
      const float a = p[pos.idx - run_start];
      const float b = pos.idx + 1 < n ? runs[r + 1][0] : a;
      const float frac = pos.frac();
      const float v = a * (1.0f - frac) + b * frac;
      out.push_back(v);
      sum += v * v;
      pos.advance();
    }
    run_start = run_end;
  }
  return sum;
}

float resample_runs(Runs runs, size_t n, uint32_t rate, std::vector<float>& out) {
  if (rate % kTargetSampleRate == 0) return resample_runs_at<true>(runs, n, rate, out);
  return resample_runs_at<false>(runs, n, rate, out);
}

// Appends the runs unchanged; returns the sum of the squares, in order.
float copy_runs(Runs runs, std::vector<float>& out) {
  const size_t first = out.size();
  for (const auto& r : runs) out.insert(out.end(), r.begin(), r.end());
  float sum = 0.0f;
  for (size_t i = first; i < out.size(); ++i) sum += out[i] * out[i];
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
