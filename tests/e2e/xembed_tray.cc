// An XEmbed system tray for tests, for desktops without a StatusNotifier
// host: owns the _NET_SYSTEM_TRAY_S<n> selection of the default screen,
// embeds every icon that asks to dock in a socket of its own window, and
// writes a line "<icon window id>" to a file for each one it embedded.
//
// Usage: kiln_xembed_tray <docked-file>
// "<docked-file>.ready" appears once the selection is owned.

#include <cstdio>
#include <fstream>
#include <string>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <X11/Xlib.h>

namespace {

constexpr long kRequestDock = 0;

struct Tray {
  std::string docked_file;
  GtkWidget* box = nullptr;
  Atom opcode = None;
};

void on_plug_added(GtkSocket* socket, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  GdkWindow* plug = gtk_socket_get_plug_window(socket);
  if (plug == nullptr) return;
  std::ofstream(tray->docked_file, std::ios::app) << GDK_WINDOW_XID(plug) << "\n";
}

GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  auto* event = static_cast<XEvent*>(native);
  if (event->type != ClientMessage || event->xclient.message_type != tray->opcode ||
      event->xclient.data.l[1] != kRequestDock) {
    return GDK_FILTER_CONTINUE;
  }
  GtkWidget* socket = gtk_socket_new();
  gtk_widget_set_size_request(socket, 24, 24);
  gtk_box_pack_start(GTK_BOX(tray->box), socket, FALSE, FALSE, 0);
  gtk_widget_show(socket);
  g_signal_connect(socket, "plug-added", G_CALLBACK(on_plug_added), tray);
  gtk_socket_add_id(GTK_SOCKET(socket), static_cast<Window>(event->xclient.data.l[2]));
  return GDK_FILTER_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kiln_xembed_tray <docked-file>\n");
    return 2;
  }
  gtk_init(nullptr, nullptr);
  Tray tray;
  tray.docked_file = argv[1];
  std::ofstream(tray.docked_file, std::ios::trunc).flush();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kiln-xembed-tray");
  tray.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(window), tray.box);
  gtk_widget_show_all(window);

  GdkScreen* screen = gdk_screen_get_default();
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window own = GDK_WINDOW_XID(gtk_widget_get_window(window));
  Window root = RootWindow(display, gdk_x11_screen_get_screen_number(screen));
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom selection = XInternAtom(display, name.c_str(), False);
  tray.opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  XSetSelectionOwner(display, selection, own, CurrentTime);
  if (XGetSelectionOwner(display, selection) != own) {
    std::fprintf(stderr, "kiln_xembed_tray: another tray owns %s\n", name.c_str());
    return 1;
  }
  // Icons started before us wait for this announcement.
  XClientMessageEvent manager{};
  manager.type = ClientMessage;
  manager.window = root;
  manager.message_type = XInternAtom(display, "MANAGER", False);
  manager.format = 32;
  manager.data.l[0] = CurrentTime;
  manager.data.l[1] = static_cast<long>(selection);
  manager.data.l[2] = static_cast<long>(own);
  XSendEvent(display, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
  XFlush(display);
  gdk_window_add_filter(gtk_widget_get_window(window), on_event, &tray);

  std::ofstream(tray.docked_file + ".ready") << "ready\n";
  gtk_main();
  return 0;
}
