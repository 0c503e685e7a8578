// The command gate and the link opener's address check, on the shipped
// permission set.
#include <gtest/gtest.h>

#include "config/app_context.h"
#include "kiln/context.h"

namespace {

// Shares one CommandAuthority, built from the shipped context, across every test; the helpers
// below turn a command name into an authorize_command call with a made-up page origin.
class GateTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all tests read the same authority; if the
  // build fails, its error text is the message shown.
  static void SetUpTestSuite() {
    auto built = talvik::build_app_context();
    ASSERT_TRUE(built) << built.error();
    authority = built->authority;
  }
  // Static so that SetUpTestSuite can fill it; the tests only read it.
  static std::shared_ptr<kiln::CommandAuthority> authority;

  // The label is passed as both the window and the web-view argument, so a grant matches whether
  // it names windows or web views. `local` chooses between a page on the app's own scheme and a
  // remote https page, which decides whether grants limited to local pages apply.
  static kiln::Result<std::vector<kiln::CommandGrant>> call(std::string_view name,
                                                            std::string_view window = "main",
                                                            bool local = true) {
    kiln::CallOrigin origin;
    origin.local = local;
    origin.url = local ? "kiln://localhost/index.html" : "https://evil.example/";
    return kiln::authorize_command(*authority, name, window, window, origin);
  }
  // The exact text the gate returns for every refusal, whatever its cause, built from the command
  // name alone.
  static std::string refusal(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
  }
};
std::shared_ptr<kiln::CommandAuthority> GateTest::authority;

// Every plugin command the interface sends, including the framework version command, must pass
// from both window labels and match exactly one grant.
TEST_F(GateTest, GrantedCommandsPassFromBothWindows) {
  // Every plugin command the web user interface sends.
  for (std::string_view name : std::initializer_list<std::string_view>{
           "plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|ask",
        "plugin:dialog|message", "plugin:dialog|confirm", "plugin:updater|check",
        "plugin:updater|download_and_install", "plugin:process|exit", "plugin:resources|close",
        "plugin:opener|open_url", "plugin:shell|execute", kiln::kFrameworkVersionCommand}) {
    for (std::string_view window : {"main", "recording-indicator"}) {
      SCOPED_TRACE(std::string(name) + " from " + std::string(window));
      auto access = call(name, window);
      ASSERT_TRUE(access) << access.error();
      // authorize_command returns every grant that matches, so a second matching entry would show
      // up here as a size of 2.
      EXPECT_EQ(access->size(), 1u);
    }
  }
}

// These menu and tray commands are each expected to match two grant entries when called from the
// indicator window.
TEST_F(GateTest, MenuAndTrayKeysCarryTwoGrants) {
  for (std::string_view name : {"plugin:menu|new", "plugin:menu|popup", "plugin:tray|new",
                                "plugin:tray|set_title"}) {
    auto access = call(name, "recording-indicator");
    ASSERT_TRUE(access) << access.error();
    EXPECT_EQ(access->size(), 2u) << name;
  }
}

