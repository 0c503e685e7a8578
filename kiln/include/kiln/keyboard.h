// Keyboard-input simulation: text typed into the focused window.
#pragma once

#include <memory>
#include <string_view>

#include "kiln/app.h"

namespace kiln {

namespace platform { class KeyboardImpl; }

class KeyboardSimulator {
 public:
  explicit KeyboardSimulator(std::unique_ptr<platform::KeyboardImpl> impl);
  ~KeyboardSimulator();
  platform::KeyboardImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<platform::KeyboardImpl> impl_;
};

Result<std::unique_ptr<KeyboardSimulator>> new_keyboard_simulator(const AppHandle& app);

// Builds the events of the whole text, then sends them in one batch: each
// UTF-16 unit as a Unicode key down and up; a line feed as Return then its
// Unicode events, a tab as Tab then its Unicode events. Errors in debug form:
//   InvalidInput("the text contained a null byte")
//   Simulate("not all input events were sent. they may have been blocked by UIPI")
Status simulate_text(KeyboardSimulator& keyboard, std::string_view utf8);

}  // namespace kiln
