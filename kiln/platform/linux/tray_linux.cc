// Tray icons: StatusNotifier indicators through libayatana-appindicator3.
//
// Implements: create_tray (menu items with ids, icon), set_tray_title (the
// indicator's label and title), set_tray_icon (the original icon's file when none).
// The icon is written as a PNG into a private folder under the temporary
// folder, since AppIndicator takes icons by file name; a new file name per
// change makes the host reload it.
// Does not implement: menu_on_left_click (the host decides what a click
// does), accelerators. Where no StatusNotifier host runs, AppIndicator falls
// back to an XEmbed icon; we say so on stderr and carry on.
// AppIndicator may lose a race between its own bus connection and the host's
// name showing up; such an indicator never registers, so one that has not
// registered a while after its start is made again (a few times at most).

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "linux_backend.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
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
  std::string icon_name;  // the current icon file, without suffix
  std::string original_icon;  // the first file, kept: its pixels are not
  std::string title;
  std::vector<std::unique_ptr<std::string>> item_ids;  // stable for the signal data
  guint register_check = 0;  // GLib source of the registration check
  int remakes = 0;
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
      if (t->register_check != 0) g_source_remove(t->register_check);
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
  // The original stays for a return to it.
  if (tray.icon_serial > 2) {
    std::error_code ec;
    std::filesystem::remove(tray.icon_dir / ("kiln-tray-" + tray.spec.id + "-" +
                                             std::to_string(tray.icon_serial - 1) + ".png"), ec);
  }
  return name;
}

constexpr guint kRegisterCheckSeconds = 3;  // a host answers a registration far sooner
constexpr int kMaxRemakes = 3;

// The XEmbed icon for trays without a StatusNotifier host. AppIndicator's
// own fallback names its status icon after making it, and naming an icon
// that is already realised unrealises and realises it again; GTK then thaws
// the new window's updates once more than it froze them, a Gdk-CRITICAL on
// every start. This one never names it: the icon keeps the program's
// WM_CLASS. The icon is read from the file the indicator points at.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is the XEmbed tray's only GTK 3 API

void show_indicator_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  const gchar* dir = app_indicator_get_icon_theme_path(indicator);
  const gchar* name = app_indicator_get_icon(indicator);
  if (dir == nullptr || name == nullptr) return;
  auto file = std::filesystem::path(dir) / (std::string(name) + ".png");
  gtk_status_icon_set_from_file(icon, file.c_str());
}

void on_indicator_new_icon(AppIndicator* indicator, gpointer icon) {
  show_indicator_icon(indicator, GTK_STATUS_ICON(icon));
}

// Either button opens the menu, as the StatusNotifier hosts do.
void popup_indicator_menu(GtkStatusIcon* icon, gpointer indicator) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
  if (menu == nullptr) return;
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, 1, gtk_get_current_event_time());
}

void on_status_icon_popup(GtkStatusIcon* icon, guint, guint, gpointer indicator) {
  popup_indicator_menu(icon, indicator);
}

GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  gtk_status_icon_set_title(icon, app_indicator_get_title(indicator));
  show_indicator_icon(indicator, icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(on_indicator_new_icon), icon);
  g_signal_connect(icon, "activate", G_CALLBACK(popup_indicator_menu), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_popup), indicator);
  return icon;
}

// A host appeared after all: the indicator shows there instead.
void drop_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(indicator, icon);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "KilnTrayIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* c = APP_INDICATOR_CLASS(klass);
        c->fallback = make_status_icon;
        c->unfallback = drop_status_icon;
      },
      sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

AppIndicator* new_indicator(const Tray& tray) {
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  auto* indicator = APP_INDICATOR(g_object_new(indicator_type(), "id", tray.spec.id.c_str(), "category",
                                               category->value_nick, "icon-name", tray.icon_name.c_str(),
                                               "icon-theme-path", tray.icon_dir.c_str(), nullptr));
  g_type_class_unref(categories);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (!tray.title.empty()) {
    app_indicator_set_label(indicator, tray.title.c_str(), tray.title.c_str());
    app_indicator_set_title(indicator, tray.title.c_str());
  }
  if (tray.menu != nullptr) app_indicator_set_menu(indicator, GTK_MENU(tray.menu));
  return indicator;
}

gboolean check_registered(gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  gboolean connected = FALSE;
  g_object_get(tray->indicator, "connected", &connected, nullptr);
  if (connected || tray->remakes >= kMaxRemakes || !status_notifier_host_running()) {
    if (!connected && tray->remakes >= kMaxRemakes) warn("tray: the indicator did not register with the host");
    tray->register_check = 0;
    return G_SOURCE_REMOVE;
  }
  ++tray->remakes;
  // Others may still hold the old one; its exported object must go before the new one's.
  g_object_run_dispose(G_OBJECT(tray->indicator));
  g_object_unref(tray->indicator);
  tray->indicator = new_indicator(*tray);
  return G_SOURCE_CONTINUE;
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
  // A fresh folder of our own (0700, never an existing one): the temporary
  // folder is shared, and a name known in advance could be planted by others.
  std::string folder = (*temp / "kiln-tray-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return fail("cannot create the tray icon folder: " + std::generic_category().message(errno));
  }
  tray->icon_dir = folder;

  auto icon = write_icon(*tray, tray->spec.icon);
  if (!icon) return fail(icon.error());

  tray->icon_name = *icon;
  // The file holds the original now: an icon's pixels take a megabyte.
  tray->original_icon = *icon;
  tray->spec.icon = Image{};
  const bool host = status_notifier_host_running();
  if (!host) {
    warn("tray: no StatusNotifier host is running; the icon falls back to an XEmbed tray, if any");
  }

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
  tray->indicator = new_indicator(*tray);
  if (host) tray->register_check = g_timeout_add_seconds(kRegisterCheckSeconds, check_registered, tray.get());
  tray_->trays.emplace(tray->spec.id, std::move(tray));
  return ok();
}

Status LinuxBackend::set_tray_title(const std::string& id, const std::optional<std::string>& title) {
  if (!tray_ || !tray_->trays.contains(id)) return fail("tray icon not found: " + id);
  Tray& tray = *tray_->trays.at(id);
  tray.title = title.value_or("");
  const char* text = tray.title.c_str();
  app_indicator_set_label(tray.indicator, text, text);
  app_indicator_set_title(tray.indicator, text);
  return ok();
}

Status LinuxBackend::set_tray_icon(const std::string& id, const std::optional<Image>& icon) {
  if (!tray_ || !tray_->trays.contains(id)) return fail("tray icon not found: " + id);
  Tray& tray = *tray_->trays.at(id);
  if (!icon) {
    tray.icon_name = tray.original_icon;
    app_indicator_set_icon_full(tray.indicator, tray.icon_name.c_str(), tray.spec.id.c_str());
    return ok();
  }
  auto name = write_icon(tray, *icon);
  if (!name) return fail(name.error());
  tray.icon_name = *name;
  app_indicator_set_icon_full(tray.indicator, name->c_str(), tray.spec.id.c_str());
  return ok();
}

}  // namespace kiln::platform::linux_backend
