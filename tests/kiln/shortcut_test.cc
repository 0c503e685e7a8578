// The global-shortcut facility: registration, press and release, refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "kiln/keyboard.h"
#include "kiln/plugin.h"
#include "kiln/shortcut.h"
#include "kiln_test_util.h"

namespace {

using kiln::Json;
using kiln::make_shortcut;
using kiln::ShortcutState;
using kiln::testing::TestApp;
namespace mod = kiln::modifier;

// Records one handler call: the shortcut's id, press or release, and whether it ran on the app's
// loop thread.
struct Seen {
  uint32_t id;
  ShortcutState state;
  bool on_loop;
};

// The program's handler appends to seen_ under mu_, because it may run on a thread other than the
// test's.
class ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kiln::AppBuilder builder;
    // The handler receives the app handle, so it can ask on_loop_thread whether it runs on that
    // app's loop.
    builder.plugin(kiln::global_shortcut_plugin([this](const kiln::AppHandle& app, const kiln::Shortcut& s,
                                                       ShortcutState state) {
      std::lock_guard lock(mu_);
      seen_.push_back({s.id, state, kiln::on_loop_thread(app)});
    }));
    // Only the three global-shortcut page commands are granted; the other tests register through
    // the C++ API.
    auto started = TestApp::start(std::move(builder),
                                  kiln::testing::test_context({"plugin:global-shortcut|register",
                                                               "plugin:global-shortcut|unregister",
                                                               "plugin:global-shortcut|is_registered"}),
                                  kiln_test::backend_in(dir_));
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
  }
  // seen() returns a copy taken under the lock, so callers can inspect it while the handler keeps
  // appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  kiln_test::ScratchDir dir_;
  std::unique_ptr<TestApp> app_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(ShortcutTest, OneHandlerCallPerPressAndPerReleaseOnTheLoop) {
  auto alt_q = make_shortcut(mod::Alt, kiln::KeyCode::KeyQ);
  auto registered = kiln::register_shortcut(app_->handle(), alt_q);
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_TRUE(app_->backend().hotkey_registered(alt_q));
  // seen() is read right after press and release, so the test relies on each of them having run
  // the handler before returning.
  ASSERT_TRUE(app_->backend().press(alt_q));
  ASSERT_TRUE(app_->backend().release(alt_q));
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, alt_q.id);
  EXPECT_EQ(s[0].state, ShortcutState::Pressed);
  EXPECT_EQ(s[1].state, ShortcutState::Released);
  // Both calls ran on the loop thread, although press and release were issued from the test
  // thread.
  EXPECT_TRUE(s[0].on_loop && s[1].on_loop);
}

TEST_F(ShortcutTest, TakenAndRepeatedCombinationsAreRefused) {
  auto alt_w = make_shortcut(mod::Alt, kiln::KeyCode::KeyW);
  // mark_taken makes the backend refuse this combination as if another program held it.
  app_->backend().mark_taken(alt_w);
  auto taken = kiln::register_shortcut(app_->handle(), alt_w);
  ASSERT_FALSE(taken);
  // The error names the combination in its display form, Alt+KeyW.
  EXPECT_NE(taken.error().find("Alt+KeyW"), std::string::npos) << taken.error();
  EXPECT_FALSE(app_->backend().hotkey_registered(alt_w));

  auto alt_q = make_shortcut(mod::Alt, kiln::KeyCode::KeyQ);
  ASSERT_TRUE(kiln::register_shortcut(app_->handle(), alt_q));
  // Registering a combination that is already registered is refused as well, and the message names
  // it.
  auto again = kiln::register_shortcut(app_->handle(), alt_q);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("Alt+KeyQ"), std::string::npos);
}

TEST_F(ShortcutTest, UnregisterAllFreesEveryCombination) {
  auto a = make_shortcut(mod::Alt, kiln::KeyCode::KeyQ);
  auto b = make_shortcut(mod::Control | mod::Shift, kiln::KeyCode::F12);
  ASSERT_TRUE(kiln::register_shortcut(app_->handle(), a));
  ASSERT_TRUE(kiln::register_shortcut(app_->handle(), b));
  // Unregistering everything frees both combinations at the backend.
  ASSERT_TRUE(kiln::unregister_all_shortcuts(app_->handle()));
  EXPECT_TRUE(app_->backend().registered_hotkeys().empty());
  // A press of a freed combination returns false and reaches no handler.
  EXPECT_FALSE(app_->backend().press(a));
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(kiln::register_shortcut(app_->handle(), a));  // free again
}

