// The end of start-up once the loop runs: tray icon, menu and shortcuts.
#pragma once

#include "kiln/app.h"
#include "kiln/tray.h"

namespace talvik {

// Builds the tray icon "main", installs the shortcut facility and registers
// the stored shortcuts; an error ends start-up with 101.
kiln::Status setup_app(const kiln::AppHandle& app);
// "quit" ends the loop with 0 (the stores are saved on the way out); "show"
// shows and focuses the main window.
void handle_tray_menu_event(const kiln::AppHandle& app, const kiln::MenuEvent& event);
// Brings the main window to the front with the focus; failures are ignored.
void show_main_window(const kiln::AppHandle& app);

}  // namespace talvik
