#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>

#include "core_fixture.h"
#include "lib/setup.h"
#include "lib/tray_status.h"

namespace talvik::testing {
namespace {

using namespace std::chrono_literals;

class StartupTest : public CoreTest {
 protected:
  // Runs the whole program on a thread, as main does.
  void launch(StartOptions options) {
    options.backend = backend_;
    if (!options.build_context) options.build_context = [] { return kiln::Result<kiln::AppContext>(core_context()); };
    program_ = std::async(std::launch::async, [options] { return run_with(options); });
  }
  void launch() { launch(StartOptions{}); }
  // The loop runs and setup has finished. Setup runs before the loop's first
  // task, so the answer to any call comes after it; the tray says it went well.
  bool wait_until_set_up() {
    if (!backend().wait_until_running() || !eventually([&] { return backend().window("main").has_value(); }))
      return false;
    auto answer = backend().invoke("main", "no_such_command");
    if (!answer && (answer.error().starts_with("timed out") || answer.error().starts_with("the event loop ended")))
      return false;
    return backend().tray("main").has_value();
  }
  std::optional<int> exit_code(std::chrono::milliseconds limit = 20s) {
    if (program_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return program_.get();
  }
  void TearDown() override {
    if (program_.valid() && program_.wait_for(0s) != std::future_status::ready) {
      (void)backend().click_tray_item("main", "quit");
      program_.wait_for(20s);
    }
    CoreTest::TearDown();
  }

  std::future<int> program_;
};

// The one start-up failure the user saw, a message dialog with the line of
// standard error; empty text when there was none or more.
std::string failure_dialog(kiln::testing::TestBackend& backend) {
  auto dialogs = backend.dialogs();
  if (dialogs.size() != 1) return "";
  const auto& d = dialogs[0];
  if (d.kind != kiln::platform::DialogRequest::Kind::Message || d.level != "error" || d.title.empty()) return "";
  return d.message + "\n";
}

TEST_F(StartupTest, StartsIntoTheTrayWithBothWindowsAndShortcuts) {
  launch();
  ASSERT_TRUE(wait_until_set_up());

  EXPECT_EQ(backend().window_labels(), (std::vector<std::string>{"main", "recording-indicator"}));
  auto tray = backend().tray("main");
  ASSERT_TRUE(tray.has_value());
  ASSERT_EQ(tray->menu.items.size(), 2u);
  EXPECT_EQ(tray->menu.items[0].id, "show");
  EXPECT_EQ(tray->menu.items[0].text, "Show Settings");
  EXPECT_EQ(tray->menu.items[1].id, "quit");
  EXPECT_EQ(tray->menu.items[1].text, "Quit");
  for (const auto& item : tray->menu.items) {
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator.has_value());
  }
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_FALSE(tray->title.has_value());
  ASSERT_TRUE(tray->icon.has_value());
  EXPECT_EQ(tray->icon->width, 512u);
  EXPECT_EQ(tray->icon->height, 512u);

  // A fresh installation registers the built-in combinations.
  EXPECT_EQ(backend().registered_hotkeys(), (std::vector<kiln::Shortcut>{alt(kiln::KeyCode::KeyQ), alt(kiln::KeyCode::KeyW)}));

  // The state is registered: a command that uses it answers.
  EXPECT_EQ(backend().invoke("main", "set_auth_token", {{"token", "t"}}).value(), kiln::Json(nullptr));

