#include "core_fixture.h"
#include "lib/shortcuts.h"
#include "standins.h"

namespace talvik::testing {
namespace {

using kiln::Json;
using kiln::KeyCode;
namespace mod = kiln::modifier;

class ShortcutsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The record of toggle calls is global to the process, so each test starts from an empty list.
    standins::clear_toggle_calls();
  }
  // Writes straight into the open store and bypasses update_shortcut, so nothing is registered
  // anew. A failed ASSERT here ends only this helper, not the test.
  void set_setting(std::string_view key, Json value) {
    auto store = kiln::open_store(handle(), "settings.json");
    ASSERT_TRUE(store.has_value());
    kiln::store_set(*store, key, std::move(value));
  }
};

TEST_F(ShortcutsTest, PressesToggleTheMatchingRecording) {
  start();
  ASSERT_EQ(error_text(backend().press(alt(KeyCode::KeyQ))), "");
  ASSERT_EQ(error_text(backend().release(alt(KeyCode::KeyQ))), "");
  ASSERT_EQ(error_text(backend().press(alt(KeyCode::KeyW))), "");
  ASSERT_EQ(error_text(backend().release(alt(KeyCode::KeyW))), "");
  // Waits for two calls, since the handler reports them asynchronously. Alt+Q toggles with false
  // and Alt+W with true.
  ASSERT_TRUE(standins::wait_for_toggle_calls(2));
  // Releases do nothing; the translation shortcut sets the flag.
  EXPECT_EQ(standins::toggle_calls(), (std::vector<bool>{false, true}));
}

// Start accepts lower-case text and a bare "Q". The update command refuses a typing key without
// Ctrl, Alt or Super, but start does not apply that check. Registration order is the record text
// first, then the translate text.
TEST_F(ShortcutsTest, StoredTextsAreRegisteredAtStart) {
  write_store_file("settings.json", R"({"shortcut": "ctrl+shift+f9", "shortcut_translate": "Q"})");
  start();
  EXPECT_EQ(backend().registered_hotkeys(),
            (std::vector<kiln::Shortcut>{kiln::make_shortcut(mod::Control | mod::Shift, KeyCode::F9),
                                         kiln::make_shortcut(0, KeyCode::KeyQ)}));
}

// Each text falls back on its own: the number 5 is not text, and "Alt+Escape" does not parse.
TEST_F(ShortcutsTest, NonTextValuesAndUnparsableTextsGiveTheBuiltInCombinations) {
  write_store_file("settings.json", R"({"shortcut": 5, "shortcut_translate": "Alt+Escape"})");
  start();
  EXPECT_EQ(backend().registered_hotkeys(), (std::vector<kiln::Shortcut>{alt(KeyCode::KeyQ), alt(KeyCode::KeyW)}));
}

TEST_F(ShortcutsTest, UpdateReregistersAndFreesTheOldCombination) {
  start();
  ASSERT_TRUE(invoke("update_shortcut", {{"action", "record"}, {"shortcutStr", "Ctrl+Space"}}).has_value());
  const auto ctrl_space = kiln::make_shortcut(mod::Control, KeyCode::Space);
  // The record combination is replaced in first place, Alt+Q is unregistered, and the
  // translation's Alt+W is kept.
  EXPECT_EQ(backend().registered_hotkeys(), (std::vector<kiln::Shortcut>{ctrl_space, alt(KeyCode::KeyW)}));
  EXPECT_FALSE(backend().hotkey_registered(alt(KeyCode::KeyQ)));
  ASSERT_EQ(error_text(backend().press(ctrl_space)), "");
  ASSERT_TRUE(standins::wait_for_toggle_calls(1));
  EXPECT_EQ(standins::toggle_calls(), (std::vector<bool>{false}));
}

