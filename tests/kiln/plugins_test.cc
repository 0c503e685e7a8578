// The plugins' page commands: opener scope, shell refusal, dialogs, process,
// clipboard, updater and the read-only window queries.
#include <gtest/gtest.h>

#include "kiln/plugin.h"
#include "kiln_test_util.h"

namespace {

using kiln::Json;
using kiln::testing::TestApp;

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these commands are granted to the pages. Any other command, such as plugin:shell|open
    // in ShellStartsNothingAndItsOpenIsNotGranted, is refused by the ACL before its plugin sees
    // it.
    auto context = kiln::testing::test_context(
        {"plugin:opener|open_url", "plugin:shell|execute", "plugin:dialog|ask", "plugin:dialog|confirm",
         "plugin:dialog|message", "plugin:dialog|open", "plugin:process|exit", "plugin:clipboard-manager|write_text",
         "plugin:updater|check", "plugin:updater|download_and_install", "plugin:window|get_all_windows",
         "plugin:window|is_visible", "plugin:window|title", "plugin:window|primary_monitor",
         "plugin:window|scale_factor", "plugin:window|inner_size", "plugin:window|cursor_position",
         "plugin:path|join", "plugin:path|basename", "plugin:path|resolve_directory"});
    kiln::ScopeLists opener;
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
      opener.allow.push_back(Json{{"url", pattern}});
    // The scope is installed globally under the plugin's name, so it governs calls to the opener
    // from every window.
    context.authority->global_scopes["opener"] = opener;
    // The main window gets a known title, so plugin:window|title in ReadOnlyWindowAndPathQueries
    // has an exact value to compare.
    context.config.windows[0].title = "talvik";
    kiln::AppBuilder builder;
    builder.plugin(kiln::opener_plugin())
        .plugin(kiln::shell_plugin())
        .plugin(kiln::dialog_plugin())
        .plugin(kiln::process_plugin())
        .plugin(kiln::clipboard_plugin())
        .plugin(kiln::updater_plugin())
        .plugin(kiln::store_plugin());
    // backend_in(dir_) roots the backend's folders in the scratch directory, so resolve_directory
    // below answers a path under dir_.
    auto started = TestApp::start(std::move(builder), std::move(context), kiln_test::backend_in(dir_));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null app_.
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
  }
  // The backend records what the plugins did (opened URLs, dialogs, clipboard text), which the
  // tests assert on.
  kiln::testing::TestBackend& backend() { return app_->backend(); }

  // dir_ is declared before app_, and members are destroyed in reverse order, so the app shuts
  // down while its folder still exists.
  kiln_test::ScratchDir dir_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(PluginsTest, OpenerOpensOnlyWhatItsScopeAllows) {
  // One allowed URL per allowed scheme. These two are the only URLs that must reach the backend,
  // in this order.
  ASSERT_TRUE(app_->invoke("main", "plugin:opener|open_url", {{"url", "https://example.com/legal"}}));
  ASSERT_TRUE(app_->invoke("main", "plugin:opener|open_url", {{"url", "mailto:hi@example.com"}}));
  struct Case {
    Json args;
    std::string error;
  };
  // The exact refusal texts cover four cases. A scheme outside the scope is refused. So is an
  // upper-case scheme. A "with" program is refused even for an allowed URL. An embedded newline is
  // refused with the URL quoted and escaped.
  const std::vector<Case> refused = {
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "HTTPS://example.com"}}, "Not allowed to open url HTTPS://example.com"},
      {{{"url", "https://example.com"}, {"with", "firefox"}}, "Not allowed to open url https://example.com with firefox"},
      {{{"url", "https://example.com/\nfile:///etc/passwd"}},
       R"(Not allowed to open url with a control character: "https://example.com/\nfile:///etc/passwd")"},
  };
  // .error() on each answer requires every call to fail with exactly that text.
  for (const auto& c : refused) EXPECT_EQ(app_->invoke("main", "plugin:opener|open_url", c.args).error(), c.error);
  // Only the two accepted calls appear, in call order; refusals add nothing.
  EXPECT_EQ(backend().opened_urls(), (std::vector<std::string>{"https://example.com/legal", "mailto:hi@example.com"}));
}

