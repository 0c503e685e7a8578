// simulate_text: the whole text becomes one batch of key events before any is
// sent, so the target window sees it as a single burst.
#include <vector>

#include "kiln/keyboard.h"
#include "kiln/platform/backend.h"
#include "kiln/utf8.h"

namespace kiln {

namespace {

using platform::KeyEvent;

void press(std::vector<KeyEvent>& batch, KeyEvent::Kind kind, uint16_t unit) {
  batch.push_back(KeyEvent{kind, unit, true});
  batch.push_back(KeyEvent{kind, unit, false});
}

void press_unicode(std::vector<KeyEvent>& batch, char32_t cp) {
  if (cp >= 0x10000) {
    const char32_t v = cp - 0x10000;
    press(batch, KeyEvent::Kind::Unicode, static_cast<uint16_t>(0xD800 + (v >> 10)));
    press(batch, KeyEvent::Kind::Unicode, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
  } else {
    press(batch, KeyEvent::Kind::Unicode, static_cast<uint16_t>(cp));
  }
}

}  // namespace

Status simulate_text(KeyboardSimulator& keyboard, std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) {
    return fail("InvalidInput(\"the text contained a null byte\")");
  }
  std::vector<KeyEvent> batch;
  batch.reserve(utf8.size() * 2);
  for (char32_t cp : decode_utf8_lossy(utf8)) {
    // Return and Tab go first so editors that ignore the Unicode events for
    // control characters still get a line break or a tab.
    if (cp == U'\n') press(batch, KeyEvent::Kind::Return, 0);
    if (cp == U'\t') press(batch, KeyEvent::Kind::Tab, 0);
    press_unicode(batch, cp);
  }
  if (batch.empty()) return ok();
  uint32_t lift = 0;
  if (auto shortcut = keyboard.last_pressed_shortcut()) {
    lift = keyboard.impl().wait_released(*shortcut, kShortcutReleaseBound);
  }
  const size_t accepted = keyboard.impl().send(batch, lift);
  if (accepted < batch.size()) {
    return fail("Simulate(\"not all input events were sent. they may have been blocked by UIPI\")");
  }
  return ok();
}

}  // namespace kiln
