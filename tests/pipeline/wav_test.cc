/*
 * Tests the WAV writer by writing files into a fresh folder per test and reading the raw bytes
 * back. Header fields are checked at their fixed offsets in the 44-byte header, and the 16-bit
 * little-endian samples are checked after it. The sample conversion and the duration helper are
 * tested as plain functions. File tests compare the written samples with wav_sample, so the writer
 * and the converter must agree. Error cases show that a missing folder fails with the system's
 * message, and that an oversized recording is refused while the earlier file stays unchanged.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio/wav.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace talvik {
namespace {

std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The top byte is cast to uint32_t before shifting because uint8_t promotes to int, and a byte of
// 128 or more shifted by 24 would overflow int.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

class WavFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test name make each test's folder distinct. remove_all first clears
    // anything left by a run that never reached TearDown.
    dir_ = std::filesystem::temp_directory_path() /
           ("talvik-wav-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Scaling is by 32767, so -1.0 gives -32767, yet anything below -1 clamps to -32768. 0.5 gives
// 16383.5, which is stored as 16383, and NaN becomes 0.
TEST(WavSample, ConversionTable) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32767},  {-1.0f, -32767}, {2.0f, 32767},  {-2.0f, -32768},
      {0.5f, 16383},  {-0.5f, -16383}, {0.0f, 0},      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32768},
  };
  for (const auto& c : cases) EXPECT_EQ(wav_sample(c.in), c.out) << c.in;
}

// At 16000 samples per second, 15999 samples are 999.94 ms, which is floored to 999.
TEST(Duration, MillisecondsRoundDown) {
  EXPECT_EQ(duration_ms_for(16000), 1000u);
  EXPECT_EQ(duration_ms_for(15999), 999u);
  EXPECT_EQ(duration_ms_for(8000), 500u);
  EXPECT_EQ(duration_ms_for(0), 0u);
}

TEST_F(WavFile, OneSecondHasTheExactHeaderAndSizes) {
  const auto path = dir_ / "one.wav";
  ASSERT_TRUE(write_wav(path.string(), std::vector<float>(16000, 0.25f)));
  const auto b = read_bytes(path);
  ASSERT_EQ(b.size(), 44u + 32000u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // The RIFF size is 36 header bytes plus 32000 data bytes (16000 samples times 2).
  EXPECT_EQ(u32_at(b, 4), 32036u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u16_at(b, 20), 1u);
  EXPECT_EQ(u16_at(b, 22), 1u);
  EXPECT_EQ(u32_at(b, 24), 16000u);
  // The byte rate is 16000 samples per second times 2 bytes per sample.
  EXPECT_EQ(u32_at(b, 28), 32000u);
  EXPECT_EQ(u16_at(b, 32), 2u);
  EXPECT_EQ(u16_at(b, 34), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32_at(b, 40), 32000u);
  // 0.25 times 32767 is 8191.75, stored as 8191.
  EXPECT_EQ(static_cast<int16_t>(u16_at(b, 44)), 8191);
}

TEST_F(WavFile, SamplesInOrderAndOverwriteTruncates) {
  const auto path = dir_ / "rec.wav";
  // The first write leaves 200000 data bytes. The file's size after the second write proves that
  // the old tail was truncated.
  ASSERT_TRUE(write_wav(path.string(), std::vector<float>(100000, 0.1f)));
  const std::vector<float> samples{1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, std::nanf("")};
  ASSERT_TRUE(write_wav(path.string(), samples));
  const auto b = read_bytes(path);
  ASSERT_EQ(b.size(), 44u + 14u);
  EXPECT_EQ(u32_at(b, 4), 36u + 14u);
  EXPECT_EQ(u32_at(b, 40), 14u);
  const int16_t expected[] = {32767, -32767, 32767, -32768, 16383, -16383, 0};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(static_cast<int16_t>(u16_at(b, 44 + 2 * i)), expected[i]) << i;
}

// Longer than the writer's blocks, with an odd tail: every sample in order.
TEST_F(WavFile, LongRecordingKeepsEverySampleAcrossBlocks) {
  const auto path = dir_ / "long.wav";
  // An odd count of 150001 leaves a tail that is not a whole block. The values repeat every 60000
  // samples within [-0.5, 0.5).
  std::vector<float> samples(150001);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 60000) / 60000.0f - 0.5f;
  ASSERT_TRUE(write_wav(path.string(), samples));
  const auto b = read_bytes(path);
  ASSERT_EQ(b.size(), 44u + 2 * samples.size());
  EXPECT_EQ(u32_at(b, 40), 2 * samples.size());
  size_t wrong = 0;
  for (size_t i = 0; i < samples.size(); ++i) wrong += static_cast<int16_t>(u16_at(b, 44 + 2 * i)) != wav_sample(samples[i]);
  EXPECT_EQ(wrong, 0u);
}

// A user folder such as C:\Users\Jürgen: the path as the program forms it.
TEST_F(WavFile, FolderNamesOutsideTheAnsiCodePage) {
  // The folder holds Latin, Polish, CJK and emoji characters. Writing twice there checks both file
  // creation and overwriting through that path.
  const auto folder = dir_ / std::filesystem::path(u8"J\u00FCrgen \u0141\u00F3d\u017A \u65E5\u672C \U0001F3A4");
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "murvel_rec.wav").string();
  ASSERT_TRUE(write_wav(path, std::vector<float>(100000, 0.1f)));
  ASSERT_TRUE(write_wav(path, std::vector<float>(16000, 0.25f)));
  const auto b = read_bytes(folder / "murvel_rec.wav");
  ASSERT_EQ(b.size(), 44u + 32000u);
  EXPECT_EQ(u32_at(b, 40), 32000u);
  EXPECT_EQ(static_cast<int16_t>(u16_at(b, 44)), 8191);
}

TEST_F(WavFile, EmptyRecordingAndUnwritablePlace) {
  const auto path = dir_ / "empty.wav";
  ASSERT_TRUE(write_wav(path.string(), {}));
  EXPECT_EQ(read_bytes(path).size(), 44u);

  // Writing into a folder that does not exist must fail and carry the system's error text.
  auto missing = write_wav((dir_ / "no-such-dir" / "x.wav").string(), std::vector<float>{0.1f});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

#ifndef _WIN32
// Past what the 32-bit sizes describe (37 hours at 16 kHz) the recording is
// refused before a byte is written, and the last recording stays as it was.
TEST_F(WavFile, ARecordingTooLongForTheFormatIsRefusedBeforeWriting) {
  // This is one sample past the limit, so the data size is just over kMaxWavDataBytes.
  const size_t count = kMaxWavDataBytes / 2 + 1;
  // Address space only: the samples are never read.
  void* pages = ::mmap(nullptr, count * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const auto path = dir_ / "murvel_rec.wav";
  // A valid earlier recording is written first so that the final check can show the refused write
  // left it byte-for-byte unchanged.
  ASSERT_TRUE(write_wav(path.string(), std::vector<float>(16000, 0.25f)));
  const auto before = read_bytes(path);
  auto refused = write_wav(path.string(), std::span<const float>(static_cast<const float*>(pages), count));
  ::munmap(pages, count * sizeof(float));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to create " + path.string() + ": recording too long for a WAV file");
  EXPECT_EQ(read_bytes(path), before);
}
#endif

}  // namespace
}  // namespace talvik
