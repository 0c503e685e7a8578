/*
 * Keeps the tray icon with id "main" up to date as a status display. Each function looks that icon
 * up first and does nothing when it is missing. Failures from the setters are discarded.
 */
#include "lib/tray_status.h"

#include <string>

#include "lib/tray_icon_data.h"

namespace talvik {

std::span<const uint8_t> tray_icon_png() { return {kTrayIconPng, kTrayIconPngSize}; }

std::optional<kiln::TrayHandle> main_tray(const kiln::AppHandle& app) { return kiln::tray_by_id(app, "main"); }

void set_tray_status(const kiln::AppHandle& app, std::string_view title) {
  auto tray = main_tray(app);
  if (!tray) return;
  (void)kiln::set_tray_title(*tray, std::string(title));
}

void reset_tray(const kiln::AppHandle& app) {
  auto tray = main_tray(app);
  if (!tray) return;
  (void)kiln::set_tray_title(*tray, std::string());
  // The icon is set again only when the embedded PNG decodes.
  if (auto icon = kiln::image_from_png(tray_icon_png())) (void)kiln::set_tray_icon(*tray, std::move(*icon));
}

}  // namespace talvik
