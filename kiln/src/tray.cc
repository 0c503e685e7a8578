// Tray icons and their menus.
#include "kiln/tray.h"

#include <set>

#include "app_core.h"
#include "kiln/platform/backend.h"

namespace kiln {

// Only an empty id is refused. Text, enabled state and accelerator are kept as given, and the app
// handle is not used.
Result<MenuItem> menu_item_with_id(const AppHandle& app, std::string_view id, std::string_view text, bool enabled,
                                   std::optional<std::string> accelerator) {
  (void)app;
  if (id.empty()) return fail("a menu item needs an id");
  return MenuItem{std::string(id), std::string(text), enabled, std::move(accelerator)};
}

Result<Menu> menu_with_items(const AppHandle& app, std::vector<MenuItem> items) {
  (void)app;
  // Ids must be unique within one menu. For items "open", "quit", "quit", the second insert of
  // "quit" returns false and the menu fails with "menu item id quit is used twice".
  std::set<std::string> ids;
  for (const auto& item : items)
    if (!ids.insert(item.id).second) return fail("menu item id " + item.id + " is used twice");
  return Menu{std::move(items)};
}

Result<TrayHandle> build_tray(const AppHandle& app, TrayOptions options) {
  if (!app.valid()) return fail("invalid application handle");
  auto& core = app.core();
  platform::TraySpec spec;
  spec.id = options.id;
  spec.menu = std::move(options.menu);
  spec.menu_on_left_click = options.menu_on_left_click;
  spec.icon = std::move(options.icon);
  // The callback holds only a weak pointer, so an event arriving after the core is gone does
  // nothing.
  std::weak_ptr<AppCore> weak = core.self;
  std::string id = options.id;
  spec.on_menu_item = [weak, id](const std::string& item_id) {
    auto c = weak.lock();
    if (!c) return;
    // The handler is copied out under the core's mutex and called after the lock is released. A
    // handler may therefore call functions that take mu again.
    MenuEventHandler handler;
    {
      std::lock_guard lock(c->mu);
      for (const auto& t : c->trays)
        if (t.id == id) {
          handler = t.on_menu_event;
          break;
        }
    }
    if (handler) handler(c->handle(), MenuEvent{item_id});
  };
  MenuEventHandler on_menu = std::move(options.on_menu_event);
  auto st = run_status_on_loop(app, [&]() -> Status {
    // The tray is recorded in core.trays only after the backend created it. A tray whose creation
    // failed is never found by tray_by_id or by the menu callback.
    if (auto created = core.backend->create_tray(std::move(spec)); !created) return created;
    std::lock_guard lock(core.mu);
    core.trays.push_back({id, std::move(on_menu)});
    return ok();
  });
  if (!st) return fail(st.error());
  return TrayHandle{app, id};
}

// Finds only trays registered by build_tray. An invalid app handle gives nullopt rather than an
// error.
std::optional<TrayHandle> tray_by_id(const AppHandle& app, std::string_view id) {
  if (!app.valid()) return std::nullopt;
  auto& core = app.core();
  std::lock_guard lock(core.mu);
  for (const auto& t : core.trays)
    if (t.id == id) return TrayHandle{app, t.id};
  return std::nullopt;
}

// An invalid handle fails before anything reaches the loop. The backend call itself runs through
// run_status_on_loop.
Status set_tray_title(const TrayHandle& tray, std::optional<std::string> title) {
  if (!tray.app.valid()) return fail("invalid application handle");
  return run_status_on_loop(tray.app, [&]() { return tray.app.core().backend->set_tray_title(tray.id, title); });
}

Status set_tray_icon(const TrayHandle& tray, std::optional<Image> icon) {
  if (!tray.app.valid()) return fail("invalid application handle");
  return run_status_on_loop(tray.app, [&]() { return tray.app.core().backend->set_tray_icon(tray.id, icon); });
}

}  // namespace kiln
