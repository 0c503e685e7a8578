// A StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on
// the session bus, says a host is present, and writes every item that
// registers as a line "<bus name> <object path>" to a file, so a test can
// read the indicator's properties and click its menu with gdbus.
//
// Usage: kiln_sni_watcher <items-file>
// "<items-file>.ready" appears once the name is owned.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace {

// Parses this introspection XML in main and serves its one interface at /StatusNotifierWatcher.
// main empties the items file and requests the bus name. Once the connection arrives, on_bus
// registers the object before on_name writes the ready marker, so a test that sees the marker
// finds the object exported. on_call appends each registered item to both g_items and the file,
// and on_get reads g_items back. Failing to get or keep the name ends the process.
constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string g_items_file;
std::vector<std::string> g_items;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // The sender's unique name and the default path are kept unless the argument overrides one. A
    // leading slash makes it an object path on the sender; anything else is a bus name with the
    // default path. For example, "/a/Item" sent from ":1.5" gives ":1.5 /a/Item".
    std::string name = sender, path = "/StatusNotifierItem";
    if (service != nullptr && service[0] == '/') {
      path = service;
    } else if (service != nullptr) {
      name = service;
    }
    // The list entry and the signal payload join name and path with no space, unlike the file
    // line.
    g_items.push_back(name + path);
    {
      std::ofstream f(g_items_file, std::ios::app);
      f << name << " " << path << "\n";
    }
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()),
                                  nullptr);
  }
  // Every method gets an empty reply, including RegisterStatusNotifierHost, which has no other
  // effect.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Any other property name falls through to here, so RegisteredStatusNotifierItems returns the
  // joined entries in registration order.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : g_items) g_variant_builder_add(&b, "s", item.c_str());
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* info = static_cast<GDBusNodeInfo*>(data);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVTable, nullptr,
                                    nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::ofstream(g_items_file + ".ready") << "ready\n";
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "kiln_sni_watcher: cannot own org.kde.StatusNotifierWatcher\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kiln_sni_watcher <items-file>\n");
    return 2;
  }
  g_items_file = argv[1];
  // Truncates the file so the test sees only this run's registrations.
  std::ofstream(g_items_file, std::ios::trunc);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                 on_name, on_lost, info, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Runs until the process is killed or on_lost exits.
  g_main_loop_run(loop);
  return 0;
}
