// The application: windows before setup, setup failure, close requests,
// window and tray calls from other threads, state, exit and plugins.
#include <gtest/gtest.h>

#include <future>

#include "kiln/plugin.h"
#include "kiln/runtime.h"
#include "kiln/tray.h"
#include "kiln_test_util.h"

namespace {

using kiln::AppHandle;
using kiln::Json;
using kiln::testing::TestApp;
using namespace std::chrono_literals;

std::unique_ptr<TestApp> start(kiln::AppBuilder builder, std::shared_ptr<kiln::testing::TestBackend> backend,
                               std::vector<std::string> allowed = {}) {
  auto app = TestApp::start(std::move(builder), kiln::testing::test_context(allowed), std::move(backend));
  EXPECT_TRUE(app) << (app ? "" : app.error());
  return app ? std::move(*app) : nullptr;
}

TEST(AppTest, WindowsAreCreatedMainFirstBeforeSetup) {
  kiln_test::ScratchDir dir;
  auto backend = kiln_test::backend_in(dir);
  std::vector<std::string> at_setup;
  bool setup_on_loop = false;
  kiln::AppBuilder builder;
  builder.plugin(kiln::opener_plugin()).plugin(kiln::shell_plugin()).plugin(kiln::dialog_plugin());
  builder.setup([&](const AppHandle& app) {
    at_setup = backend->window_labels();
    setup_on_loop = kiln::on_loop_thread(app);
    return kiln::ok();
  });
  auto app = start(std::move(builder), backend);
  ASSERT_TRUE(app);
  EXPECT_EQ(at_setup, (std::vector<std::string>{"main", "settings"}));
  EXPECT_TRUE(setup_on_loop);

  auto main = backend->window("main").value();
  EXPECT_EQ(main.start_url, "kiln://localhost/index.html");
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);
  EXPECT_FALSE(backend->window("settings")->visible);
  // The bridge first, then the plugins' scripts in registration order (the
  // shell has none: new-window links are the opener's).
  ASSERT_EQ(main.init_scripts.size(), 3u);
  EXPECT_NE(main.init_scripts[0].find("__KILN__"), std::string::npos);
  EXPECT_NE(main.init_scripts[0].find("windowLabel: \"main\""), std::string::npos);
  EXPECT_NE(main.init_scripts[1].find("plugin:opener|open_url"), std::string::npos);
  EXPECT_NE(main.init_scripts[2].find("plugin:dialog|confirm"), std::string::npos);
  EXPECT_NE(backend->window("settings")->init_scripts[0].find("windowLabel: \"settings\""), std::string::npos);
  // No asset table in this context: the page server says so instead of serving.
  auto served = backend->serve("main", "kiln://localhost/index.html");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "no embedded assets");
}

TEST(AppTest, SetupErrorEndsWith101AndTheFailureLine) {
  kiln_test::ScratchDir dir;
  kiln::AppBuilder builder;
  builder.setup([](const AppHandle&) -> kiln::Status { return kiln::fail("HotKey already registered"); });
  ::testing::internal::CaptureStderr();
  auto app = start(std::move(builder), kiln_test::backend_in(dir));
  ASSERT_TRUE(app);
  auto code = app->wait_for_exit();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: HotKey already registered\n"),
            std::string::npos)
      << err;
}

TEST(AppTest, CloseRequestCanBeRefusedAfterHiding) {
  kiln_test::ScratchDir dir;
  auto backend = kiln_test::backend_in(dir);
  kiln::AppBuilder builder;
  builder.on_window_event([](const kiln::WindowHandle& w, kiln::WindowEvent& ev) {
    if (ev.kind != kiln::WindowEventKind::CloseRequested) return;
    if (kiln::hide_window(w)) ev.prevent_close = true;
  });
  auto app = start(std::move(builder), backend);
  ASSERT_TRUE(app);
  auto closed = backend->request_close("main");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(*closed);
  EXPECT_FALSE(backend->window("main")->visible);
  EXPECT_TRUE(kiln::get_window(app->handle(), "main"));
  EXPECT_TRUE(backend->running());
}

