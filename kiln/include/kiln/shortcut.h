// System-wide shortcuts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kiln/app.h"

namespace kiln {

namespace modifier {
inline constexpr uint32_t Alt = 1u << 0;
inline constexpr uint32_t Control = 1u << 1;
inline constexpr uint32_t Shift = 1u << 2;
inline constexpr uint32_t Super = 1u << 3;
}  // namespace modifier

// Keys named by their W3C UI Events code.
enum class KeyCode : uint16_t {
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  Space, Enter,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};
std::string key_code_name(KeyCode key);  // "KeyA", "Digit0", "F12", ...

struct Shortcut {
  uint32_t modifiers = 0;
  KeyCode key = KeyCode::KeyA;
  uint32_t id = 0;  // equal exactly when modifiers and key are equal
  bool operator==(const Shortcut&) const = default;
};
Shortcut make_shortcut(uint32_t modifiers, KeyCode key);
std::string shortcut_display(const Shortcut& s);  // "Alt+KeyQ"

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const AppHandle&, const Shortcut&, ShortcutState)>;

// The facility as a plugin; the handler runs on the loop thread, once per
// press and once per release (no key repeat).
std::unique_ptr<Plugin> global_shortcut_plugin(ShortcutHandler handler);
Status unregister_all_shortcuts(const AppHandle& app);
// Refused with an error text when the combination is already taken.
Status register_shortcut(const AppHandle& app, const Shortcut& shortcut);

}  // namespace kiln
