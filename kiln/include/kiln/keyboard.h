// Keyboard-input simulation: text typed into the focused window.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "kiln/app.h"
#include "kiln/shortcut.h"

namespace kiln {

namespace platform { class KeyboardImpl; }

class KeyboardSimulator {
 public:
  // Without an application there is no shortcut to wait for.
  explicit KeyboardSimulator(std::unique_ptr<platform::KeyboardImpl> impl, AppHandle app = {});
  ~KeyboardSimulator();
  platform::KeyboardImpl& impl() const { return *impl_; }
  // The application's shortcut whose press was handled last, if any.
  std::optional<Shortcut> last_pressed_shortcut() const;

 private:
  std::unique_ptr<platform::KeyboardImpl> impl_;
  std::weak_ptr<AppCore> app_;
};

Result<std::unique_ptr<KeyboardSimulator>> new_keyboard_simulator(const AppHandle& app);

// How long typing waits for the keys of the last shortcut to be released.
inline constexpr std::chrono::milliseconds kShortcutReleaseBound{1000};

// Builds the events of the whole text, then sends them in one batch: each
// UTF-16 unit as a Unicode key down and up; a line feed as Return then its
// Unicode events, a tab as Tab then its Unicode events. Before sending it waits
// (at most kShortcutReleaseBound) until the keys of the last pressed shortcut
// are up, so they neither hold the system's grab nor turn the text into
// commands; modifiers still held then are lifted for the typing. Errors in
// debug form:
//   InvalidInput("the text contained a null byte")
//   Simulate("not all input events were sent. they may have been blocked by UIPI")
Status simulate_text(KeyboardSimulator& keyboard, std::string_view utf8);

}  // namespace kiln
