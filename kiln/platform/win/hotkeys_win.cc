// Global hot keys: RegisterHotKey on the loop's message window.
//
// Implements: register_hotkey / unregister_hotkey / set_hotkey_handler.
// Combinations are registered without key repeat, so holding one gives one
// WM_HOTKEY. The system reports no release, so after a press the key is
// watched (GetAsyncKeyState, on a timer of the message window) until it is up,
// and the release is reported then. Both arrive on the loop thread.
// Does not implement: hot keys while the loop is not running.

#include <set>

#include "text_win.h"
#include "win_backend.h"

namespace kiln::platform::win {

namespace {

constexpr UINT_PTR kReleaseTimer = 1;
constexpr UINT kReleasePollMs = 15;

struct Registration {
  Shortcut shortcut;
  int atom = 0;  // the id RegisterHotKey knows it by
  UINT vk = 0;
};

UINT win_modifiers(uint32_t mods) {
  UINT m = MOD_NOREPEAT;
  if (mods & modifier::Alt) m |= MOD_ALT;
  if (mods & modifier::Control) m |= MOD_CONTROL;
  if (mods & modifier::Shift) m |= MOD_SHIFT;
  if (mods & modifier::Super) m |= MOD_WIN;
  return m;
}

bool key_down(UINT vk) { return (GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0; }

}  // namespace

UINT virtual_key_for(KeyCode key) {
  auto k = static_cast<unsigned>(key);
  if (key >= KeyCode::KeyA && key <= KeyCode::KeyZ) return 'A' + (k - static_cast<unsigned>(KeyCode::KeyA));
  if (key >= KeyCode::Digit0 && key <= KeyCode::Digit9) return '0' + (k - static_cast<unsigned>(KeyCode::Digit0));
  if (key == KeyCode::Space) return VK_SPACE;
  if (key == KeyCode::Enter) return VK_RETURN;
  return VK_F1 + (k - static_cast<unsigned>(KeyCode::F1));
}

struct HotkeyState {
  HWND window = nullptr;
  std::map<uint32_t, Registration> registrations;  // by shortcut id
  std::set<uint32_t> held;                          // pressed, release not seen yet
  bool timer = false;
  int next_atom = 1;
  std::function<void(uint32_t, ShortcutState)>* handler = nullptr;

  ~HotkeyState() {
    if (window == nullptr) return;
    if (timer) KillTimer(window, kReleaseTimer);
    for (auto& [id, r] : registrations) UnregisterHotKey(window, r.atom);
  }

  void deliver(uint32_t id, ShortcutState state) {
    if (handler != nullptr && *handler) (*handler)(id, state);
  }
};

template <>
void ServiceDeleter<HotkeyState>::operator()(HotkeyState* p) const {
  delete p;
}

HotkeyState& WinBackend::hotkeys() {
  if (!hotkeys_) {
    hotkeys_.reset(new HotkeyState);
    hotkeys_->handler = &hotkey_handler_;
  }
  return *hotkeys_;
}

void WinBackend::set_hotkey_handler(std::function<void(uint32_t id, ShortcutState)> handler) {
  hotkey_handler_ = std::move(handler);
  hotkeys();
}

Status WinBackend::register_hotkey(const Shortcut& shortcut) {
  HotkeyState& hk = hotkeys();
  const std::string name = shortcut_display(shortcut);
  if (message_window_ == nullptr || !on_loop_thread()) {
    return fail("failed to register shortcut " + name + ": the event loop is not running");
  }
  if (hk.window != nullptr && hk.window != message_window_) {
    // A new run of the loop: the old window and its registrations are gone.
    hk.registrations.clear();
    hk.held.clear();
    hk.timer = false;
  }
  hk.window = message_window_;
  if (hk.registrations.contains(shortcut.id)) {
    return fail("failed to register shortcut " + name + ": it is already registered");
  }
  // Ids of applications lie below 0xC000; reuse freed ones when we run out.
  int atom = hk.next_atom;
  auto in_use = [&](int a) {
    for (auto& [id, r] : hk.registrations) {
      if (r.atom == a) return true;
    }
    return false;
  };
  while (in_use(atom)) atom = atom % 0xBFFF + 1;
  Registration r{shortcut, atom, virtual_key_for(shortcut.key)};
  if (!RegisterHotKey(hk.window, atom, win_modifiers(shortcut.modifiers), r.vk)) {
    DWORD error = GetLastError();
    if (error == ERROR_HOTKEY_ALREADY_REGISTERED) {
      return fail("failed to register shortcut " + name + ": the combination is already taken by another program");
    }
    return fail("failed to register shortcut " + name + ": " + error_text(error));
  }
  hk.next_atom = atom % 0xBFFF + 1;
  hk.registrations.emplace(shortcut.id, r);
  return ok();
}

Status WinBackend::unregister_hotkey(const Shortcut& shortcut) {
  const std::string missing =
      "failed to unregister shortcut " + shortcut_display(shortcut) + ": it is not registered";
  if (!hotkeys_) return fail(missing);
  HotkeyState& hk = *hotkeys_;
  auto it = hk.registrations.find(shortcut.id);
  if (it == hk.registrations.end()) return fail(missing);
  UnregisterHotKey(hk.window, it->second.atom);
  hk.held.erase(shortcut.id);
  hk.registrations.erase(it);
  return ok();
}

void WinBackend::on_hotkey_message(WPARAM atom) {
  if (!hotkeys_) return;
  HotkeyState& hk = *hotkeys_;
  for (auto& [id, r] : hk.registrations) {
    if (r.atom != static_cast<int>(atom)) continue;
    if (hk.held.contains(id)) return;  // still held from the last press
    hk.held.insert(id);
    if (!hk.timer) hk.timer = SetTimer(hk.window, kReleaseTimer, kReleasePollMs, nullptr) != 0;
    uint32_t fired = id;
    hk.deliver(fired, ShortcutState::Pressed);
    return;
  }
}

void WinBackend::on_release_timer() {
  if (!hotkeys_) return;
  HotkeyState& hk = *hotkeys_;
  std::vector<uint32_t> released;
  for (uint32_t id : hk.held) {
    auto it = hk.registrations.find(id);
    if (it == hk.registrations.end() || !key_down(it->second.vk)) released.push_back(id);
  }
  for (uint32_t id : released) hk.held.erase(id);
  if (hk.held.empty() && hk.timer) {
    KillTimer(hk.window, kReleaseTimer);
    hk.timer = false;
  }
  // After the bookkeeping: a handler may register or unregister shortcuts.
  for (uint32_t id : released) {
    if (hk.registrations.contains(id)) hk.deliver(id, ShortcutState::Released);
  }
}

}  // namespace kiln::platform::win
