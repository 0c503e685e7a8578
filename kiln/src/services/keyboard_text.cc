// simulate_text: the key events of the whole text are built before any is
// sent; they go in batches at the backend's pace, each only while the window
// the typing began in is still in front.
#include <algorithm>
#include <string>
#include <thread>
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

// The events of a text, and where each typed character's events begin, so a
// chunk never splits a surrogate pair and a count of typed characters can be told.
struct Typing {
  std::vector<KeyEvent> events;
  std::vector<size_t> starts;      // first event of each typed character
  std::vector<size_t> characters;  // code points of the text up to and including it
};

Typing typing_for(std::string_view utf8) {
  Typing t;
  const std::vector<char32_t> cps = decode_utf8_lossy(utf8);
  t.events.reserve(cps.size() * 2);
  for (size_t i = 0; i < cps.size(); ++i) {
    t.starts.push_back(t.events.size());
    const char32_t cp = cps[i];
    // The key alone: Windows controls take the key and the Unicode event for
    // the same break or tab as two of them.
    if (cp == U'\r' || cp == U'\n') {
      if (cp == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;  // CR LF is one break
      press(t.events, KeyEvent::Kind::Return, 0);
    } else if (cp == U'\t') {
      press(t.events, KeyEvent::Kind::Tab, 0);
    } else {
      press_unicode(t.events, cp);
    }
    t.characters.push_back(i + 1);
  }
  return t;
}

Status not_all_sent() {
  return fail("Simulate(\"not all input events were sent. they may have been blocked by UIPI\")");
}

// When this program's own window is in front (the indicator or the main
// window brought up during the recording), the text belongs to `target`.
Status give_foreground_back(platform::KeyboardImpl& keyboard, uint64_t target) {
  if (target == 0 || keyboard.is_own_window(target)) return ok();
  const uint64_t now = keyboard.foreground();
  if (now == target || (now != 0 && !keyboard.is_own_window(now))) return ok();
  // The system refuses the foreground for a while, as while a menu is open:
  // asked again until the bound. A window that is gone stays gone.
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + kReturnFocusBound;
  for (;;) {
    auto activated = keyboard.activate(target);
    if (!activated && activated.error() == "the window to type into is gone") {
      return fail("Simulate(\"" + activated.error() + "\")");
    }
    const auto ask_again = std::min(steady_clock::now() + std::chrono::milliseconds(50), deadline);
    while (keyboard.foreground() != target && steady_clock::now() < ask_again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (keyboard.foreground() == target) return ok();
    if (steady_clock::now() >= deadline) {
      return fail("Simulate(\"" +
                  (activated ? std::string("the window to type into did not come to the front") : activated.error()) +
                  "\")");
    }
  }
}

}  // namespace

Status simulate_text(KeyboardSimulator& keyboard, std::string_view utf8, uint64_t return_to) {
  if (utf8.find('\0') != std::string_view::npos) {
    return fail("InvalidInput(\"the text contained a null byte\")");
  }
  Typing typing = typing_for(utf8);
  if (typing.events.empty()) return ok();
  platform::KeyboardImpl& impl = keyboard.impl();
  uint32_t lift = 0;
  if (auto shortcut = keyboard.last_pressed_shortcut()) {
    lift = impl.wait_released(*shortcut, kShortcutReleaseBound);
  }
  if (auto back = give_foreground_back(impl, return_to); !back) return back;

  const size_t count = typing.starts.size();
  const platform::TypingPace pace = impl.typing_pace();
  const size_t per_send = std::max<size_t>(pace.characters, 1);
  if (count <= per_send) {
    return impl.send(typing.events, lift) < typing.events.size() ? not_all_sent() : ok();
  }
  const uint64_t window = impl.foreground();
  for (size_t first = 0; first < count; first += per_send) {
    if (first > 0) {
      std::this_thread::sleep_for(pace.pause);
      if (impl.foreground() != window) {
        return fail("Simulate(\"another window came to the front after " +
                    std::to_string(typing.characters[first - 1]) + " of " +
                    std::to_string(typing.characters.back()) + " characters; the rest was not typed\")");
      }
    }
    const size_t last = std::min(first + per_send, count);
    const auto begin = typing.events.begin() + static_cast<ptrdiff_t>(typing.starts[first]);
    const auto end = last < count ? typing.events.begin() + static_cast<ptrdiff_t>(typing.starts[last])
                                  : typing.events.end();
    const std::vector<KeyEvent> chunk(begin, end);
    if (impl.send(chunk, lift) < chunk.size()) return not_all_sent();
  }
  return ok();
}

}  // namespace kiln