  ASSERT_EQ(error_text(backend().click_tray_item("main", "quit")), "");
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(StartupTest, CloseRequestsHideTheWindowsAndShowSettingsBringsMainBack) {
  launch();
  ASSERT_TRUE(wait_until_set_up());
  ASSERT_TRUE(backend().window("main")->visible);

  auto kept = backend().request_close("main");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_TRUE(*kept);
  EXPECT_FALSE(backend().window("main")->visible);
  EXPECT_TRUE(backend().request_close("recording-indicator").value());
  EXPECT_EQ(backend().window_labels(), (std::vector<std::string>{"main", "recording-indicator"}));
  // The program keeps running with its shortcuts.
  EXPECT_EQ(backend().registered_hotkeys().size(), 2u);

  ASSERT_EQ(error_text(backend().click_tray_item("main", "show")), "");
  EXPECT_TRUE(backend().window("main")->visible);
  EXPECT_TRUE(backend().window("main")->focused);
  EXPECT_FALSE(backend().window("recording-indicator")->visible);
}

TEST_F(CoreTest, TrayMenuIgnoresOtherIds) {
  start();
  ASSERT_TRUE(backend().request_close("main").value());
  kiln::run_on_loop(handle(), [&] {
    handle_tray_menu_event(handle(), {"Quit"});
    handle_tray_menu_event(handle(), {"show "});
  });
  EXPECT_FALSE(app_->wait_for_exit(0ms).has_value());
  EXPECT_FALSE(backend().window("main")->visible);
}

TEST_F(StartupTest, QuitSavesTheStoresOnTheWayOut) {
  launch();
  ASSERT_TRUE(wait_until_set_up());
  ASSERT_TRUE(backend().invoke("main", "save_vocab", {{"vocab", "Kubernetes, Talvik"}}).has_value());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(store_file("settings.json")); }));
  // Only the save at the end can bring the file back.
  std::filesystem::remove(store_file("settings.json"));

  ASSERT_EQ(error_text(backend().click_tray_item("main", "quit")), "");
  ASSERT_EQ(exit_code(), 0);
  auto saved = read_store_file("settings.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["vocab"], "Kubernetes, Talvik");
}

TEST_F(StartupTest, FirstRunWritesAnEmptySettingsObjectOnQuit) {
  launch();
  ASSERT_TRUE(wait_until_set_up());
  ASSERT_EQ(error_text(backend().click_tray_item("main", "quit")), "");
  ASSERT_EQ(exit_code(), 0);
  EXPECT_EQ(read_store_file("settings.json"), kiln::Json::object());
}

// Damaged files nested far too deep once crashed every start: now they read
// as unreadable, the defaults apply and the content is kept aside at Quit.
TEST_F(StartupTest, FilesNestedTooDeepStartWithDefaultsAndAreKeptAside) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string settings = R"({"shortcut":)" + deep + "}";
  const std::string history = R"({"history":)" + deep + "}";
  write_store_file("settings.json", settings);
  write_store_file("history.json", history);
  launch();
  ASSERT_TRUE(wait_until_set_up());
  EXPECT_EQ(backend().invoke("main", "get_history").value(), kiln::Json::array());
  ASSERT_EQ(error_text(backend().click_tray_item("main", "quit")), "");
  ASSERT_EQ(exit_code(), 0);
  for (const auto& [name, text] : {std::pair{"settings.json", settings}, std::pair{"history.json", history}}) {
    SCOPED_TRACE(name);
    std::ifstream aside(store_file(std::string(name) + ".unreadable-1"), std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept.size(), text.size());
    EXPECT_TRUE(read_store_file(name).has_value());
  }
}

TEST_F(StartupTest, TakenShortcutEndsStartUpWith101) {
  // Another copy of the program holds the dictation shortcut.
  backend().mark_taken(alt(kiln::KeyCode::KeyQ));
  ::testing::internal::CaptureStderr();
  launch();
  const auto code = exit_code();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: "), std::string::npos) << err;
  // Standard error of a windowed program is seen by nobody: a dialog says the same.
  EXPECT_EQ(failure_dialog(backend()), err);
  // Refused at the first registration: the translation shortcut never came.
  EXPECT_TRUE(backend().registered_hotkeys().empty());
}