TEST_F(ShortcutsTest, TakenCombinationIsAnsweredAndTheTextStaysStored) {
  start();
  const auto taken = kiln::make_shortcut(mod::Control, KeyCode::KeyK);
  backend().mark_taken(taken);
  auto answer = invoke("update_shortcut", {{"action", "record"}, {"shortcutStr", "Ctrl+K"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().empty());
  // The refused text is still stored, so get_current_shortcut returns it.
  EXPECT_EQ(invoke("get_current_shortcut", {{"action", "record"}}).value(), "Ctrl+K");
  // Refused first: the translation shortcut was not registered either.
  EXPECT_TRUE(backend().registered_hotkeys().empty());
}

TEST_F(ShortcutsTest, EqualCombinationsRefuseTheTranslationAndPressesDictate) {
  start();
  auto answer = invoke("update_shortcut", {{"action", "translate"}, {"shortcutStr", "Alt+Q"}});
  ASSERT_FALSE(answer.has_value());
  // The refusal also leaves Alt+W unregistered. Only the record combination remains, and a press
  // of it dictates.
  EXPECT_EQ(backend().registered_hotkeys(), (std::vector<kiln::Shortcut>{alt(KeyCode::KeyQ)}));
  ASSERT_EQ(error_text(backend().press(alt(KeyCode::KeyQ))), "");
  ASSERT_TRUE(standins::wait_for_toggle_calls(1));
  EXPECT_EQ(standins::toggle_calls(), (std::vector<bool>{false}));
}

// Taken system-wide, a key that types would never reach another program.
TEST_F(ShortcutsTest, UpdateRefusesATypingKeyWithoutControlAltOrSuper) {
  start();
  // A known stored text is set up first, so each refusal below can be checked against it.
  ASSERT_TRUE(invoke("update_shortcut", {{"action", "translate"}, {"shortcutStr", "Ctrl+T"}}).has_value());
  const auto registered = backend().registered_hotkeys();
  for (const char* text : {"ENTER", "K", "7", "SPACE", "Shift+K", "shift+enter", "Shift+Shift+1"}) {
    SCOPED_TRACE(text);
    auto answer = invoke("update_shortcut", {{"action", "translate"}, {"shortcutStr", text}});
    ASSERT_FALSE(answer.has_value());
    // The error quotes the text exactly as given and names the allowed function-key range.
    EXPECT_NE(answer.error().find(text), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("F1 to F12"), std::string::npos) << answer.error();
    // Nothing stored, nothing registered anew.
    EXPECT_EQ(invoke("get_current_shortcut", {{"action", "translate"}}).value(), "Ctrl+T");
    EXPECT_EQ(backend().registered_hotkeys(), registered);
  }
  // Function keys are accepted even with Shift alone or no modifier, and so is any key with Ctrl,
  // Alt or Super. "Default" and the unparsable "Alt+Escape" are accepted too. get_current_shortcut
  // returns each text verbatim, not a normalised form.
  for (const char* text : {"F5", "Shift+F12", "Ctrl+K", "Alt+Enter", "Super+7", "Control+Shift+SPACE", "Default",
                           "Alt+Escape"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_text(invoke("update_shortcut", {{"action", "translate"}, {"shortcutStr", text}})), "");
    EXPECT_EQ(invoke("get_current_shortcut", {{"action", "translate"}}).value(), text);
  }
}

TEST_F(ShortcutsTest, PressesStartNothingWhileTheSettingsCaptureAShortcut) {
  start();
  ASSERT_TRUE(invoke("set_shortcut_capture", {{"active", true}}).has_value());
  ASSERT_EQ(error_text(backend().press(alt(KeyCode::KeyQ))), "");
  ASSERT_EQ(error_text(backend().press(alt(KeyCode::KeyW))), "");
  // Presses during capture are dropped, not queued. After capture ends, only the new Alt+W press
  // toggles.
  EXPECT_TRUE(standins::toggle_calls().empty());
  ASSERT_TRUE(invoke("set_shortcut_capture", {{"active", false}}).has_value());
  ASSERT_EQ(error_text(backend().press(alt(KeyCode::KeyW))), "");
  ASSERT_TRUE(standins::wait_for_toggle_calls(1));
  EXPECT_EQ(standins::toggle_calls(), (std::vector<bool>{true}));
}

TEST_F(ShortcutsTest, SettingsAreReadOnEveryPress) {
  start();
  // Stored but never registered: the still registered Alt+Q matches neither.
  set_setting("shortcut", "Ctrl+D");
  // The handler parses the stored texts on each press and compares them with the pressed
  // combination. What was registered earlier plays no part in the match.
  ASSERT_EQ(error_text(backend().press(alt(KeyCode::KeyQ))), "");
  EXPECT_TRUE(standins::toggle_calls().empty());
  // The translation text now names Alt+Q: a press of it translates.
  set_setting("shortcut_translate", "Alt+Q");
  ASSERT_EQ(error_text(backend().press(alt(KeyCode::KeyQ))), "");
  ASSERT_TRUE(standins::wait_for_toggle_calls(1));
  EXPECT_EQ(standins::toggle_calls(), (std::vector<bool>{true}));
}

TEST_F(ShortcutsTest, RegisterStopsAtTheStoreAfterRemovingTheOldOnes) {
  // No data folder: the store cannot be placed.
  backend_ = std::make_shared<kiln::testing::TestBackend>();
  // The setup registers Alt+Q and Alt+W directly, with no settings read, so register_shortcuts has
  // old combinations to remove.
  kiln::AppBuilder builder;
  builder.plugin(kiln::store_plugin());
  builder.setup([](const kiln::AppHandle& app) -> kiln::Status {
    if (auto s = kiln::add_plugin(app, kiln::global_shortcut_plugin(handle_shortcut)); !s) return s;
    const auto q = kiln::make_shortcut(kiln::modifier::Alt, KeyCode::KeyQ);
    const auto w = kiln::make_shortcut(kiln::modifier::Alt, KeyCode::KeyW);
    if (auto s = kiln::register_shortcut(app, q); !s) return s;
    return kiln::register_shortcut(app, w);
  });
  auto app = kiln::testing::TestApp::start(std::move(builder), core_context(), backend_);
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_FALSE(register_shortcuts((*app)->handle()).has_value());
  // register_shortcuts removed them before failing at the store.
  EXPECT_TRUE(backend_->registered_hotkeys().empty());
}

TEST_F(ShortcutsTest, HandlerWithoutSettingsUsesBuiltInCombinations) {
  // A fresh backend has no data folder, so the handler cannot read settings.
  backend_ = std::make_shared<kiln::testing::TestBackend>();
  kiln::AppBuilder builder;
  builder.plugin(kiln::store_plugin());
  auto app = kiln::testing::TestApp::start(std::move(builder), core_context(), backend_);
  ASSERT_TRUE(app.has_value()) << app.error();
  const kiln::AppHandle handle = (*app)->handle();
  // The handler is called on the app's loop. In order, Alt+W pressed toggles with true, a release
  // is ignored, a bare Q matches nothing, and Alt+Q pressed toggles with false.
  kiln::run_on_loop(handle, [&] {
    handle_shortcut(handle, alt(KeyCode::KeyW), kiln::ShortcutState::Pressed);
    handle_shortcut(handle, alt(KeyCode::KeyQ), kiln::ShortcutState::Released);
    handle_shortcut(handle, kiln::make_shortcut(0, KeyCode::KeyQ), kiln::ShortcutState::Pressed);
    handle_shortcut(handle, alt(KeyCode::KeyQ), kiln::ShortcutState::Pressed);
  });
  ASSERT_TRUE(standins::wait_for_toggle_calls(2));
  EXPECT_EQ(standins::toggle_calls(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace talvik::testing
