/*
 * Tests the capture path from raw interleaved device buffers to a recorded mono sample list and a
 * level value. buffer_level turns a buffer into a level, and append_mono averages each frame's
 * channels into a SampleList. on_audio_data combines both for a CaptureTarget, which holds a
 * shared sample cell, an atomic level and a channel count. The last test checks that a copy taken
 * from the cell keeps its samples after the cell is cleared and refilled.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture.h"

namespace talvik {
namespace {

// Constant 0.0625 gives 3125, so the scale is 50000 per unit of amplitude. Results are truncated,
// capped at 10000, and a negative amplitude counts as its magnitude.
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

// Each complete frame of interleaved samples becomes one averaged sample, and trailing samples
// that do not fill a frame are dropped. With three channels, seven samples give two frames:
// (0.3+0.3+0.3)/3 and (0.9+0+0)/3.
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
    SampleList list;
    SampleList::Block spare;
    append_mono(list, c.in, c.channels, spare);
    const auto out = list.to_vector();
    ASSERT_EQ(out.size(), c.out.size()) << c.channels;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6f) << c.channels << " " << i;
  }
}

// Each frame pairs +0.0625 with -0.0625, so the level is 3125 while every averaged sample is zero.
TEST(OnAudioData, LevelIsMeasuredBeforeChannelsAreAveraged) {
  auto samples_cell = std::make_shared<Cell<SampleList>>();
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
  auto samples = samples_cell->get().to_vector();
  ASSERT_EQ(samples.size(), 240u);
  for (float s : samples) EXPECT_EQ(s, 0.0f);

  // The frames {0.5,-0.5} and {0.25,0.25} average to 0 and 0.25, appended after the first 240
  // samples.
  on_audio_data(target, std::vector<float>{0.5f, -0.5f, 0.25f, 0.25f});
  EXPECT_EQ(level->load(), 10000u);
  samples = samples_cell->get().to_vector();
  ASSERT_EQ(samples.size(), 242u);
  EXPECT_EQ(samples[240], 0.0f);
  EXPECT_EQ(samples[241], 0.25f);
}

TEST(OnAudioData, RecordingGrowsAcrossBlocksAndAStopsCopyOutlivesTheNextStart) {
  auto cell = std::make_shared<Cell<SampleList>>();
  auto level = std::make_shared<std::atomic<uint32_t>>(0);
  const CaptureTarget target{cell, level, 1};
  float next = 0.0f;
  const auto feed = [&](size_t n, float sign) {
    std::vector<float> buffer(n);
    for (auto& v : buffer) v = sign * (next += 1.0f);
    on_audio_data(target, buffer);
  };
  // Buffers that end inside a block, exactly at its end, and one larger than a block.
  for (size_t n : {size_t{480}, SampleList::kBlockSamples - 480, SampleList::kBlockSamples + 7, size_t{3}}) {
    feed(n, 1.0f);
  }
  const SampleList copy = cell->get();  // what a stop takes
  const size_t recorded = copy.size();
  // The four feeds add 480, then kBlockSamples-480, then kBlockSamples+7, then 3 samples,
  // totalling 2*kBlockSamples+10.
  ASSERT_EQ(recorded, 2 * SampleList::kBlockSamples + 10);

  cell->with([](SampleList& s) { s.clear(); });  // the next start
  next = 0.0f;
  feed(SampleList::kBlockSamples + 100, -1.0f);
  const auto old = copy.to_vector();
  ASSERT_EQ(old.size(), recorded);
  // Each value was the running counter at its feed, so index i must hold i+1.
  for (size_t i = 0; i < old.size(); ++i) ASSERT_EQ(old[i], static_cast<float>(i + 1)) << i;
  const auto now = cell->get().to_vector();
  ASSERT_EQ(now.size(), SampleList::kBlockSamples + 100);
  for (size_t i = 0; i < now.size(); ++i) ASSERT_EQ(now[i], -static_cast<float>(i + 1)) << i;
}

}  // namespace
}  // namespace talvik