TEST(AppTest, CloseWithoutHandlerRemovesTheWindow) {
  kiln_test::ScratchDir dir;
  auto backend = kiln_test::backend_in(dir);
  auto app = start(kiln::AppBuilder(), backend);
  ASSERT_TRUE(app);
  EXPECT_EQ(backend->request_close("settings").value(), false);
  EXPECT_FALSE(kiln::get_window(app->handle(), "settings"));
  EXPECT_FALSE(backend->window("settings"));
}

TEST(AppTest, WindowCallsFromATaskAreDoneWhenTheyReturn) {
  kiln_test::ScratchDir dir;
  auto backend = kiln_test::backend_in(dir);
  backend->set_monitor(kiln::Monitor{2560, 1440, 1.5});
  auto app = start(kiln::AppBuilder(), backend);
  ASSERT_TRUE(app);
  std::promise<std::optional<kiln::Monitor>> monitor;
  kiln::spawn_task(app->handle(), [&] {
    auto w = kiln::get_window(app->handle(), "settings").value();
    EXPECT_TRUE(kiln::set_window_position(w, {1706.67, 20}));
    EXPECT_TRUE(kiln::show_window(w));
    // Already carried out: the backend shows it.
    EXPECT_TRUE(backend->window("settings")->visible);
    EXPECT_TRUE(kiln::focus_window(w));
    monitor.set_value(kiln::primary_monitor(w).value());
  });
  auto f = monitor.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto m = f.get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->physical_width, 2560u);
  EXPECT_DOUBLE_EQ(m->scale_factor, 1.5);
  auto w = backend->window("settings").value();
  EXPECT_DOUBLE_EQ(w.position.x, 1706.67);
  EXPECT_TRUE(w.focused);
  EXPECT_FALSE(backend->window("main")->focused);

  backend->set_monitor(std::nullopt);
  EXPECT_EQ(kiln::primary_monitor(*kiln::get_window(app->handle(), "main")).value(), std::nullopt);
  EXPECT_FALSE(kiln::get_window(app->handle(), "nope"));
}

TEST(AppTest, StateRegistryAndPaths) {
  kiln_test::ScratchDir dir;
  kiln::AppBuilder builder;
  builder.manage(std::make_shared<int>(42));
  auto app = start(std::move(builder), kiln_test::backend_in(dir));
  ASSERT_TRUE(app);
  auto state = kiln::get_app_state<int>(app->handle());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, 42);
  EXPECT_EQ(kiln::get_app_state<double>(app->handle()), nullptr);
  EXPECT_EQ(kiln::app_data_dir(app->handle()).value(), dir.path() / "roaming" / "org.kiln.test");
  EXPECT_EQ(kiln::temp_folder(app->handle()).value(), dir.path() / "temp");
  EXPECT_EQ(kiln::executable_dir(app->handle()).value(), dir.path() / "bin");
}

// Records its exit, to show exit_app runs every plugin's on_exit on the loop.
class ExitProbe final : public kiln::Plugin {
 public:
  explicit ExitProbe(std::shared_ptr<std::atomic<int>> seen) : seen_(std::move(seen)) {}
  std::string_view name() const override { return "probe"; }
  bool handle(const AppHandle&, kiln::PluginCall&) override { return false; }
  void on_exit(const AppHandle& app) override { seen_->store(kiln::on_loop_thread(app) ? 1 : -1); }

 private:
  std::shared_ptr<std::atomic<int>> seen_;
};

