/*
 * Finishes start-up inside the running loop: setup_app builds the tray menu and icon, installs the
 * global shortcut plugin with handle_shortcut and registers the stored shortcuts, stopping at the
 * first failure. Tray menu clicks go to handle_tray_menu_event, which quits or brings back the
 * main window through show_main_window.
 */
#include "lib/setup.h"

#include <utility>

#include "kiln/audio.h"
#include "kiln/plugin.h"
#include "kiln/shortcut.h"
#include "lib/app_state.h"
#include "lib/shortcuts.h"
#include "lib/tray_status.h"

namespace talvik {

kiln::Status setup_app(const kiln::AppHandle& app) {
  auto quit = kiln::menu_item_with_id(app, "quit", "Quit", true, std::nullopt);
  if (!quit) return kiln::fail(quit.error());
  auto show = kiln::menu_item_with_id(app, "show", "Show Settings", true, std::nullopt);
  if (!show) return kiln::fail(show.error());
  // "Show Settings" is listed above "Quit" in the menu.
  auto menu = kiln::menu_with_items(app, {std::move(*show), std::move(*quit)});
  if (!menu) return kiln::fail(menu.error());
  auto icon = kiln::image_from_png(tray_icon_png());
  if (!icon) return kiln::fail(icon.error());

  kiln::TrayOptions tray;
  tray.id = "main";
  tray.menu = std::move(*menu);
  // A left click opens the menu as well as a right click.
  tray.menu_on_left_click = true;
  tray.icon = std::move(*icon);
  tray.on_menu_event = handle_tray_menu_event;
  if (auto built = kiln::build_tray(app, std::move(tray)); !built) return kiln::fail(built.error());

  // Installed before register_shortcuts runs, so the combinations it registers are reported to
  // handle_shortcut.
  if (auto added = kiln::add_plugin(app, kiln::global_shortcut_plugin(handle_shortcut)); !added) return added;
  return register_shortcuts(app);
}

void handle_tray_menu_event(const kiln::AppHandle& app, const kiln::MenuEvent& event) {
  if (event.id == "quit") {
    // A recording still running ends with the program: stop its capture
    // here, since tasks may still hold the state after the loop has ended.
    if (auto state = kiln::get_app_state<AppState>(app)) {
      // Clears the flag in one atomic step, so a running recording sees that it has stopped.
      state->is_recording.exchange(false);
      // Dropping the stream under its cell's lock ends the capture.
      state->input_stream->with([](std::unique_ptr<kiln::InputStream>& stream) { stream.reset(); });
    }
    kiln::exit_app(app, 0);
  } else if (event.id == "show") {
    show_main_window(app);
  }
}

void show_main_window(const kiln::AppHandle& app) {
  if (auto window = kiln::get_window(app, "main")) {
    (void)kiln::show_window(*window);
    (void)kiln::focus_window(*window);
  }
}

}  // namespace talvik
