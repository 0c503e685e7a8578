// A running core on the in-process backend, with its own data folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "kiln/plugin.h"
#include "kiln/shortcut.h"
#include "kiln/store.h"
#include "kiln/testing/test_backend.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "lib/run.h"

namespace talvik::testing {

// Name of the subfolder, under the roaming data folder, that holds the core's store files;
// data_dir() joins it onto root_/data.
inline constexpr std::string_view kTestIdentifier = "org.kiln.test";

// The program's two windows, on the framework's test context.
inline kiln::AppContext core_context() {
  std::vector<std::string> commands(kCommandNames.begin(), kCommandNames.end());
  // The test context is given every name in kCommandNames. Only the window list is then replaced.
  kiln::AppContext context = kiln::testing::test_context(commands);
  kiln::WindowDefinition main;
  main.label = "main";
  main.url = "index.html";
  main.title = "talvik";
  kiln::WindowDefinition indicator;
  indicator.label = "recording-indicator";
  indicator.url = "/recording-indicator";
  // The recording indicator starts hidden and unfocused, so only "main" is shown at start.
  indicator.visible = false;
  indicator.focus = false;
  context.config.windows = {main, indicator};
  return context;
}

// The error text, or empty when there is none.
template <class T>
std::string error_text(const kiln::Result<T>& result) {
  // error() is read only when the result is false.
  return result ? std::string() : result.error();
}

inline kiln::Shortcut alt(kiln::KeyCode key) { return kiln::make_shortcut(kiln::modifier::Alt, key); }

// Waits for a condition that another thread makes true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds{10}) {
  // The condition is checked before the deadline, so it runs at least once even with a zero limit.
  // After that it is polled every 5 ms. The function returns false once the limit has passed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return true;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Two random numbers in the folder name keep concurrently running tests from sharing files.
    root_ = std::filesystem::temp_directory_path() /
            ("talvik-core-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "temp");
    backend_ = std::make_shared<kiln::testing::TestBackend>();
    // Both folders lie under root_, so TearDown removes everything the core wrote.
    backend_->set_roaming_data_dir(root_ / "data");
    backend_->set_temp_dir(root_ / "temp");
  }
  void TearDown() override {
    // The app is stopped before its folder is deleted.
    app_.reset();
    // Errors from removing the folder are ignored, so a leftover file cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Starts the core as start-up wires it; fails the test when it cannot.
  void start() {
    // Each start gets a new AppState, so a test that calls TearDown, SetUp and start again begins
    // from empty state.
    state_ = std::make_shared<AppState>();
    auto app = kiln::testing::TestApp::start(configure_app(state_), core_context(), backend_);
    // On failure the test is marked failed and start returns early, leaving app_ empty.
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
  }

  std::filesystem::path data_dir() const { return root_ / "data" / kTestIdentifier; }
  std::filesystem::path store_file(std::string_view name) const { return data_dir() / name; }

  // Written before start: the store reads a file on its first open.
  void write_store_file(std::string_view name, const std::string& text) {
    std::filesystem::create_directories(data_dir());
    // Binary mode writes the text byte for byte, with no newline conversion.
    std::ofstream(store_file(name), std::ios::binary) << text;
  }
  std::optional<kiln::Json> read_store_file(std::string_view name) const {
    std::ifstream in(store_file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions yields a discarded value on bad JSON. That case returns nullopt,
    // just like a missing file.
    auto json = kiln::Json::parse(text.str(), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
  }

  kiln::Result<kiln::Json> invoke(const std::string& cmd, kiln::Json args = kiln::Json::object()) {
    // Every command is invoked as if it came from the "main" window.
    return backend_->invoke("main", cmd, std::move(args));
  }
  kiln::AppHandle handle() const { return app_->handle(); }
  kiln::testing::TestBackend& backend() { return *backend_; }

  std::filesystem::path root_;
  std::shared_ptr<kiln::testing::TestBackend> backend_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<kiln::testing::TestApp> app_;
};

}  // namespace talvik::testing
