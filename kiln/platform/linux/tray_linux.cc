// Tray icons: StatusNotifier indicators through libayatana-appindicator3.
//
// Implements: create_tray (menu items with ids, icon), set_tray_title (the
// indicator's label and title), set_tray_icon (the original icon when none).
// The icon is written as a PNG into a private folder under the temporary
// folder, since AppIndicator takes icons by file name; a new file name per
// change makes the host reload it.
// Does not implement: menu_on_left_click (the host decides what a click
// does), accelerators. Where no StatusNotifier host runs, AppIndicator falls
// back to an XEmbed icon; we say so on stderr and carry on.

#include <filesystem>
#include <system_error>

#include "linux_backend.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

namespace kiln::platform::linux_backend {

namespace {

struct Tray {
  TraySpec spec;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_dir;
  unsigned icon_serial = 0;
  std::vector<std::unique_ptr<std::string>> item_ids;  // stable for the signal data
};

struct ItemData {
  Tray* tray;
  const std::string* id;
};

}  // namespace

struct TrayState {
  std::map<std::string, std::unique_ptr<Tray>> trays;
  std::vector<std::unique_ptr<ItemData>> items;

  ~TrayState() {
    for (auto& [id, t] : trays) {
      if (t->indicator != nullptr) g_object_unref(t->indicator);
      if (t->menu != nullptr) gtk_widget_destroy(t->menu);
      std::error_code ec;
      std::filesystem::remove_all(t->icon_dir, ec);
    }
  }
};

template <>
void ServiceDeleter<TrayState>::operator()(TrayState* p) const {
  delete p;
}

namespace {

bool status_notifier_host_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  // Kept on purpose: this is the process's shared session connection, and
  // dropping its last reference closes it just as the indicator takes it up.
  return owned;
}

// Writes the icon as <dir>/<id>-<n>.png and answers the icon name (no suffix).
Result<std::string> write_icon(Tray& tray, const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail("tray icon has no pixels");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  std::string name = "kiln-tray-" + tray.spec.id + "-" + std::to_string(++tray.icon_serial);
  auto file = tray.icon_dir / (name + ".png");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("cannot write the tray icon: " + text);
  }
  // The previous file is no longer needed once the indicator points elsewhere.
  if (tray.icon_serial > 1) {
    std::error_code ec;
    std::filesystem::remove(tray.icon_dir / ("kiln-tray-" + tray.spec.id + "-" +
                                             std::to_string(tray.icon_serial - 1) + ".png"), ec);
  }
  return name;
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->tray->spec.on_menu_item) item->tray->spec.on_menu_item(*item->id);
}

}  // namespace

Status LinuxBackend::create_tray(TraySpec spec) {
  if (!tray_) tray_.reset(new TrayState);
  if (tray_->trays.contains(spec.id)) return fail("a tray icon with id " + spec.id + " already exists");
  auto tray = std::make_unique<Tray>();
  tray->spec = std::move(spec);

  auto temp = temp_dir();
  if (!temp) return fail(temp.error());
  std::error_code ec;
  tray->icon_dir = *temp / ("kiln-tray-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tray->icon_dir, ec);
  if (ec) return fail("cannot create the tray icon folder: " + ec.message());

  auto icon = write_icon(*tray, tray->spec.icon);
  if (!icon) return fail(icon.error());

  if (!status_notifier_host_running()) {
    warn("tray: no StatusNotifier host is running; the icon falls back to an XEmbed tray, if any");
  }
  tray->indicator = app_indicator_new_with_path(tray->spec.id.c_str(), icon->c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                tray->icon_dir.c_str());
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);

  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : tray->spec.menu.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(mi, item.enabled ? TRUE : FALSE);
    tray->item_ids.push_back(std::make_unique<std::string>(item.id));
    tray_->items.push_back(std::make_unique<ItemData>(ItemData{tray.get(), tray->item_ids.back().get()}));
    g_signal_connect(mi, "activate", G_CALLBACK(on_item_activate), tray_->items.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), mi);
    gtk_widget_show(mi);
  }
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  tray_->trays.emplace(tray->spec.id, std::move(tray));
  return ok();
}

Status LinuxBackend::set_tray_title(const std::string& id, const std::optional<std::string>& title) {
  if (!tray_ || !tray_->trays.contains(id)) return fail("tray icon not found: " + id);
  Tray& tray = *tray_->trays.at(id);
  const char* text = title ? title->c_str() : "";
  app_indicator_set_label(tray.indicator, text, text);
  app_indicator_set_title(tray.indicator, text);
  return ok();
}

Status LinuxBackend::set_tray_icon(const std::string& id, const std::optional<Image>& icon) {
  if (!tray_ || !tray_->trays.contains(id)) return fail("tray icon not found: " + id);
  Tray& tray = *tray_->trays.at(id);
  auto name = write_icon(tray, icon ? *icon : tray.spec.icon);
  if (!name) return fail(name.error());
  app_indicator_set_icon_full(tray.indicator, name->c_str(), tray.spec.id.c_str());
  return ok();
}

}  // namespace kiln::platform::linux_backend
