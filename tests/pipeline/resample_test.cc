/*
 * Checks the audio helpers used before recognition. resample_to_16k converts float samples to 16
 * kHz by linear interpolation. convert_recording applies the same conversion to a block-based
 * SampleList and pairs the result with recording_rms, on which is_silent also judges.
 * config_from_ranges picks a capture configuration from a device's supported ranges, and
 * indicator_position places an indicator in a corner of a monitor's logical size.
 */
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "audio/recording.h"

namespace talvik {
namespace {

// Sawtooth from 0 to 0.999 in steps of 0.001, restarting every 1000 samples, so neighbouring
// outputs differ and a misread position shows.
std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) / 1000.0f;
  return v;
}

// Each row gives rate, input length and expected output length: downward by 3, 48001 inputs need
// 16001 outputs; upward from 8000 Hz the count doubles; an empty input yields none.
TEST(Resample, OutputCountsFollowTheFloatRatio) {
  struct Case {
    uint32_t rate;
    size_t in, out;
  } cases[] = {
      {48000, 48001, 16001},  // ratio 3: ceil(48001 / 3)
      {48000, 144000, 48000},
      {44100, 44100, 16000},  // 16001 planned, the last position rounds to 44100
      {8000, 100, 200},       // upward: twice as many
      {48000, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resample_to_16k(ramp(c.in), c.rate).size(), c.out) << c.rate << " " << c.in;
  }
}

// At 8000 Hz the step is 0.5 input samples, so 4 inputs give 8 outputs and position 3.5 cannot
// read past sample 3.
TEST(Resample, InterpolatesLinearlyAndClampsAtTheEnd) {
  const std::vector<float> in{0.0f, 1.0f, 2.0f, 3.0f};
  // 8000 Hz: positions 0, 0.5, 1, ... ; the last pair uses the last sample twice.
  const auto up = resample_to_16k(in, 8000);
  ASSERT_EQ(up.size(), 8u);
  const float expected[] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.0f};
  for (size_t i = 0; i < up.size(); ++i) EXPECT_FLOAT_EQ(up[i], expected[i]) << i;

  // Downward by 3, ceil(6 / 3) = 2 outputs read positions 0 and 3 exactly, so no interpolation
  // enters.
  const std::vector<float> six{0, 1, 2, 3, 4, 5};
  const auto down = resample_to_16k(six, 48000);
  EXPECT_EQ(down, (std::vector<float>{0.0f, 3.0f}));
}

// Signal-to-noise ratio, in dB, of out[from, from + count) against a sine of
// the given frequency and amplitude sampled at 16000 Hz.
double snr_db(const std::vector<float>& out, size_t from, size_t count, double hz, double amplitude) {
  // Signal power is the sum of squared ideal values and noise the sum of squared differences; a
  // perfect match divides by zero and gives infinity.
  double signal = 0, noise = 0;
  for (size_t j = from; j < from + count; ++j) {
    const double ideal = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(j) / 16000.0);
    signal += ideal * ideal;
    noise += (out[j] - ideal) * (out[j] - ideal);
  }
  return 10.0 * std::log10(signal / noise);
}

TEST(Resample, TenMinutesConvertAsWellAtTheEndAsAtTheStart) {
  for (uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    // At 44100 Hz this is 26,460,000 input samples, at 48000 Hz 28,800,000.
    const size_t n = static_cast<size_t>(rate) * 600;
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i)
      in[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
    const auto out = resample_to_16k(in, rate);
    // One output fewer than 9,600,000 is allowed, as in the 44100 row of the count table.
    ASSERT_GE(out.size(), 16000u * 600 - 1);
    const double first = snr_db(out, 0, 16000, 1000.0, 0.5);
    // Both windows are one second of 16000 outputs, measured against the same sine indexed from
    // output 0, so a shifted read position lowers only the last.
    const double last = snr_db(out, out.size() - 16000, 16000, 1000.0, 0.5);
    // Linear interpolation of a 1 kHz tone at 44.1 kHz gives about 54 dB; a
    // read position that drifts falls far below that within minutes.
    EXPECT_GT(first, 50.0);
    EXPECT_GT(last, 50.0);
    EXPECT_NEAR(last, first, 1.0);
  }
}

TEST(Resample, BlocksGiveTheSameSamplesAsOneRun) {
  // Several blocks and a few samples more, so outputs read across block ends.
  const auto flat = ramp(3 * SampleList::kBlockSamples + 5);
  // The round trip must give the flat vector back before conversion across block ends is compared.
  const SampleList blocks(flat);
  ASSERT_EQ(blocks.to_vector(), flat);
  for (uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const auto converted = convert_recording(blocks, rate);
    // At 16000 Hz the samples are expected unchanged; any other rate must match one resample of
    // the whole vector exactly, not within a tolerance.
    const auto expected = rate == 16000 ? flat : resample_to_16k(flat, rate);
    EXPECT_EQ(converted.samples, expected);
    EXPECT_EQ(converted.rms, recording_rms(expected));
  }
  EXPECT_TRUE(convert_recording(SampleList(), 44100).samples.empty());
}

