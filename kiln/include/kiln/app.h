// The application: builder, event loop, state registry, windows, events and
// the command bridge. All program code reaches the desktop through this file
// and its siblings; none of it includes a system header.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "kiln/context.h"
#include "kiln/json.h"
#include "kiln/result.h"

namespace kiln {

namespace platform { class Backend; }
class Plugin;
struct AppCore;  // the framework's private state

// A cheap, copyable handle to the running application. Valid on every thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppCore& core() const { return *core_; }
  bool valid() const { return core_ != nullptr; }

 private:
  std::shared_ptr<AppCore> core_;
};

// ---- state registry ----
namespace detail {
std::shared_ptr<void> find_state(const AppHandle& app, std::type_index type);
}
template <class T>
std::shared_ptr<T> get_app_state(const AppHandle& app) {
  return std::static_pointer_cast<T>(detail::find_state(app, typeid(T)));
}

// ---- threads ----
// Runs fn on the event-loop thread and returns at once.
void post_to_loop(const AppHandle& app, std::function<void()> fn);
// Runs fn on the event-loop thread and waits for it (runs inline when already there).
void run_on_loop(const AppHandle& app, const std::function<void()>& fn);
bool on_loop_thread(const AppHandle& app);

// ---- windows ----
// Window calls may come from any thread; off the loop thread they wait until done.
struct WindowHandle {
  AppHandle app;
  std::string label;
};
struct Monitor {
  uint32_t physical_width = 0;
  uint32_t physical_height = 0;
  double scale_factor = 1.0;
};
std::optional<WindowHandle> get_window(const AppHandle& app, std::string_view label);
Status show_window(const WindowHandle& w);
Status hide_window(const WindowHandle& w);
Status focus_window(const WindowHandle& w);
Status set_window_position(const WindowHandle& w, LogicalPosition pos);
Result<std::optional<Monitor>> primary_monitor(const WindowHandle& w);

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Moved, Resized };
struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: set to true to keep the window open.
  bool prevent_close = false;
};
using WindowEventHandler = std::function<void(const WindowHandle&, WindowEvent&)>;

// ---- events to pages ----
// Reaches every plugin:event|listen subscriber in every window.
Status emit_event(const AppHandle& app, std::string_view name, const Json& payload);

// ---- commands from pages ----
// One answer, sent once; later answers are ignored. Safe to move to a task.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Result<Json>)> send);
  void respond(Result<Json> answer) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct CommandCall {
  std::string name;
  Json args = Json::object();
  std::string window_label;
  std::string webview_label;
  Responder responder;
};
void respond_to_command(const CommandCall& call, Result<Json> answer);

// Argument readers with the framework's argument error text, which names the
// command and the key.
Result<std::string> arg_text(const CommandCall& call, std::string_view key);
Result<std::optional<std::string>> arg_optional_text(const CommandCall& call, std::string_view key);
Result<uint64_t> arg_u64(const CommandCall& call, std::string_view key);
Result<bool> arg_bool(const CommandCall& call, std::string_view key);

// Returns false when the name is not one of the program's commands; the
// framework then answers "Command <name> not found".
using CommandHandler = std::function<bool(const AppHandle&, CommandCall&)>;
using SetupHandler = std::function<Status(const AppHandle&)>;

// ---- lifetime ----
// Asks the loop to end with code; every open store is saved on the way out.
void exit_app(const AppHandle& app, int code);
Status add_plugin(const AppHandle& app, std::unique_ptr<Plugin> plugin);
const AppContext& app_context(const AppHandle& app);

// ---- paths ----
// Roaming application data joined with the identifier.
Result<std::filesystem::path> app_data_dir(const AppHandle& app);
Result<std::filesystem::path> temp_folder(const AppHandle& app);
Result<std::filesystem::path> executable_dir(const AppHandle& app);

// ---- desktop services ----
Status write_clipboard_text(const AppHandle& app, std::string_view text);
// Hands an address to the desktop's default handler.
Status open_external(const AppHandle& app, std::string_view url);

// ---- building and running ----
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Creates the windows (first to last), calls setup, runs until exit_app.
  // A setup error ends with 101 and the framework's failure line.
  int run();

 private:
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& setup(SetupHandler handler);
  AppBuilder& invoke_handler(CommandHandler handler);
  // One running copy per user and data folder: a later start hands over to
  // on_second_start in the running copy (on its loop thread), and its own run
  // ends with 0 before any window exists.
  AppBuilder& single_instance(std::function<void(const AppHandle&)> on_second_start);
  // backend: default_backend() for the real program, a test backend in tests.
  Result<App> build(AppContext context, std::shared_ptr<platform::Backend> backend);

 private:
  AppBuilder& manage_any(std::type_index type, std::shared_ptr<void> state);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The backend this system's build links in (GTK on Linux, Win32 on Windows).
std::shared_ptr<platform::Backend> default_backend();

// A start-up failure's line on standard error, and in a message dialog, as a
// windowed program's standard error is seen by nobody. Returns once the
// dialog is closed.
void report_startup_failure(platform::Backend& backend, std::string_view title, std::string_view line);

}  // namespace kiln
