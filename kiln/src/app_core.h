// The framework's private application state, shared by the core's files.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "kiln/app.h"
#include "kiln/platform/backend.h"
#include "kiln/plugin.h"
#include "kiln/shortcut.h"
#include "kiln/tray.h"

namespace kiln {

struct StoreTable;
struct ShortcutRegistry;

struct EventListener {
  std::string event;
  std::string window_label;
  uint64_t callback_id = 0;
  uint64_t event_id = 0;
};

// What the framework remembers of each window it created.
struct WindowRecord {
  WindowDefinition definition;
  bool visible = false;
  bool focused = false;
  LogicalPosition position;
};

struct TrayRecord {
  std::string id;
  MenuEventHandler on_menu_event;
};

enum class LoopPhase { NotStarted, Running, Ended };

// A page-held resource with the type it was made as, so an id of one kind
// handed to another plugin is refused instead of cast.
struct ResourceEntry {
  std::type_index type;
  std::string kind;  // "a store", "an image", for errors
  std::shared_ptr<void> object;
};

struct AppCore {
  std::weak_ptr<AppCore> self;
  std::shared_ptr<platform::Backend> backend;
  AppContext context;
  std::mutex authority_mu;  // guards *context.authority

  WindowEventHandler window_handler;
  SetupHandler setup_handler;
  CommandHandler command_handler;
  std::function<void(const AppHandle&)> second_start_handler;  // none: any number of copies

  std::atomic<LoopPhase> phase{LoopPhase::NotStarted};
  std::atomic<bool> exiting{false};

  std::mutex mu;  // everything below
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<EventListener> listeners;
  uint64_t next_event_id = 1;
  std::vector<std::string> window_order;
  std::map<std::string, WindowRecord> windows;
  std::vector<TrayRecord> trays;
  std::map<uint64_t, ResourceEntry> resources;  // page-held resources by id
  uint64_t next_resource_id = 1;

  std::mutex stores_mu;
  std::map<std::string, std::shared_ptr<StoreTable>> stores;

  std::shared_ptr<ShortcutRegistry> shortcuts;  // set by the global-shortcut plugin
  // The shortcut whose press was handled last: typing waits for its keys to be up.
  std::optional<Shortcut> last_pressed_shortcut;

  AppHandle handle() const { return AppHandle(self.lock()); }
  ~AppCore();
};

// Shared by the core's files.
std::shared_ptr<Plugin> find_plugin(AppCore& core, std::string_view name);
void handle_page_message(AppCore& core, const platform::PageMessage& message);
// The page script of __KILN__, which defines it only in the top frame of a
// page of origin.
std::string bridge_script(std::string_view window_label, std::string_view origin);
// The address is origin followed by nothing, "/", "?" or "#".
bool is_local_page(std::string_view page_url, std::string_view origin);
uint64_t add_resource_entry(AppCore& core, ResourceEntry entry);
std::optional<ResourceEntry> find_resource_entry(AppCore& core, uint64_t id);
bool remove_resource(AppCore& core, uint64_t id);
void save_all_stores(AppCore& core);
// Resources are typed by what they point to: T must be a type only the
// plugin of that kind makes (kind reads "a store", "an image").
template <class T>
uint64_t add_resource(AppCore& core, std::string kind, std::shared_ptr<T> resource) {
  return add_resource_entry(core, ResourceEntry{typeid(T), std::move(kind), std::move(resource)});
}
template <class T>
Result<std::shared_ptr<T>> find_resource(AppCore& core, uint64_t id, std::string_view kind) {
  auto entry = find_resource_entry(core, id);
  if (!entry) return fail("resource id " + std::to_string(id) + " is invalid");
  if (entry->type != std::type_index(typeid(T))) return fail("resource " + std::to_string(id) + " is not " + std::string(kind));
  return std::static_pointer_cast<T>(entry->object);
}

// The built-in plugins every application has: app, event, window, webview,
// path, resources, menu, tray, image.
std::vector<std::unique_ptr<Plugin>> builtin_plugins();
// Runs fn on the loop and answers its result; inline when already there or
// when the loop is not running.
Status run_status_on_loop(const AppHandle& app, const std::function<Status()>& fn);

}  // namespace kiln
