// A running talvik core on the in-process backend, with a scripted
// microphone, the stand-in whisper-cli and a local cloud.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiln/testing/test_backend.h"
#include "lib/app_state.h"
#include "test_http_server.h"

namespace talvik::testing {

inline constexpr std::chrono::seconds kWaitLimit{20};

// Polls pred until it holds or the limit passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit);

// A one-channel device with a second of a 0.1-amplitude tone at 16000 Hz,
// cut into 10 buffers.
kiln::testing::ScriptedDevice tone_device(std::string name = "Mic", uint32_t rate = 16000, uint16_t channels = 1,
                                          double seconds = 1.0, float amplitude = 0.1f);

// What the keyboard received, as UTF-8; Return and Tab presses as "\n" and "\t".
std::string typed_text(const std::vector<kiln::platform::KeyEvent>& batch);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the core (configure_app with setup, tray and shortcuts) with these
  // microphones; a model file is put in place unless with_model is false.
  void start(std::vector<kiln::testing::ScriptedDevice> devices = {tone_device()},
             std::optional<size_t> default_index = 0, bool with_model = true);

  kiln::AppHandle app() const { return app_->handle(); }
  kiln::testing::TestBackend& backend() const { return app_->backend(); }
  AppState& state() const { return *state_; }

  void set_setting(const std::string& key, const kiln::Json& value);
  std::filesystem::path data_dir() const;
  std::filesystem::path model_file() const;
  std::filesystem::path temp_dir() const { return root_ / "tmp"; }
  // The user's own folder in temp_dir() that holds the recordings.
  std::filesystem::path recording_dir() const;
  std::filesystem::path root() const { return root_; }

  // Presses the dictation (Alt+Q) or translation (Alt+W) shortcut; a press
  // that stops a recording returns once recording-finished has been sent.
  void press_dictation();
  void press_translation();
  void press(const kiln::Shortcut& shortcut);

  // Event names seen by the main window, in order, and the payloads of one.
  std::vector<std::string> event_names() const;
  std::vector<kiln::Json> events(const std::string& name) const;
  bool wait_for_event(const std::string& name, size_t count = 1) const;
  void clear_events();

  // Waits until the microphone's buffers have all arrived.
  bool wait_for_samples(size_t count) const;
  // Waits until the dictation task has run its end steps (tray title empty).
  bool wait_for_idle_tray() const;
  std::optional<std::string> tray_title() const;
  bool indicator_visible() const;
  std::vector<std::string> typed() const;

  // Lines written to standard error since the last call.
  std::string take_stderr();

  TestHttpServer cloud_;
  // How the name of the test's own folder (the data and temporary folders'
  // parent) begins; set before SetUp.
  std::string root_prefix_ = "talvik-pipeline-";

 private:
  std::filesystem::path root_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<kiln::testing::TestApp> app_;
  int saved_stderr_ = -1;
  size_t stderr_taken_ = 0;
};

}  // namespace talvik::testing
