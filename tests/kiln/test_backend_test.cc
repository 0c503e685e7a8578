// The test backend's scripted devices, as the pipeline's tests use them.
#include <gtest/gtest.h>

#include <condition_variable>

#include "kiln/audio.h"
#include "kiln/keyboard.h"
#include "kiln_test_util.h"

namespace {

using kiln::testing::ScriptedDevice;
using kiln::testing::TestApp;
using namespace std::chrono_literals;

// Appends v least significant byte first, as RIFF stores integers: 0x12345678 becomes the bytes 78
// 56 34 12.
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}

// Builds a whole 16-bit PCM WAV file in memory: a 44-byte header fixed at 16000 frames per second,
// then the samples as given; channels only fills the header and is not checked against the sample
// count.
std::string pcm16_wav(uint16_t channels, const std::vector<int16_t>& samples) {
  std::string data;
  // A negative sample keeps its two's-complement bits, so -16384 is written as 0xC000 and reads
  // back as -16384.
  for (auto v : samples) put_u16(data, uint16_t(v));
  std::string w = "RIFF";
  // The RIFF size counts what follows its own 8 bytes: "WAVE" (4), the fmt chunk header and body
  // (8 + 16) and the data header (8), 36 in all, plus the sample bytes.
  put_u32(w, uint32_t(36 + data.size()));
  w += "WAVEfmt ";
  put_u32(w, 16);
  put_u16(w, 1);
  put_u16(w, channels);
  put_u32(w, 16000);
  put_u32(w, 16000u * channels * 2);
  put_u16(w, uint16_t(channels * 2));
  put_u16(w, 16);
  w += "data";
  put_u32(w, uint32_t(data.size()));
  return w + data;
}

TEST(WavBuffers, CutsInterleavedFramesIntoBuffers) {
  kiln_test::ScratchDir dir;
  auto file = dir.path() / "two.wav";
  // Six interleaved samples over two channels are three frames; asking for two frames per buffer
  // gives one buffer of four floats and a last one holding the single remaining frame.
  kiln_test::write_file(file, pcm16_wav(2, {16384, -16384, 0, 32767, -32768, 8192}));
  auto buffers = kiln::testing::wav_file_buffers(file, 2);
  ASSERT_TRUE(buffers) << buffers.error();
  ASSERT_EQ(buffers->size(), 2u);
  // Samples are divided by 32768: 16384 gives 0.5, 8192 gives 0.25, -32768 exactly -1.0, and 32767
  // falls just under 1.0.
  EXPECT_EQ((*buffers)[0], (std::vector<float>{0.5f, -0.5f, 0.0f, 32767.0f / 32768.0f}));
  EXPECT_EQ((*buffers)[1], (std::vector<float>{-1.0f, 0.25f}));

  kiln_test::write_file(dir.path() / "bad.wav", "not a wav");
  EXPECT_FALSE(kiln::testing::wav_file_buffers(dir.path() / "bad.wav", 2));
  EXPECT_FALSE(kiln::testing::wav_file_buffers(dir.path() / "missing.wav", 2));
}

// Each test gets its own scratch folder, a backend rooted in it and an app started on that
// backend; backend_ stays at hand so tests can script devices and errors while the app runs.
class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = kiln_test::backend_in(dir_);
    auto started = TestApp::start(kiln::AppBuilder(), kiln::testing::test_context(), backend_);
    ASSERT_TRUE(started);
    app_ = std::move(*started);
  }
  kiln_test::ScratchDir dir_;
  std::shared_ptr<kiln::testing::TestBackend> backend_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(DevicesTest, ScriptedMicrophoneDeliversOnItsOwnThreadAndJoinsOnRelease) {
  ScriptedDevice mic;
  mic.name = "USB Mic";
  mic.configs = {{2, 44100, 48000, kiln::SampleFormat::I16}};
  mic.default_config = kiln::CaptureConfig{2, 48000, kiln::SampleFormat::I16};
  mic.buffers = {{0.1f, 0.2f}, {0.3f, 0.4f}};
  mic.stream_error = "device unplugged";
  ScriptedDevice broken;
  broken.name = "Broken";
  broken.name_error = "no name";
  // The second argument is the index of the default device, here the microphone after the broken
  // one.
  backend_->set_input_devices({broken, mic}, 1);

  auto def = kiln::default_input_device(app_->handle()).value();
  EXPECT_EQ(kiln::device_name(def).value(), "USB Mic");
  EXPECT_EQ(kiln::default_capture_config(def)->sample_rate, 48000u);
  EXPECT_EQ(kiln::supported_input_configs(def)->at(0).min_sample_rate, 44100u);
  auto all = kiln::input_devices(app_->handle()).value();
  ASSERT_EQ(all.size(), 2u);
  // The broken device's failure surfaces only when its name is asked for, not when the list is
  // built.
  EXPECT_EQ(kiln::device_name(all[0]).error(), "no name");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> got;
  std::string error;
  std::thread::id capture_thread;
  // Both callbacks run on the device's own thread, so each takes mu before touching the shared
  // locals.
  auto stream = kiln::open_input_stream(
      def, 2, 48000,
      [&](std::span<const float> data) {
        std::lock_guard lock(mu);
        got.insert(got.end(), data.begin(), data.end());
        capture_thread = std::this_thread::get_id();
      },
      [&](const std::string& e) {
        std::lock_guard lock(mu);
        error = e;
        cv.notify_all();
      });
  ASSERT_TRUE(stream);
  EXPECT_EQ(backend_->live_streams(), 1u);
  ASSERT_TRUE(kiln::start_stream(**stream));
  {
    std::unique_lock lock(mu);
    // The error is delivered after the last buffer, so once it arrives every sample is already in
    // got.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !error.empty(); }));
    EXPECT_EQ(got, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(error, "device unplugged");
    EXPECT_NE(capture_thread, std::this_thread::get_id());
  }
  // Releasing the stream joins its thread before returning, so the live count is zero at once,
  // while the record of opened streams keeps the requested format.
  stream->reset();
  EXPECT_EQ(backend_->live_streams(), 0u);
  ASSERT_EQ(backend_->opened_streams().size(), 1u);
  EXPECT_EQ(backend_->opened_streams()[0].sample_rate, 48000u);

  backend_->set_input_devices({}, std::nullopt);
  EXPECT_FALSE(kiln::default_input_device(app_->handle()));
  backend_->set_device_list_error("no audio service");
  EXPECT_EQ(kiln::input_devices(app_->handle()).error(), "no audio service");
}

TEST_F(DevicesTest, RecordingKeyboardCanAcceptFewerEvents) {
  auto keyboard = kiln::new_keyboard_simulator(app_->handle());
  ASSERT_TRUE(keyboard);
  std::vector<kiln::platform::KeyEvent> batch(4);
  EXPECT_EQ((*keyboard)->impl().send(batch, 0), 4u);
  backend_->set_keyboard_accept_limit(1);
  EXPECT_EQ((*keyboard)->impl().send(batch, 0), 1u);
  // Both batches are recorded, the partly accepted one too.
  EXPECT_EQ(backend_->keyboard_batches().size(), 2u);
  backend_->set_keyboard_error("no input method");
  // The keyboard error applies when a simulator is created, so a fresh one is requested.
  EXPECT_EQ(kiln::new_keyboard_simulator(app_->handle()).error(), "no input method");
}

}  // namespace
