#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture.h"

namespace talvik {
namespace {

TEST(BufferLevel, ScaleTruncatesAndCaps) {
  struct Case {
    std::vector<float> buffer;
    uint32_t level;
  } cases[] = {
      {std::vector<float>(480, 0.0625f), 3125},
      {std::vector<float>(480, 0.03125f), 1562},  // 1562.5 truncated
      {std::vector<float>(480, 0.2f), 10000},
      {std::vector<float>(480, -0.9f), 10000},
      {std::vector<float>(480, 0.0f), 0},
      {{0.5f, -0.5f, 0.25f, 0.25f}, 10000},
  };
  for (const auto& c : cases) EXPECT_EQ(buffer_level(c.buffer), c.level);
}

TEST(AppendMono, ReducesChannelsPerFrame) {
  struct Case {
    uint16_t channels;
    std::vector<float> in, out;
  } cases[] = {
      {1, {0.1f, -0.2f, 0.3f}, {0.1f, -0.2f, 0.3f}},
      {2, {0.5f, -0.5f, 0.25f, 0.25f}, {0.0f, 0.25f}},
      {2, {0.5f, 0.5f, 0.25f}, {0.5f}},  // unpaired last sample dropped
      {3, {0.3f, 0.3f, 0.3f, 0.9f, 0.0f, 0.0f, 1.0f}, {0.3f, 0.3f}},
      {4, {1.0f, 0.0f, 0.0f, -1.0f}, {0.0f}},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    append_mono(out, c.in, c.channels);
    ASSERT_EQ(out.size(), c.out.size()) << c.channels;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6f) << c.channels << " " << i;
  }
}

TEST(OnAudioData, LevelIsMeasuredBeforeChannelsAreAveraged) {
  auto samples_cell = std::make_shared<Cell<std::vector<float>>>();
  auto level = std::make_shared<std::atomic<uint32_t>>(0);
  CaptureTarget target{samples_cell, level, 2};
  // Opposite phase: the mono signal is silent, the level is not.
  std::vector<float> buffer;
  for (int i = 0; i < 240; ++i) {
    buffer.push_back(0.0625f);
    buffer.push_back(-0.0625f);
  }
  on_audio_data(target, buffer);
  EXPECT_EQ(level->load(), 3125u);
  auto samples = samples_cell->get();
  ASSERT_EQ(samples.size(), 240u);
  for (float s : samples) EXPECT_EQ(s, 0.0f);

  on_audio_data(target, std::vector<float>{0.5f, -0.5f, 0.25f, 0.25f});
  EXPECT_EQ(level->load(), 10000u);
  samples = samples_cell->get();
  ASSERT_EQ(samples.size(), 242u);
  EXPECT_EQ(samples[240], 0.0f);
  EXPECT_EQ(samples[241], 0.25f);
}

}  // namespace
}  // namespace talvik
