// Keyboard simulation with SendInput: text typed into the window with the
// keyboard focus.
//
// Implements: new_keyboard, KeyboardImpl::typing_pace, wait_released, send,
// foreground, is_own_window and activate. Each UTF-16 unit goes as a
// KEYEVENTF_UNICODE event (a surrogate pair as its two units); Return and Tab
// go as their virtual keys. A batch is one SendInput call, so nothing the
// user types gets between its events; the pace is one character per batch
// with kCharacterPause between them, as Windows 11's Notepad loses, repeats
// or holds back keys that come faster, while SendInput reports every one
// accepted. The foreground is GetForegroundWindow's top-level window;
// activate is SetForegroundWindow, which the system grants while this
// process's own window is in front. The release wait polls the keys'
// asynchronous state. Every modifier held down (either side, whether the
// shortcut's or not) is lifted with a key-up before each batch and pressed
// again after it, so a held Ctrl makes no Ctrl+Enter of a Return; around Alt
// and the Windows key an unassigned key is tapped so that their lone press or
// release opens neither the window's menu bar nor the Start menu.
// Typing into a window of a higher integrity level: UIPI blocks the call,
// which then answers fewer events than it was given, and the typing fails
// with its text; that UIPI was the cause the system does not say.
// Does not implement: getting keys past UIPI.

#include <algorithm>
#include <chrono>
#include <thread>

#include "win_backend.h"

namespace kiln::platform::win {

namespace {

using namespace std::chrono_literals;

constexpr auto kReleasePoll = 5ms;
// Between two typed characters. Measured into Notepad: with none characters
// are lost, with 10 ms still repeated now and then, with 20 ms nearly never;
// tools that type wait 10 to 12 ms by default.
constexpr auto kCharacterPause = 20ms;
constexpr WORD kMaskKey = 0xE8;  // unassigned: taps it to hide a lone Alt or Windows key

struct SideKeys {
  uint32_t bit;
  WORD left, right;
};
constexpr SideKeys kModifierKeys[] = {{modifier::Alt, VK_LMENU, VK_RMENU},
                                      {modifier::Control, VK_LCONTROL, VK_RCONTROL},
                                      {modifier::Shift, VK_LSHIFT, VK_RSHIFT},
                                      {modifier::Super, VK_LWIN, VK_RWIN}};

bool key_down(UINT vk) { return (GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0; }

bool extended(WORD vk) { return vk == VK_RMENU || vk == VK_RCONTROL || vk == VK_LWIN || vk == VK_RWIN; }

INPUT key_input(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
  return in;
}

INPUT unicode_input(uint16_t unit, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = unit;
  in.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
  return in;
}

uint32_t held_modifiers(uint32_t among) {
  uint32_t held = 0;
  for (const SideKeys& k : kModifierKeys) {
    if ((among & k.bit) != 0 && (key_down(k.left) || key_down(k.right))) held |= k.bit;
  }
  return held;
}

class SendInputKeyboard final : public KeyboardImpl {
 public:
  TypingPace typing_pace() const override { return {1, kCharacterPause}; }

  uint32_t wait_released(const Shortcut& shortcut, std::chrono::milliseconds bound) override {
    const UINT key = virtual_key_for(shortcut.key);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      uint32_t held = held_modifiers(shortcut.modifiers);
      if (held == 0 && !key_down(key)) return 0;
      if (std::chrono::steady_clock::now() >= deadline) return held;
      std::this_thread::sleep_for(kReleasePoll);
    }
  }

  // Any key already down would change the events: every held modifier is
  // lifted, not only the shortcut's (`lift_modifiers`).
  size_t send(const std::vector<KeyEvent>& events, uint32_t /*lift_modifiers*/) override {
    std::vector<INPUT> inputs;
    inputs.reserve(events.size() + 20);

    std::vector<WORD> lifted;
    for (const SideKeys& k : kModifierKeys) {
      for (WORD vk : {k.left, k.right}) {
        if (key_down(vk)) lifted.push_back(vk);
      }
    }
    auto needs_mask = [&] {
      for (WORD vk : lifted) {
        if (vk == VK_LMENU || vk == VK_RMENU || vk == VK_LWIN || vk == VK_RWIN) return true;
      }
      return false;
    }();
    if (needs_mask) {
      inputs.push_back(key_input(kMaskKey, true));
      inputs.push_back(key_input(kMaskKey, false));
    }
    for (WORD vk : lifted) inputs.push_back(key_input(vk, false));
    const size_t before = inputs.size();

    for (const KeyEvent& e : events) {
      switch (e.kind) {
        case KeyEvent::Kind::Return:
          inputs.push_back(key_input(VK_RETURN, e.down));
          break;
        case KeyEvent::Kind::Tab:
          inputs.push_back(key_input(VK_TAB, e.down));
          break;
        case KeyEvent::Kind::Unicode:
          inputs.push_back(unicode_input(e.unit, e.down));
          break;
      }
    }

    for (WORD vk : lifted) inputs.push_back(key_input(vk, true));
    if (needs_mask) {
      // The user's own release of Alt then follows another key: no menu.
      inputs.push_back(key_input(kMaskKey, true));
      inputs.push_back(key_input(kMaskKey, false));
    }
    if (inputs.empty()) return 0;
    UINT accepted = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (accepted <= before) return 0;
    return std::min<size_t>(accepted - before, events.size());
  }

  uint64_t foreground() override { return reinterpret_cast<uintptr_t>(GetForegroundWindow()); }

  bool is_own_window(uint64_t window) override {
    DWORD pid = 0;
    return GetWindowThreadProcessId(hwnd_of(window), &pid) != 0 && pid == GetCurrentProcessId();
  }

  Status activate(uint64_t window) override {
    HWND hwnd = hwnd_of(window);
    if (!IsWindow(hwnd) || !IsWindowVisible(hwnd)) return fail("the window to type into is gone");
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    if (!SetForegroundWindow(hwnd)) return fail("the window to type into did not come to the front");
    return ok();
  }

 private:
  static HWND hwnd_of(uint64_t window) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }
};

}  // namespace

Result<std::unique_ptr<KeyboardImpl>> WinBackend::new_keyboard() {
  return std::unique_ptr<KeyboardImpl>(new SendInputKeyboard());
}

}  // namespace kiln::platform::win
