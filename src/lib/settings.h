// The settings keys of settings.json and the one reading rule.
#pragma once

#include <string>
#include <string_view>

#include "kiln/store.h"

namespace talvik {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kShortcutKey = "shortcut";
inline constexpr std::string_view kShortcutTranslateKey = "shortcut_translate";
inline constexpr std::string_view kVocabKey = "vocab";
inline constexpr std::string_view kIndicatorPositionKey = "indicator_position";
inline constexpr std::string_view kInputDeviceKey = "input_device";

inline constexpr std::string_view kDefaultShortcut = "Default";
inline constexpr std::string_view kDefaultShortcutTranslate = "Option+W";
inline constexpr std::string_view kDefaultIndicatorPosition = "top-left";
inline constexpr std::string_view kDefaultInputDevice = "default";

// The text stored under key, or fallback when it is absent or not a JSON text.
std::string setting_text(const kiln::StoreHandle& store, std::string_view key, std::string_view fallback);

}  // namespace talvik