// Three kinds of refusal, all answered with the same ACL text: names missing from the table, names
// that differ from a granted one in any byte or in case, and granted names called from a window
// the grants do not name or from a remote page.
TEST_F(GateTest, RefusesWithTheAclText) {
  struct Case { const char* name; const char* window; bool local; };
  const Case cases[] = {
      // Not granted at all.
      {"plugin:window|show", "main", true},
      {"plugin:window|hide", "main", true},
      {"plugin:window|set_focus", "recording-indicator", true},
      {"plugin:window|set_position", "main", true},
      {"plugin:window|set_size", "main", true},
      {"plugin:window|create", "main", true},
      {"plugin:window|close", "main", true},
      {"plugin:window|destroy", "main", true},
      {"plugin:webview|webview_show", "main", true},
      {"plugin:webview|webview_hide", "main", true},
      {"plugin:webview|webview_close", "main", true},
      {"plugin:opener|open_path", "main", true},
      {"plugin:shell|open", "main", true},
      {"plugin:app|app_hide", "main", true},
      {"plugin:clipboard-manager|read_text", "main", true},
      {"plugin:global-shortcut|unregister_all", "main", true},
      // The whole name is looked up, byte for byte.
      {"plugin:app|version|x", "main", true},
      {"plugin:app|Version", "main", true},
      {"plugin:App|version", "main", true},
      {"plugin:app", "main", true},
      // Granted, but to other windows or local pages only.
      {"plugin:app|version", "settings", true},
      {"plugin:app|version", "Main", true},
      {"plugin:app|version", "main-2", true},
      {"plugin:app|version", "main", false},
      {"plugin:event|listen", "recording-indicator", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto access = call(c.name, c.window, c.local);
    ASSERT_FALSE(access);
    // The error holds the command name exactly as it was sent, not a normalised form.
    EXPECT_EQ(access.error(), refusal(c.name));
  }
}

// A name without the "plugin:" prefix is an own command: it passes from any window label, even one
// the shipped patterns do not name, as long as the page is local. No grants come back, so the
// result is an empty list.
TEST_F(GateTest, OwnCommandsNeedOnlyALocalPage) {
  for (std::string_view window : {"main", "recording-indicator", "some-other-window"}) {
    auto access = call("get_history", window);
    ASSERT_TRUE(access) << access.error();
    EXPECT_TRUE(access->empty());
  }
  // Without the lower-case prefix a name is an own command; the dispatcher
  // then answers that it does not know it.
  EXPECT_TRUE(call("PLUGIN:app|version"));
  // The same own command from a remote page is refused with the ordinary ACL text.
  auto remote = call("get_history", "main", false);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), refusal("get_history"));
}

// The fetch-channel command passes from a window label that no pattern names and from a remote
// page alike.
TEST_F(GateTest, ChannelFetchIsNeverRefused) {
  EXPECT_TRUE(call(kiln::kFetchChannelDataCommand, "anything", false));
  EXPECT_TRUE(call(kiln::kFetchChannelDataCommand, "main", true));
}

TEST_F(GateTest, DecisionsDoNotDependOnRegisteredPlugins) {
  // No plugin is registered here: the gate decides from the table alone.
  EXPECT_TRUE(call("plugin:store|load"));
  EXPECT_TRUE(call("plugin:global-shortcut|register"));
  // A plugin name that does not appear in the table is refused, registered or not.
  EXPECT_FALSE(call("plugin:nosuchplugin|thing"));
}

// Builds an authority by hand, without the shipped files, to pin the rules one at a time: denials
// beat grants, own commands depend on own_command_manifest, remote grants check the page address,
// and either the window or the web-view label may match.
TEST(Gate, DeniedCommandsWinAndOwnCommandsFollowTheManifestFlag) {
  auto main_pattern = kiln::GlobPattern::compile("main");
  ASSERT_TRUE(main_pattern);
  kiln::CommandGrant grant;
  grant.windows = {*main_pattern};
  kiln::CommandAuthority a;
  a.allowed["plugin:x|y"] = {grant};
  a.allowed["own"] = {grant};
  a.denied["plugin:x|y"] = {grant};
  kiln::CallOrigin local;
  // The same grant sits under both allowed and denied, and the denial wins.
  EXPECT_EQ(kiln::authorize_command(a, "plugin:x|y", "main", "main", local).error(),
            "Command plugin:x|y not allowed by ACL");
  // With the flag set, an own command passes only if allowed lists it: "own" is listed and
  // "other_own" is not.
  a.own_command_manifest = true;
  EXPECT_TRUE(kiln::authorize_command(a, "own", "main", "main", local));
  EXPECT_FALSE(kiln::authorize_command(a, "other_own", "main", "main", local));

  // Remote grants match only pages whose address the pattern accepts.
  auto remote_pattern = kiln::GlobPattern::compile("https://trusted.example/*");
  ASSERT_TRUE(remote_pattern);
  kiln::CommandGrant remote;
  // A grant with context.local false applies only to remote pages, and then only to addresses its
  // remote_url pattern accepts.
  remote.context.local = false;
  remote.context.remote_url = *remote_pattern;
  remote.windows = {*main_pattern};
  a.allowed["plugin:x|z"] = {remote};
  EXPECT_TRUE(kiln::authorize_command(a, "plugin:x|z", "main", "main",
                                      {false, "https://trusted.example/page"}));
  EXPECT_FALSE(kiln::authorize_command(a, "plugin:x|z", "main", "main",
                                       {false, "https://other.example/page"}));
  // A local origin does not match a grant meant only for remote pages.
  EXPECT_FALSE(kiln::authorize_command(a, "plugin:x|z", "main", "main", local));

  // Either the web-view patterns or the window patterns may match.
  kiln::CommandGrant by_webview;
  by_webview.webviews = {*main_pattern};
  a.allowed["plugin:x|w"] = {by_webview};
  // The third argument is matched against the grant's window patterns and the fourth against its
  // web-view patterns. This grant names only web views, so it passes when the web-view label is
  // "main" and fails when only the window label is.
  EXPECT_TRUE(kiln::authorize_command(a, "plugin:x|w", "other", "main", local));
  EXPECT_FALSE(kiln::authorize_command(a, "plugin:x|w", "main", "other", local));
}