// A second start of the same user's program brings the running copy's main
// window to the front and ends, before it has a window, a tray icon or a
// shortcut of its own. A copy with another data folder is a program of its own.
TEST_F(StartupTest, SecondStartShowsTheRunningCopyAndEnds) {
  launch();
  ASSERT_TRUE(wait_until_set_up());
  ASSERT_TRUE(backend().request_close("main").value());
  ASSERT_FALSE(backend().window("main")->visible);

  auto start_beside = [&](const std::filesystem::path& data) {
    auto other = std::make_shared<kiln::testing::TestBackend>();
    other->share_instances_with(backend());
    std::filesystem::create_directories(data);
    other->set_roaming_data_dir(data);
    other->set_temp_dir(root_ / "temp");
    StartOptions options;
    options.backend = other;
    options.build_context = [] { return kiln::Result<kiln::AppContext>(core_context()); };
    return std::pair{other, std::async(std::launch::async, [options] { return run_with(options); })};
  };

  auto [second, second_run] = start_beside(root_ / "data");
  ASSERT_EQ(second_run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second_run.get(), 0);
  EXPECT_TRUE(second->window_labels().empty());
  EXPECT_TRUE(second->trays().empty());
  EXPECT_TRUE(second->registered_hotkeys().empty());
  EXPECT_TRUE(second->dialogs().empty());
  EXPECT_TRUE(eventually([&] {
    auto main = backend().window("main");
    return main && main->visible && main->focused;
  }));
  EXPECT_EQ(backend().registered_hotkeys().size(), 2u);

  auto [other, other_run] = start_beside(root_ / "other-data");
  EXPECT_TRUE(eventually([&] { return other->tray("main").has_value(); }));
  (void)other->click_tray_item("main", "quit");
  ASSERT_EQ(other_run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(other_run.get(), 0);
  EXPECT_EQ(other->window_labels(), (std::vector<std::string>{"main", "recording-indicator"}));
}

TEST_F(StartupTest, ContextFailureEndsWith101AndOneLine) {
  struct Case {
    const char* name;
    std::function<kiln::Result<kiln::AppContext>()> build;
    std::string line;
  } cases[] = {
      {"failure", [] { return kiln::Result<kiln::AppContext>(kiln::fail("broken asset table")); },
       "error while building the application context: broken asset table\n"},
      {"exception", []() -> kiln::Result<kiln::AppContext> { throw std::runtime_error("bad pattern"); },
       "error while building the application context: unexpected exception: bad pattern\n"},
      {"unknown exception", []() -> kiln::Result<kiln::AppContext> { throw 7; },
       "error while building the application context: unexpected exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    StartOptions options;
    options.build_context = c.build;
    launch(options);
    const auto code = exit_code();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(failure_dialog(backend()), c.line);
    EXPECT_EQ(backend().dialogs().front().title, "talvik");
    EXPECT_FALSE(backend().running());
    EXPECT_TRUE(backend().window_labels().empty());
    backend_ = std::make_shared<kiln::testing::TestBackend>();  // the next case's dialogs alone
  }
}

TEST_F(StartupTest, ContextIsBuiltOnAWorkerThread) {
  std::thread::id builder_thread;
  StartOptions options;
  options.build_context = [&builder_thread] {
    builder_thread = std::this_thread::get_id();
    return kiln::Result<kiln::AppContext>(core_context());
  };
  const int code_for_quit = [&] {
    launch(options);
    if (!wait_until_set_up()) return -1;
    (void)backend().click_tray_item("main", "quit");
    return exit_code().value_or(-2);
  }();
  EXPECT_EQ(code_for_quit, 0);
  EXPECT_NE(builder_thread, std::thread::id());
  EXPECT_NE(builder_thread, std::this_thread::get_id());
}

TEST_F(StartupTest, ThreadFailureEndsWith101) {
  ::testing::internal::CaptureStderr();
  StartOptions options;
  options.context_stack_bytes = size_t{1} << 62;  // no system gives a thread this much
  launch(options);
  const auto code = exit_code();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("unable to create thread with 8MiB stack"), std::string::npos) << err;
  EXPECT_EQ(failure_dialog(backend()), err);
}

TEST(TrayIcon, EmbeddedImageIs512SquareRgba) {
  const auto png = tray_icon_png();
  ASSERT_GT(png.size(), 33u);
  auto image = kiln::image_from_png(png);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 512u);
  EXPECT_EQ(image->height, 512u);
  EXPECT_EQ(png[25], 6) << "colour type RGBA";
  EXPECT_EQ(png[24], 8) << "8 bits per channel";
}

}  // namespace
}  // namespace talvik::testing
