// The two global shortcuts: their text form, registration and presses.
#pragma once

#include <optional>
#include <string_view>

#include "kiln/shortcut.h"

namespace talvik {

// Modifiers, key and the facility's id; equal exactly when all three are.
using ParsedShortcut = kiln::Shortcut;

// Alt+Q for dictation, Alt+W for translation.
ParsedShortcut builtin_shortcut(bool for_dictation);
// The combination a text names, or none when it does not parse ("Default"
// included: it is no list of tokens).
std::optional<ParsedShortcut> shortcut_from_tokens(std::string_view text);
// Never fails: "Default" and every unparsable text give the built-in one.
ParsedShortcut parse_shortcut(std::string_view text, bool for_dictation);
// Refuses a text naming a key that types (a letter, a digit, Space or Enter)
// without Control, Alt or Super: taken system-wide, that key would never
// reach the programs it types into. F1 to F12 may stand alone; "Default" and
// texts that do not parse pass (they give the built-in combination).
kiln::Status check_shortcut_text(std::string_view text);

// Replaces every registration with the two stored shortcuts; the first error
// text (store, or a refused combination) ends it.
kiln::Status register_shortcuts(const kiln::AppHandle& app);
// The facility's handler: a press toggles the matching recording.
void handle_shortcut(const kiln::AppHandle& app, const ParsedShortcut& pressed,
                     kiln::ShortcutState state);

}  // namespace talvik