TEST_F(GateTest, OpenerAllowsMailTelephoneAndWebAddressesOnly) {
  auto access = call("plugin:opener|open_url");
  ASSERT_TRUE(access);
  struct Case { const char* url; bool allowed; };
  const Case cases[] = {
      {"https://example.com/legal?x=1", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+49301234567", true},
      {"HTTPS://example.com", false},  // the patterns are lower case
      {"Mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"https:example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // std::nullopt means no program is named to open the address with.
    auto checked = kiln::check_open_url(*authority, *access, c.url, std::nullopt);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!checked) {
      // The refusal text is the fixed prefix followed by the address exactly as given.
      EXPECT_EQ(checked.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST_F(GateTest, OpenerRefusesEveryNamedProgram) {
  auto access = call("plugin:opener|open_url");
  ASSERT_TRUE(access);
  // Naming a program is refused even for an address that passes on its own.
  auto checked = kiln::check_open_url(*authority, *access, "https://example.com", "firefox");
  ASSERT_FALSE(checked);
  // With a program named, the refusal text adds " with " and the program's name.
  EXPECT_EQ(checked.error(), "Not allowed to open url https://example.com with firefox");
}

// An allow entry that carries an "app" admits only that program. An entry without one admits only
// a call that names no program, so "other" is refused even though the URL-only entry matches the
// address. A deny entry overrides the allow entries.
TEST(Opener, ScopeRulesForProgramsAndDenials) {
  kiln::CommandAuthority a;
  a.global_scopes["opener"].allow = {kiln::Json{{"url", "https://*"}, {"app", "browser"}},
                                     kiln::Json{{"url", "https://*"}}};
  a.global_scopes["opener"].deny = {kiln::Json{{"url", "https://blocked.example/*"}}};
  EXPECT_TRUE(kiln::check_open_url(a, {}, "https://a.example", std::nullopt));
  EXPECT_TRUE(kiln::check_open_url(a, {}, "https://a.example", "browser"));
  EXPECT_FALSE(kiln::check_open_url(a, {}, "https://a.example", "other"));
  EXPECT_FALSE(kiln::check_open_url(a, {}, "https://blocked.example/x", std::nullopt));
  // Command scopes named by the access are consulted too.
  kiln::CommandGrant g;
  // scope_id ties this grant to command_scopes[7]. That scope's deny applies only when the grant
  // is among those passed in, which is why the call with no grants at 235 still succeeds.
  g.scope_id = 7;
  a.command_scopes[7].deny = {kiln::Json{{"url", "https://a.example"}}};
  EXPECT_FALSE(kiln::check_open_url(a, {g}, "https://a.example", std::nullopt));
  EXPECT_TRUE(kiln::check_open_url(a, {}, "https://a.example", std::nullopt));
}

}  // namespace