TEST_F(ShortcutTest, PageShortcutsReportThroughTheirChannel) {
  // The handler "__CHANNEL__:77" sends presses to page callback 77 instead of the program's
  // handler.
  ASSERT_TRUE(app_->invoke("main", "plugin:global-shortcut|register",
                           {{"shortcuts", {"CommandOrControl+Shift+K"}}, {"handler", "__CHANNEL__:77"}}));
  // Accelerator text is matched across spellings: CommandOrControl+Shift+K is found as
  // ctrl+shift+k.
  EXPECT_EQ(app_->invoke("main", "plugin:global-shortcut|is_registered", {{"shortcut", "ctrl+shift+k"}}).value(),
            Json(true));
  auto k = make_shortcut(mod::Control | mod::Shift, kiln::KeyCode::KeyK);
  ASSERT_TRUE(app_->backend().press(k));
  // The page callback arrives asynchronously, so the test waits for one callback on main before
  // reading the list.
  ASSERT_TRUE(app_->backend().wait_for_callbacks("main", 1));
  auto calls = app_->backend().callbacks("main");
  EXPECT_EQ(calls[0].callback_id, 77u);
  EXPECT_EQ(calls[0].payload["state"], Json("Pressed"));
  EXPECT_TRUE(seen().empty());  // the program's handler is not involved
  // A third spelling, Ctrl+Shift+K, still names the same combination and frees it.
  ASSERT_TRUE(app_->invoke("main", "plugin:global-shortcut|unregister", {{"shortcuts", {"Ctrl+Shift+K"}}}));
  EXPECT_FALSE(app_->backend().hotkey_registered(k));
  // Registering Ctrl+Escape is expected to fail; only the failure is checked.
  EXPECT_FALSE(app_->invoke("main", "plugin:global-shortcut|register",
                            {{"shortcuts", {"Ctrl+Escape"}}, {"handler", "__CHANNEL__:1"}}));
}

// Typing waits for the keys of the shortcut pressed last: a held key would keep
// the system's grab, a held modifier would turn the text into commands.
TEST_F(ShortcutTest, TypingWaitsUntilTheLastPressedShortcutIsReleased) {
  auto alt_q = make_shortcut(mod::Alt, kiln::KeyCode::KeyQ);
  auto ctrl_f12 = make_shortcut(mod::Control | mod::Shift, kiln::KeyCode::F12);
  ASSERT_TRUE(kiln::register_shortcut(app_->handle(), alt_q));
  ASSERT_TRUE(kiln::register_shortcut(app_->handle(), ctrl_f12));
  auto& backend = app_->backend();
  ASSERT_TRUE(backend.press(alt_q));
  // Alt+Q is pressed and released first, so Control+Shift+F12, pressed afterwards, is the last
  // pressed shortcut.
  ASSERT_TRUE(backend.release(alt_q));
  // hold_keys sets the backend's physical key state: Control and Shift are down, and so is F12.
  backend.hold_keys(mod::Control | mod::Shift, {kiln::KeyCode::F12});
  ASSERT_TRUE(backend.press(ctrl_f12));

  auto keyboard = kiln::new_keyboard_simulator(app_->handle());
  ASSERT_TRUE(keyboard) << keyboard.error();
  kiln::Status typed = kiln::ok();
  // simulate_text blocks while the shortcut is held, so typing runs on its own thread while the
  // main thread lifts the keys.
  std::thread typist([&] { typed = kiln::simulate_text(**keyboard, "hi"); });
  // If no wait ever starts, the checks inside the if are skipped, but hold_keys(0) below still
  // lets the typist finish so join returns.
  const bool waiting = backend.wait_for_release_waits(1);
  EXPECT_TRUE(waiting) << "typing did not wait for the shortcut's release";
  if (waiting) {
    // The wait is for Control+Shift+F12, the last pressed shortcut, not Alt+Q.
    EXPECT_EQ(backend.release_waits()[0], ctrl_f12);
    EXPECT_TRUE(backend.keyboard_sends().empty()) << "typed while the shortcut was held";
    backend.hold_keys(mod::Shift);  // F12 and Control up first, Shift a moment later
    EXPECT_TRUE(backend.keyboard_sends().empty()) << "typed while a modifier was held";
  }
  // With every key up, the typist may now send.
  backend.hold_keys(0);
  typist.join();
  ASSERT_TRUE(typed) << typed.error();
  auto sends = backend.keyboard_sends();
  // All of "hi" goes out in one send of four events, with nothing held and nothing lifted.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].held_modifiers, 0u);
  EXPECT_TRUE(sends[0].held_keys.empty());
  EXPECT_EQ(sends[0].lifted, 0u);
  EXPECT_EQ(sends[0].events.size(), 4u);
}

