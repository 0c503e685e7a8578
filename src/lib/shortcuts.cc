/*
 * Turns shortcut text from settings.json into key combinations and reacts to them. Text such as
 * "ctrl+shift+F5" is split at each '+', upper-cased and read token by token into modifier bits and
 * one key; "Default" or anything unreadable becomes the built-in Alt+Q for dictation or Alt+W for
 * translation. register_shortcuts clears every registered combination and registers the two stored
 * ones, and handle_shortcut reads the store again on each press to decide whether the press
 * toggles dictation or translation.
 */
#include "lib/shortcuts.h"

#include <string>
#include <utility>

#include "audio/recording.h"
#include "kiln/store.h"
#include "lib/app_state.h"
#include "lib/settings.h"
#include "lib/unicode.h"

namespace talvik {

namespace {

// Tokens arrive already upper-cased, so "cmd", "Cmd" and "CMD" all give Super.
std::optional<uint32_t> modifier_token(std::string_view token) {
  if (token == "COMMAND" || token == "CMD" || token == "META" || token == "SUPER")
    return kiln::modifier::Super;
  if (token == "CONTROL" || token == "CTRL") return kiln::modifier::Control;
  if (token == "ALT" || token == "OPTION") return kiln::modifier::Alt;
  if (token == "SHIFT") return kiln::modifier::Shift;
  return std::nullopt;
}

// Relies on the key codes from first onward being consecutive: KeyA offset by 2 is KeyC.
kiln::KeyCode offset(kiln::KeyCode first, int by) {
  return static_cast<kiln::KeyCode>(static_cast<int>(first) + by);
}

std::optional<kiln::KeyCode> key_token(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    if (c >= 'A' && c <= 'Z') return offset(kiln::KeyCode::KeyA, c - 'A');
    if (c >= '0' && c <= '9') return offset(kiln::KeyCode::Digit0, c - '0');
    return std::nullopt;
  }
  if (token == "SPACE") return kiln::KeyCode::Space;
  if (token == "ENTER") return kiln::KeyCode::Enter;
  // F followed by one or two digits: "F5" gives F1 offset by 4, "F12" gives F12, while "F13" and
  // "F0" are refused.
  if (token.size() >= 2 && token.size() <= 3 && token[0] == 'F') {
    int n = 0;
    for (char c : token.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // "F01" is not a key name.
    if (token[1] == '0' || n < 1 || n > 12) return std::nullopt;
    return offset(kiln::KeyCode::F1, n - 1);
  }
  return std::nullopt;
}

struct StoredShortcuts {
  ParsedShortcut dictation;
  ParsedShortcut translation;
};

StoredShortcuts stored_shortcuts(const kiln::StoreHandle& store) {
  return {parse_shortcut(setting_text(store, kShortcutKey, kDefaultShortcut), true),
          parse_shortcut(setting_text(store, kShortcutTranslateKey, kDefaultShortcutTranslate), false)};
}

}  // namespace

ParsedShortcut builtin_shortcut(bool for_dictation) {
  return kiln::make_shortcut(kiln::modifier::Alt,
                             for_dictation ? kiln::KeyCode::KeyQ : kiln::KeyCode::KeyW);
}

// Later key tokens replace earlier ones, so "A+B" becomes B with no modifier, and a repeated
// modifier just ORs in again. An empty token, as in "" or "Ctrl++", matches nothing and refuses
// the whole text.
std::optional<ParsedShortcut> shortcut_from_tokens(std::string_view text) {
  uint32_t modifiers = 0;
  std::optional<kiln::KeyCode> key;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    const std::string token =
        unicode::to_upper(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (auto m = modifier_token(token)) {
      modifiers |= *m;
    } else if (auto k = key_token(token)) {
      key = *k;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers alone, such as "Ctrl+Shift", have no key and are refused.
  if (!key) return std::nullopt;
  return kiln::make_shortcut(modifiers, *key);
}

ParsedShortcut parse_shortcut(std::string_view text, bool for_dictation) {
  if (text == kDefaultShortcut) return builtin_shortcut(for_dictation);
  if (auto parsed = shortcut_from_tokens(text)) return *parsed;
  // Unparsable text falls back to the built-in combination rather than failing, so registration
  // always has something to register.
  return builtin_shortcut(for_dictation);
}

kiln::Status check_shortcut_text(std::string_view text) {
  if (text == kDefaultShortcut) return kiln::ok();
  const auto parsed = shortcut_from_tokens(text);
  if (!parsed) return kiln::ok();
  const bool function_key = parsed->key >= kiln::KeyCode::F1 && parsed->key <= kiln::KeyCode::F12;
  constexpr uint32_t kHolding = kiln::modifier::Control | kiln::modifier::Alt | kiln::modifier::Super;
  // For example, "Shift+A" is refused, while "Shift+F3" and "Ctrl+A" pass.
  if (function_key || (parsed->modifiers & kHolding) != 0) return kiln::ok();
  return kiln::fail("The shortcut " + std::string(text) +
                    " is refused: apart from F1 to F12, a key needs Control, Alt or the Windows key with it");
}

kiln::Status register_shortcuts(const kiln::AppHandle& app) {
  (void)kiln::unregister_all_shortcuts(app);
  auto store = kiln::open_store(app, kSettingsFile);
  if (!store) return kiln::fail(store.error());
  const StoredShortcuts shortcuts = stored_shortcuts(*store);
  // If the dictation registration fails, the translation one is not attempted.
  if (auto s = kiln::register_shortcut(app, shortcuts.dictation); !s) return s;
  if (auto s = kiln::register_shortcut(app, shortcuts.translation); !s) return s;
  return kiln::ok();
}

void handle_shortcut(const kiln::AppHandle& app, const ParsedShortcut& pressed,
                     kiln::ShortcutState state) {
  // Releases are ignored, so one press and release toggles exactly once.
  if (state != kiln::ShortcutState::Pressed) return;
  // The settings page is taking a new combination: its keys start nothing.
  if (auto app_state = kiln::get_app_state<AppState>(app); app_state && app_state->shortcut_capture.load()) return;
  // When settings.json cannot be opened there is nobody to tell; the press
  // is compared with the built-in combinations so Alt+Q still dictates.
  StoredShortcuts shortcuts{builtin_shortcut(true), builtin_shortcut(false)};
  // The store is read on each press, so matching always follows the stored text.
  if (auto store = kiln::open_store(app, kSettingsFile)) shortcuts = stored_shortcuts(*store);
  // If both settings parse to the same combination, dictation takes the press.
  if (pressed == shortcuts.dictation) {
    toggle_recording(app, false);
  } else if (pressed == shortcuts.translation) {
    toggle_recording(app, true);
  }
}

}  // namespace talvik
