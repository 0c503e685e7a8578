/*
 * Declares tray icons and the menus they show. Items are built into a Menu, which goes with an
 * icon and a menu-event handler into TrayOptions for build_tray. build_tray answers a TrayHandle,
 * which tray_by_id can also find again later, and the title and icon setters take that handle.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/app.h"
#include "kiln/image.h"

namespace kiln {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};
struct Menu {
  std::vector<MenuItem> items;
};
struct MenuEvent {
  std::string id;
};
using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;

Result<MenuItem> menu_item_with_id(const AppHandle& app, std::string_view id, std::string_view text,
                                   bool enabled, std::optional<std::string> accelerator);
Result<Menu> menu_with_items(const AppHandle& app, std::vector<MenuItem> items);

struct TrayOptions {
  std::string id;
  Menu menu;
  bool menu_on_left_click = true;
  Image icon;
  MenuEventHandler on_menu_event;
};
// Holds only the application and the id, so it names a tray rather than owning one; two trays
// built with one id are told apart by nothing here.
struct TrayHandle {
  AppHandle app;
  std::string id;
};
Result<TrayHandle> build_tray(const AppHandle& app, TrayOptions options);
// Tray icons in order of creation; the first with this id.
std::optional<TrayHandle> tray_by_id(const AppHandle& app, std::string_view id);
// Carried out on the loop thread; callers elsewhere wait until done.
Status set_tray_title(const TrayHandle& tray, std::optional<std::string> title);
Status set_tray_icon(const TrayHandle& tray, std::optional<Image> icon);

}  // namespace kiln
