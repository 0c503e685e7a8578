#include "kiln/context.h"

namespace kiln {
namespace {

std::string permission_name(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::vector<std::string_view> allow_all(const std::vector<std::string_view>& commands) {
  return commands;
}

// The page-side address patterns the link opener accepts by default.
std::vector<Json> default_url_patterns() {
  return {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
          Json{{"url", "https://*"}}};
}

}  // namespace

PermissionCatalogue catalogue_from_commands(const std::vector<std::string_view>& commands,
                                            const std::vector<std::string_view>& defaults) {
  PermissionCatalogue cat;
  PermissionSet set;
  set.identifier = "default";
  for (std::string_view d : defaults) set.permissions.push_back("allow-" + permission_name(d));
  cat.default_set = std::move(set);
  for (std::string_view c : commands) {
    Permission allow;
    allow.identifier = "allow-" + permission_name(c);
    allow.commands_allow = {std::string(c)};
    cat.permissions.emplace(allow.identifier, std::move(allow));
  }
  for (std::string_view c : commands) {
    Permission deny;
    deny.identifier = "deny-" + permission_name(c);
    deny.commands_deny = {std::string(c)};
    cat.permissions.emplace(deny.identifier, std::move(deny));
  }
  return cat;
}

std::map<std::string, PermissionCatalogue> builtin_permission_catalogues() {
  const std::vector<std::string_view> app = {
      "app_hide", "app_show", "bundle_type", "default_window_icon",
      "fetch_data_store_identifiers", "identifier", "kiln_version", "name",
      "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
      "set_dock_visibility", "version"};
  const std::vector<std::string_view> event = {"emit", "emit_to", "listen", "unlisten"};
  const std::vector<std::string_view> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  const std::vector<std::string_view> menu = {
      "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"};
  const std::vector<std::string_view> path = {"basename", "dirname", "extname", "is_absolute",
                                              "join", "normalize", "resolve", "resolve_directory"};
  const std::vector<std::string_view> resources = {"close"};
  const std::vector<std::string_view> tray = {
      "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"};
  const std::vector<std::string_view> webview_queries = {
      "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
  const std::vector<std::string_view> webview = {
      "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
      "webview_position", "webview_show", "webview_size"};
  const std::vector<std::string_view> window_queries = {
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
      "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
      "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
      "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "internal_toggle_maximize"};
  const std::vector<std::string_view> window = {
      "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
      "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
      "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "request_user_attention", "scale_factor", "set_always_on_bottom", "set_always_on_top",
      "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
      "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
      "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
      "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
      "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
      "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
      "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
      "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
      "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize",
      "unminimize"};
  const std::vector<std::string_view> clipboard = {"clear", "read_image", "read_text",
                                                   "write_html", "write_image", "write_text"};
  const std::vector<std::string_view> deep_link = {"get_current", "is_registered", "register",
                                                   "unregister"};
  const std::vector<std::string_view> dialog = {"ask", "confirm", "message", "open", "save"};
  const std::vector<std::string_view> shortcut = {"is_registered", "register", "register_all",
                                                  "unregister", "unregister_all"};
  const std::vector<std::string_view> opener = {"open_path", "open_url", "reveal_item_in_dir"};
  const std::vector<std::string_view> process = {"exit", "restart"};
  const std::vector<std::string_view> shell = {"execute", "kill", "open", "spawn", "stdin_write"};
  const std::vector<std::string_view> store = {
      "clear", "delete", "entries", "get", "get_store", "has", "keys",
      "length", "load", "reload", "reset", "save", "set", "values"};
  const std::vector<std::string_view> updater = {"check", "download", "download_and_install",
                                                 "install"};

  // Inserted in ascending key order, as the context expects.
  std::map<std::string, PermissionCatalogue> out;
  out.emplace("clipboard-manager", catalogue_from_commands(clipboard, {}));
  PermissionCatalogue core;
  core.default_set = PermissionSet{
      "default", "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
       "core:tray:default"}};
  out.emplace("core", std::move(core));
  out.emplace("core:app", catalogue_from_commands(app, {"version", "name", "kiln_version",
                                                        "identifier", "bundle_type",
                                                        "register_listener", "remove_listener"}));
  out.emplace("core:event", catalogue_from_commands(event, allow_all(event)));
  out.emplace("core:image", catalogue_from_commands(image, allow_all(image)));
  out.emplace("core:menu", catalogue_from_commands(menu, allow_all(menu)));
  out.emplace("core:path", catalogue_from_commands(path, allow_all(path)));
  out.emplace("core:resources", catalogue_from_commands(resources, allow_all(resources)));
  out.emplace("core:tray", catalogue_from_commands(tray, allow_all(tray)));
  out.emplace("core:webview", catalogue_from_commands(webview, webview_queries));
  out.emplace("core:window", catalogue_from_commands(window, window_queries));
  out.emplace("deep-link", catalogue_from_commands(deep_link, {"get_current"}));
  out.emplace("dialog", catalogue_from_commands(dialog, allow_all(dialog)));
  out.emplace("global-shortcut", catalogue_from_commands(shortcut, {}));
  PermissionCatalogue open = catalogue_from_commands(opener, {"open_url", "reveal_item_in_dir"});
  open.default_set->permissions.push_back("allow-default-urls");
  Permission urls;
  urls.identifier = "allow-default-urls";
  urls.scope_allow = default_url_patterns();
  open.permissions.emplace(urls.identifier, std::move(urls));
  out.emplace("opener", std::move(open));
  out.emplace("process", catalogue_from_commands(process, allow_all(process)));
  out.emplace("shell", catalogue_from_commands(shell, {}));
  out.emplace("store", catalogue_from_commands(store, allow_all(store)));
  out.emplace("updater", catalogue_from_commands(updater, allow_all(updater)));
  return out;
}

}  // namespace kiln