// The views never leave the app's pages and open no window; a link the
// user clicked opens with the default handler when the opener's scope allows it.
TEST_F(PluginsTest, ViewsStayOnTheAppsPagesAndClickedLinksOpenOutside) {
  using Nav = kiln::platform::NavigationRequest;
  struct Case {
    Nav navigation;
    bool goes_on;
  };
  const std::vector<Case> cases = {
      {{"kiln://localhost/index.html", false, false}, true},
      {{"kiln://localhost/#/legal", false, true}, true},
      {{"kiln://localhost", false, false}, true},
      {{"kiln://localhost.evil.net/", false, true}, false},
      {{"kiln://localhost/index.html", true, true}, false},
      {{"http://127.0.0.2:8765/evil.html", false, false}, false},  // a script's, not opened
      {{"http://127.0.0.2:8765/evil.html", false, true}, false},   // opened
      {{"https://example.com/popup", true, false}, false},         // a script's window, not opened
      {{"https://example.com/new", true, true}, false},            // opened
      {{"mailto:hi@example.com", false, true}, false},             // opened
      {{"file:///etc/passwd", false, true}, false},
      {{"about:blank", false, false}, false},
      {{"javascript:alert(1)", false, true}, false},
      {{"HTTPS://example.com/", false, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.navigation.url);
    // The answer is whether the view keeps loading. A failure of the call itself is fatal for the
    // test.
    auto went = backend().navigate("main", c.navigation);
    ASSERT_TRUE(went) << went.error();
    EXPECT_EQ(*went, c.goes_on);
  }
  // The opening comes later from the loop; a call after it has seen them all.
  ASSERT_TRUE(app_->invoke("main", "plugin:path|basename", {{"path", "a/b"}}));
  // These are the three clicked URLs whose scheme is in the scope, in request order. kiln, file,
  // javascript and upper-case HTTPS do not match.
  EXPECT_EQ(backend().opened_urls(), (std::vector<std::string>{"http://127.0.0.2:8765/evil.html",
                                                               "https://example.com/new", "mailto:hi@example.com"}));
}

TEST_F(PluginsTest, ShellStartsNothingAndItsOpenIsNotGranted) {
  // Running sh is refused; only that the message names the program is checked.
  auto exec = app_->invoke("main", "plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "true"}}});
  ASSERT_FALSE(exec);
  EXPECT_NE(exec.error().find("sh"), std::string::npos);
  // shell|open is not in SetUp's granted list, so the ACL refuses it with this fixed text.
  EXPECT_EQ(app_->invoke("main", "plugin:shell|open", {{"path", "https://example.com"}}).error(),
            "Command plugin:shell|open not allowed by ACL");
  // Neither the refused execute nor the refused open may have opened anything.
  EXPECT_TRUE(backend().opened_urls().empty());
}

TEST_F(PluginsTest, DialogsAnswerWithTheUsersChoice) {
  // One false answer is queued, and the ask consumes it. The later confirm, with nothing queued,
  // is expected to answer true.
  backend().queue_dialog_answer(false);
  EXPECT_EQ(app_->invoke("main", "plugin:dialog|ask",
                         {{"message", "Install?"}, {"title", "Update"}, {"kind", "info"},
                          {"yesButtonLabel", "Ja"}, {"noButtonLabel", "Nein"}})
                .value(),
            Json(false));
  EXPECT_EQ(app_->invoke("main", "plugin:dialog|confirm", {{"message", "Sure?"}}).value(), Json(true));
  EXPECT_EQ(app_->invoke("main", "plugin:dialog|message", {{"message", "Fehler"}}).value(), Json());
  // Four calls leave three recorded dialogs, and index 2 is the message, so the file-open call is
  // not recorded among them.
  EXPECT_EQ(app_->invoke("main", "plugin:dialog|open", Json::object()).value(), Json());
  auto dialogs = backend().dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].kind, kiln::platform::DialogRequest::Kind::Ask);
  EXPECT_EQ(dialogs[0].yes_label, "Ja");
  EXPECT_EQ(dialogs[0].no_label, "Nein");
  EXPECT_EQ(dialogs[0].title, "Update");
  EXPECT_EQ(dialogs[2].message, "Fehler");
  // An ask without a message fails. It runs after the size check, so whether it records anything
  // is not checked.
  EXPECT_FALSE(app_->invoke("main", "plugin:dialog|ask", Json::object()));  // no message
}