TEST(Resample, RateZeroPassesSamplesThrough) {
  const std::vector<float> in{0.25f, -0.5f};
  EXPECT_EQ(resample_to_16k(in, 0), in);
}

// Silent means RMS below 0.002: one sample of 0.002 has RMS exactly 0.002 and is not silent, while
// an empty vector is silent.
TEST(SilenceTest, ThresholdIsStrictlyBelowPointZeroZeroTwo) {
  EXPECT_TRUE(is_silent(std::vector<float>{}));
  EXPECT_FALSE(is_silent(std::vector<float>{0.002f}));  // exactly 0.002 passes
  EXPECT_EQ(recording_rms(std::vector<float>{0.002f}), 0.002f);
  EXPECT_TRUE(is_silent(std::vector<float>{0.0019f, -0.0019f, 0.0019f}));
  EXPECT_TRUE(is_silent(std::vector<float>(1000, 0.0f)));
  EXPECT_FALSE(is_silent(std::vector<float>{0.0f, 0.0f, 0.0f, 0.01f}));  // RMS 0.005
}

TEST(CaptureConfigChoice, FirstRangeHoldingSixteenKilohertz) {
  using kiln::SampleFormat;
  const std::vector<kiln::SupportedConfigRange> ranges{
      {2, 44100, 48000, SampleFormat::F32},
      {1, 8000, 192000, SampleFormat::I16},
      {2, 16000, 16000, SampleFormat::F32},
  };
  // The first range whose minimum and maximum enclose 16000 wins with its own channels and format:
  // 44100 to 48000 is skipped, and 8000 to 192000 comes before the exact 16000 range.
  auto chosen = config_from_ranges(ranges);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->channels, 1);
  EXPECT_EQ(chosen->sample_rate, 16000u);
  EXPECT_EQ(chosen->format, SampleFormat::I16);

  // Both bounds are inclusive: a range of exactly 16000 qualifies, one starting at 16001 does not.
  const std::vector<kiln::SupportedConfigRange> edges{{1, 16000, 16000, SampleFormat::F32}};
  EXPECT_TRUE(config_from_ranges(edges));
  const std::vector<kiln::SupportedConfigRange> none{{2, 48000, 48000, SampleFormat::F32},
                                                     {1, 16001, 96000, SampleFormat::F32}};
  EXPECT_FALSE(config_from_ranges(none));
}

// Top and left offsets are 20; right and bottom are width minus 140 and height minus 76, so 1536 -
// 140 = 1396 and 864 - 76 = 788. Names match case-sensitively, and anything unknown, empty
// included, falls to top-left.
TEST(IndicatorPosition, CornersOfTheLogicalMonitor) {
  const kiln::Monitor monitor{1920, 1080, 1.25};  // 1536 x 864 logical
  struct Case {
    const char* position;
    double x, y;
  } cases[] = {
      {"bottom-right", 1396, 788}, {"top-right", 1396, 20}, {"bottom-left", 20, 788},
      {"top-left", 20, 20},        {"Bottom-Right", 20, 20}, {"", 20, 20},
  };
  for (const auto& c : cases) {
    auto p = indicator_position(monitor, c.position);
    EXPECT_EQ(p.x, c.x) << c.position;
    EXPECT_EQ(p.y, c.y) << c.position;
  }
}

TEST(IndicatorPosition, TruncatesSaturatesAndMapsNaNToZero) {
  // 1366 / 1.5 = 910.67 truncated to 910.
  auto p = indicator_position(kiln::Monitor{1366, 769, 1.5}, "bottom-right");
  EXPECT_EQ(p.x, 910 - 140);
  // 769 / 1.5 = 512.67 likewise truncates to 512.
  EXPECT_EQ(p.y, 512 - 76);
  // Scale 0: infinite logical size saturates.
  auto big = indicator_position(kiln::Monitor{1920, 1080, 0.0}, "bottom-right");
  EXPECT_EQ(big.x, static_cast<double>(std::numeric_limits<int32_t>::max()) - 140);
  // 0 / 0 is NaN: the size counts as 0.
  auto nan = indicator_position(kiln::Monitor{0, 0, 0.0}, "bottom-right");
  EXPECT_EQ(nan.x, -140);
  EXPECT_EQ(nan.y, -76);
}

}  // namespace
}  // namespace talvik