// With a shortcut's modifier still held, typing waits at most kShortcutReleaseBound and then lifts
// only that shortcut's modifiers for the send.
TEST_F(ShortcutTest, ModifierHeldPastTheBoundIsLiftedForTheTyping) {
  auto alt_q = make_shortcut(mod::Alt, kiln::KeyCode::KeyQ);
  ASSERT_TRUE(kiln::register_shortcut(app_->handle(), alt_q));
  auto& backend = app_->backend();
  auto keyboard = kiln::new_keyboard_simulator(app_->handle());
  ASSERT_TRUE(keyboard) << keyboard.error();

  // Before any press there is nothing to wait for, whatever is held.
  backend.hold_keys(mod::Alt | mod::Shift, {kiln::KeyCode::KeyQ});
  // No shortcut has been pressed yet, so typing sends at once, with no release wait and nothing
  // lifted, even with Alt, Shift and Q held.
  ASSERT_TRUE(kiln::simulate_text(**keyboard, "a"));
  EXPECT_TRUE(backend.release_waits().empty());
  ASSERT_EQ(backend.keyboard_sends().size(), 1u);
  EXPECT_EQ(backend.keyboard_sends()[0].lifted, 0u);

  // Q is up but Alt stays down; Shift is no part of the shortcut and stays as it is.
  ASSERT_TRUE(backend.press(alt_q));
  backend.hold_keys(mod::Alt | mod::Shift);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(kiln::simulate_text(**keyboard, "b"));
  // The elapsed time is at least the bound, so the simulator waited the full bound before lifting.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kiln::kShortcutReleaseBound);
  auto sends = backend.keyboard_sends();
  ASSERT_EQ(sends.size(), 2u);
  // Only Alt, the shortcut's modifier, is lifted. held_modifiers still records that Alt and Shift
  // were down at the send.
  EXPECT_EQ(sends[1].lifted, mod::Alt);
  EXPECT_EQ(sends[1].held_modifiers, mod::Alt | mod::Shift);
}

TEST(ShortcutIdentity, EqualExactlyWhenModifiersAndKeyAreEqual) {
  auto a = make_shortcut(mod::Alt, kiln::KeyCode::KeyQ);
  EXPECT_EQ(a, make_shortcut(mod::Alt, kiln::KeyCode::KeyQ));
  // Changing the key, adding Shift or dropping every modifier (0) each gives a different id.
  EXPECT_NE(a.id, make_shortcut(mod::Alt, kiln::KeyCode::KeyW).id);
  EXPECT_NE(a.id, make_shortcut(mod::Alt | mod::Shift, kiln::KeyCode::KeyQ).id);
  EXPECT_NE(a.id, make_shortcut(0, kiln::KeyCode::KeyQ).id);
  EXPECT_EQ(kiln::shortcut_display(a), "Alt+KeyQ");
  // The display form joins the modifier names and the key-code name with +, Control before Shift.
  EXPECT_EQ(kiln::shortcut_display(make_shortcut(mod::Control | mod::Shift, kiln::KeyCode::F12)),
            "Control+Shift+F12");
  EXPECT_EQ(kiln::key_code_name(kiln::KeyCode::Digit7), "Digit7");
}

TEST(ShortcutWithoutPlugin, RegisteringFailsWithAText) {
  kiln_test::ScratchDir dir;
  // The app is built with no plugin at all. Registering must then fail with a non-empty text
  // rather than succeed silently.
  auto app = TestApp::start(kiln::AppBuilder(), kiln::testing::test_context(), kiln_test::backend_in(dir));
  ASSERT_TRUE(app);
  auto st = kiln::register_shortcut((*app)->handle(), make_shortcut(mod::Alt, kiln::KeyCode::KeyQ));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
}

}  // namespace