TEST(AppTest, ExitAppFromATaskRunsOnExitThenEndsWithTheCode) {
  kiln_test::ScratchDir dir;
  auto seen = std::make_shared<std::atomic<int>>(0);
  kiln::AppBuilder builder;
  builder.plugin(std::make_unique<ExitProbe>(seen));
  auto app = start(std::move(builder), kiln_test::backend_in(dir));
  ASSERT_TRUE(app);
  kiln::spawn_task(app->handle(), [h = app->handle()] {
    kiln::exit_app(h, 7);
    kiln::exit_app(h, 9);  // the first request wins
  });
  EXPECT_EQ(app->wait_for_exit(), 7);
  EXPECT_EQ(seen->load(), 1);
}

TEST(AppTest, PluginsAddedAtRunTimeAnswerAndNamesAreUnique) {
  kiln_test::ScratchDir dir;
  auto app = start(kiln::AppBuilder(), kiln_test::backend_in(dir), {"plugin:dialog|message"});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->invoke("main", "plugin:dialog|message", {{"message", "x"}}).error(), "plugin dialog not found");
  ASSERT_TRUE(kiln::add_plugin(app->handle(), kiln::dialog_plugin()));
  EXPECT_TRUE(app->invoke("main", "plugin:dialog|message", {{"message", "x"}}));
  EXPECT_FALSE(kiln::add_plugin(app->handle(), kiln::dialog_plugin()));
}

TEST(AppTest, TrayMenuClicksReachTheHandlerAndTitlesChangeFromTasks) {
  kiln_test::ScratchDir dir;
  auto backend = kiln_test::backend_in(dir);
  std::vector<std::string> clicked;
  kiln::AppBuilder builder;
  builder.setup([&](const AppHandle& app) -> kiln::Status {
    auto show = kiln::menu_item_with_id(app, "show", "Show Settings", true, std::nullopt);
    auto quit = kiln::menu_item_with_id(app, "quit", "Quit", true, std::nullopt);
    if (!show || !quit) return kiln::fail("items");
    auto menu = kiln::menu_with_items(app, {*show, *quit});
    if (!menu) return kiln::fail(menu.error());
    kiln::TrayOptions options;
    options.id = "main";
    options.menu = *menu;
    options.icon = kiln::Image{1, 1, {0, 0, 0, 255}};
    options.on_menu_event = [&](const AppHandle& a, const kiln::MenuEvent& ev) {
      clicked.push_back(ev.id);
      if (ev.id == "quit") kiln::exit_app(a, 0);
    };
    auto tray = kiln::build_tray(app, std::move(options));
    if (!tray) return kiln::fail(tray.error());
    return kiln::ok();
  });
  auto app = start(std::move(builder), backend);
  ASSERT_TRUE(app);
  auto tray = backend->tray("main").value();
  ASSERT_EQ(tray.menu.items.size(), 2u);
  EXPECT_EQ(tray.menu.items[0].text, "Show Settings");
  EXPECT_TRUE(tray.menu_on_left_click);
  EXPECT_EQ(tray.title, std::nullopt);

  std::promise<void> done;
  kiln::spawn_task(app->handle(), [&] {
    auto t = kiln::tray_by_id(app->handle(), "main").value();
    EXPECT_TRUE(kiln::set_tray_title(t, "Aufnahme"));
    EXPECT_EQ(backend->tray("main")->title, std::optional<std::string>("Aufnahme"));
    EXPECT_TRUE(kiln::set_tray_icon(t, std::nullopt));
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(backend->tray("main")->icon, std::nullopt);
  EXPECT_FALSE(kiln::tray_by_id(app->handle(), "other"));

  ASSERT_TRUE(backend->click_tray_item("main", "show"));
  ASSERT_TRUE(backend->click_tray_item("main", "quit"));
  EXPECT_EQ(app->wait_for_exit(), 0);
  EXPECT_EQ(clicked, (std::vector<std::string>{"show", "quit"}));

  EXPECT_FALSE(kiln::menu_with_items(app->handle(), {{"a", "A"}, {"a", "again"}}));
}

}  // namespace