TEST_F(PluginsTest, ClipboardWritesAndReportsFailure) {
  // Non-ASCII text must come back from the backend byte for byte.
  ASSERT_TRUE(app_->invoke("main", "plugin:clipboard-manager|write_text", {{"text", "Grüße"}}));
  EXPECT_EQ(backend().clipboard_text(), std::optional<std::string>("Grüße"));
  // From here on the backend fails clipboard writes, and the page must receive that text
  // unchanged.
  backend().set_clipboard_error("clipboard is busy");
  EXPECT_EQ(app_->invoke("main", "plugin:clipboard-manager|write_text", {{"text", "x"}}).error(), "clipboard is busy");
}

TEST_F(PluginsTest, UpdaterAnswersAClearError) {
  // Both updater commands answer with one fixed error text.
  for (const char* cmd : {"plugin:updater|check", "plugin:updater|download_and_install"})
    EXPECT_EQ(app_->invoke("main", cmd, Json::object()).error(), "updater is not available in this build");
}

TEST_F(PluginsTest, ProcessExitEndsTheRunWithTheCode) {
  // The exit call itself succeeds; code 3 becomes visible only through wait_for_exit.
  EXPECT_TRUE(app_->invoke("main", "plugin:process|exit", {{"code", 3}}));
  EXPECT_EQ(app_->wait_for_exit(), 3);
}

TEST_F(PluginsTest, ReadOnlyWindowAndPathQueries) {
  // The monitor, 1920x1080 at scale 2.0, is set before the window queries read it.
  backend().set_monitor(kiln::Monitor{1920, 1080, 2.0});
  // Two windows exist, main and settings. Without a label, a query is about the calling window,
  // main.
  EXPECT_EQ(app_->invoke("main", "plugin:window|get_all_windows").value(), Json::array({"main", "settings"}));
  EXPECT_EQ(app_->invoke("main", "plugin:window|is_visible").value(), Json(true));
  // The label argument queries a window other than the caller's; settings is not visible.
  EXPECT_EQ(app_->invoke("main", "plugin:window|is_visible", {{"label", "settings"}}).value(), Json(false));
  EXPECT_EQ(app_->invoke("main", "plugin:window|title").value(), Json("talvik"));
  EXPECT_EQ(app_->invoke("main", "plugin:window|scale_factor").value(), Json(2.0));
  EXPECT_EQ(app_->invoke("main", "plugin:window|inner_size").value(), (Json{{"width", 1600}, {"height", 1200}}));
  EXPECT_EQ(app_->invoke("main", "plugin:window|primary_monitor").value()["size"],
            (Json{{"width", 1920}, {"height", 1080}}));
  // cursor_position is granted, yet it is expected to fail.
  EXPECT_FALSE(app_->invoke("main", "plugin:window|cursor_position"));
  // Joining works lexically: a, b, ../c.txt gives a/b/../c.txt, which normalizes to a/c.txt.
  EXPECT_EQ(app_->invoke("main", "plugin:path|join", {{"paths", {"a", "b", "../c.txt"}}}).value(), Json("a/c.txt"));
  EXPECT_EQ(app_->invoke("main", "plugin:path|basename", {{"path", "/x/y/model.bin"}}).value(), Json("model.bin"));
  // AppData resolves to roaming/org.kiln.test under the scratch folder. lexically_normal and
  // generic_string give forward slashes, so the comparison holds on every platform.
  EXPECT_EQ(app_->invoke("main", "plugin:path|resolve_directory", {{"directory", "AppData"}, {"path", "models"}}).value(),
            Json((dir_.path() / "roaming" / "org.kiln.test" / "models").lexically_normal().generic_string()));
}

}  // namespace
