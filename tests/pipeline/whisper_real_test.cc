// The pipeline with the real whisper-cli of this build and a model file
// without weights (make_empty_model.py): the recogniser runs its whole path
// and writes an empty transcript.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "audio/transcribe.h"
#include "audio/wav.h"
#include "history/history.h"
#include "kiln/file.h"
#include "kiln/shell.h"
#include "pipeline_fixture.h"

namespace talvik::testing {
namespace {

// The real recogniser encodes a whole 30-second window even for silence; a
// build for the x86-64 baseline on a busy machine needs minutes for it.
constexpr std::chrono::minutes kRecogniserLimit{8};

class RealWhisper : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    start();
    backend().set_executable_dir(TALVIK_WHISPER_DIR);
    std::filesystem::copy_file(TALVIK_EMPTY_MODEL, model_file(), std::filesystem::copy_options::overwrite_existing);
    wav_ = (temp_dir() / "murvel_rec.wav").string();
  }
  std::string wav_;
};

TEST_F(RealWhisper, TakesTheProgramsArgumentsAndWritesTheTranscriptBesideTheRecording) {
  ASSERT_TRUE(write_wav(wav_, std::vector<float>(16000, 0.1f)));
  auto command = kiln::run_sidecar(app(), "whisper-cli");
  ASSERT_TRUE(command) << command.error();
  for (auto& a : whisper_arguments(model_file().string(), wav_)) command->arg(std::move(a));
  ASSERT_EQ(command->args.size(), 20u);
  command->set_env("GGML_NO_BACKTRACE", "1");

  auto run = kiln::command_output(*command, kRecogniserLimit);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, std::optional<int>(0)) << run->stderr_bytes;
  // An unknown option also ends with 0, after the usage text.
  EXPECT_EQ(run->stderr_bytes.find("unknown argument"), std::string::npos) << run->stderr_bytes;
  // The options as the recogniser understood them.
  for (const char* taken : {"4 threads", "5 beams + best of 5", "lang = de", "task = transcribe", "timestamps = 0"}) {
    EXPECT_NE(run->stderr_bytes.find(taken), std::string::npos) << taken << "\n" << run->stderr_bytes;
  }
  ASSERT_TRUE(std::filesystem::exists(wav_ + ".txt"));
  EXPECT_EQ(read_file(wav_ + ".txt").find_first_not_of(" \t\r\n"), std::string::npos);
}

// The model and the recording live below the user's profile, whose name may
// hold letters that the system's code page has not.
TEST_F(RealWhisper, FindsItsFilesBelowAFolderNamedOutsideTheCodePage) {
  const std::string base = temp_dir().string() + "/Łukasz Ωμέγα 日本";
  std::filesystem::create_directories(kiln::path_from_utf8(base));
  const std::string model = base + "/ggml-base.bin";
  const std::string wav = base + "/murvel_rec.wav";
  std::filesystem::copy_file(model_file(), kiln::path_from_utf8(model));
  ASSERT_TRUE(write_wav(wav, std::vector<float>(16000, 0.1f)));
  auto command = kiln::run_sidecar(app(), "whisper-cli");
  ASSERT_TRUE(command) << command.error();
  for (auto& a : whisper_arguments(model, wav)) command->arg(std::move(a));
  command->set_env("GGML_NO_BACKTRACE", "1");

  auto run = kiln::command_output(*command, kRecogniserLimit);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, std::optional<int>(0)) << run->stderr_bytes;
  EXPECT_TRUE(std::filesystem::exists(kiln::path_from_utf8(wav + ".txt"))) << run->stderr_bytes;
}

TEST_F(RealWhisper, WholeDictationTypesNothingAndReportsNoError) {
  press_dictation();
  ASSERT_TRUE(wait_for_samples(16000));
  press_dictation();
  ASSERT_TRUE(wait_until([&] { return !events("transcription-success").empty() || !events("transcription-error").empty(); },
                         kRecogniserLimit));
  ASSERT_TRUE(wait_for_idle_tray());

  EXPECT_TRUE(events("transcription-error").empty()) << events("transcription-error")[0];
  ASSERT_EQ(events("transcription-success").size(), 1u);
  EXPECT_EQ(events("transcription-success")[0], "");
  EXPECT_TRUE(events("injection-error").empty());
  for (const auto& t : typed()) EXPECT_EQ(t, "");
  EXPECT_EQ(cloud_.request_count(), 0u);
  auto history = load_history(app());
  ASSERT_TRUE(history) << history.error();
  EXPECT_TRUE(history->empty());
  EXPECT_EQ(take_stderr().find("failed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(wav_ + ".txt"));
}

#ifdef TALVIK_CRASHING_VULKAN_DRIVER
// A GPU driver that crashes as the recogniser starts it: the dictation runs
// again on the CPU and ends as one without a GPU does.
TEST_F(RealWhisper, AGpuDriverThatCrashesCostsNoDictation) {
  for (const char* variable : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
    ::setenv(variable, TALVIK_CRASHING_VULKAN_DRIVER, 1);
  }
  press_dictation();
  ASSERT_TRUE(wait_for_samples(16000));
  press_dictation();
  const bool ended = wait_until(
      [&] { return !events("transcription-success").empty() || !events("transcription-error").empty(); },
      2 * kRecogniserLimit);
  for (const char* variable : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) ::unsetenv(variable);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(wait_for_idle_tray());

  EXPECT_TRUE(events("transcription-error").empty()) << events("transcription-error")[0];
  ASSERT_EQ(events("transcription-success").size(), 1u);
  EXPECT_EQ(events("transcription-success")[0], "");  // the model has no weights
  EXPECT_NE(take_stderr().find("Recogniser failed on the GPU, running it again on the CPU: Whisper failed: "),
            std::string::npos);
}
#endif

// What the real recogniser does with input it cannot use, as the program
// reports it.
TEST_F(RealWhisper, UnusableInputTable) {
  struct Case {
    const char* name;
    bool bad_model;
    bool wav_written;
    std::vector<float> samples;
    std::optional<std::string> result;  // none: an error starting with "Whisper failed: "
  } cases[] = {
      {"not a model", true, true, std::vector<float>(1600, 0.1f), std::nullopt},
      {"recording missing", false, false, {}, std::nullopt},
      {"recording without samples", false, true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bad_model) {
      write_file(model_file(), "not a model");
    } else {
      std::filesystem::copy_file(TALVIK_EMPTY_MODEL, model_file(), std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove(wav_);
    if (c.wav_written) {
      ASSERT_TRUE(write_wav(wav_, c.samples));
    }

    auto text = transcribe(app(), wav_, 100, DictationMode::Standard);
    if (c.result) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, *c.result);
    } else {
      ASSERT_FALSE(text);
      EXPECT_TRUE(text.error().starts_with("Whisper failed: ")) << text.error();
      EXPECT_GT(text.error().size(), std::string("Whisper failed: ").size());  // the recogniser's own words
    }
    EXPECT_FALSE(std::filesystem::exists(wav_ + ".txt"));
  }
  EXPECT_EQ(cloud_.request_count(), 0u);
}

}  // namespace
}  // namespace talvik::testing
