// The tray icon as the pipeline's status display.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kiln/tray.h"

namespace talvik {

inline constexpr std::string_view kTrayLogin = " LOGIN";
inline constexpr std::string_view kTrayRecording = " REC";
inline constexpr std::string_view kTrayWorking = " WORKING ...";

// The embedded 512 x 512 RGBA icon.
std::span<const uint8_t> tray_icon_png();
// The first tray icon with id "main", or none.
std::optional<kiln::TrayHandle> main_tray(const kiln::AppHandle& app);
// Sets the title when the tray exists; failures ignored.
void set_tray_status(const kiln::AppHandle& app, std::string_view title);
// Empty title and the icon set again from tray_icon_png.
void reset_tray(const kiln::AppHandle& app);

}  // namespace talvik
