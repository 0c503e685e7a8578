// Keyboard-input simulation: text typed into the focused window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// How long typing waits for a window given back the foreground to have it.
inline constexpr std::chrono::milliseconds kReturnFocusBound{1000};

// The top-level window that typed text would go to now, as the system names
// it; 0 when there is none or the system cannot tell.
Result<uint64_t> foreground_window(const AppHandle& app);

// Types the text into the window in front. Each character is a key down and
// up: a line break (LF, CR LF or a lone CR) the Return key, a tab the Tab key,
// everything else its UTF-16 units as Unicode events. Only the key goes for a
// break or a tab: a window that takes both makes two of them.
//
// Before sending it waits (at most kShortcutReleaseBound) until the keys of
// the last pressed shortcut are up, so they neither hold the system's grab nor
// turn the text into commands; modifiers still held then are lifted for the
// typing. When one of this program's own windows is in front and `return_to`
// names another window, that window gets the foreground back first.
//
// The backend's typing pace says how many characters go in one batch and the
// pause between batches (a burst loses keys in some editors while the system
// reports every event accepted). A text that fits one batch goes at once; a
// longer one in batches, each sent only while the window that the typing
// began in is still in front; a window that does not come to the front is
// asked again until kReturnFocusBound has passed. Errors in debug form:
//   InvalidInput("the text contained a null byte")
//   Simulate("not all input events were sent. they may have been blocked by UIPI")
//   Simulate("the window to type into is gone")
//   Simulate("the window to type into did not come to the front")
//   Simulate("another window came to the front after 64 of 200 characters; the rest was not typed")
Status simulate_text(KeyboardSimulator& keyboard, std::string_view utf8, uint64_t return_to = 0);

}  // namespace kiln
