// The tray icon's PNG bytes, embedded at build time (tray_icon_data.cc is
// generated from icons/tray-icon.png).
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvik {

extern const uint8_t kTrayIconPng[];
extern const size_t kTrayIconPngSize;

}  // namespace talvik
