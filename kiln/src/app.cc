// The application: builder, event loop, state registry, windows, lifetime.
#include "kiln/app.h"

#include <chrono>
#include <condition_variable>

#include "app_core.h"
#include "kiln/platform/backend.h"
#include "kiln/plugin.h"
#include "kiln/runtime.h"

namespace kiln {

namespace {

// A clicked link never leaves the app's pages: what the link opener's scope
// allows opens with the desktop's default handler instead, later from the
// loop and not inside the engine's own callback.
void open_clicked_link(AppCore& core, const std::string& url) {
  Status allowed = fail("Not allowed to open url " + url);
  {
    std::lock_guard lock(core.authority_mu);
    if (core.context.authority) allowed = check_open_url(*core.context.authority, {}, url, std::nullopt);
  }
  if (!allowed) {
    eprint_line("Link not opened: " + allowed.error());
    return;
  }
  std::weak_ptr<AppCore> weak = core.self;
  core.backend->post([weak, url] {
    auto c = weak.lock();
    if (!c) return;
    if (Status st = open_external(c->handle(), url); !st) eprint_line("Failed to open link: " + st.error());
  });
}

platform::WebViewSetup make_webview_setup(AppCore& core, const WindowDefinition& def) {
  platform::WebViewSetup setup;
  setup.origin = core.backend->origin();
  std::string path = def.url;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  setup.start_url = setup.origin + path;
  setup.identifier = core.context.config.identifier;
  setup.icon = core.context.default_window_icon;
  setup.init_scripts.push_back(bridge_script(def.label, setup.origin));
  {
    std::lock_guard lock(core.mu);
    for (const auto& p : core.plugins)
      for (auto& s : p->page_scripts()) setup.init_scripts.push_back(std::move(s));
  }
  if (core.context.plugin_scripts)
    for (const auto& s : *core.context.plugin_scripts) setup.init_scripts.push_back(s);

  auto assets = core.context.assets;
  std::string origin = setup.origin;
  setup.serve = [assets, origin](const std::string& url) -> Result<ServedAsset> {
    if (!assets) return fail("no embedded assets");
    return serve_page_request(*assets, url, origin);
  };
  std::weak_ptr<AppCore> weak = core.self;
  setup.on_message = [weak](const platform::PageMessage& m) {
    if (auto c = weak.lock()) handle_page_message(*c, m);
  };
  // The views show the app's own pages only: another address would get a
  // window of the program to itself, and a new window would have no owner.
  setup.on_navigation = [weak, origin](const platform::NavigationRequest& n) {
    if (!n.new_window && is_local_page(n.url, origin)) return true;
    if (n.user_click)
      if (auto c = weak.lock()) open_clicked_link(*c, n.url);
    return false;
  };
  std::string label = def.label;
  setup.on_close_requested = [weak, label]() {
    auto c = weak.lock();
    if (!c) return false;
    WindowEvent ev{WindowEventKind::CloseRequested, false};
    if (c->window_handler) c->window_handler(WindowHandle{c->handle(), label}, ev);
    if (!ev.prevent_close) {
      std::lock_guard lock(c->mu);
      c->windows.erase(label);
      std::erase(c->window_order, label);
    }
    return ev.prevent_close;
  };
  return setup;
}

Status create_windows(AppCore& core) {
  for (const auto& def : core.context.config.windows) {
    if (!def.create) continue;
    auto setup = make_webview_setup(core, def);
    if (auto st = core.backend->create_window(def, std::move(setup)); !st)
      return fail("failed to create window " + def.label + ": " + st.error());
    std::lock_guard lock(core.mu);
    WindowRecord rec;
    rec.definition = def;
    rec.visible = def.visible;
    rec.focused = def.visible && def.focus;
    rec.position = {def.x.value_or(0), def.y.value_or(0)};
    if (rec.focused)
      for (auto& [_, other] : core.windows) other.focused = false;
    core.windows[def.label] = rec;
    core.window_order.push_back(def.label);
  }
  return ok();
}

}  // namespace

AppCore::~AppCore() = default;

// ---- state registry ----
std::shared_ptr<void> detail::find_state(const AppHandle& app, std::type_index type) {
  if (!app.valid()) return nullptr;
  auto& core = app.core();
  std::lock_guard lock(core.mu);
  auto it = core.states.find(type);
  return it == core.states.end() ? nullptr : it->second;
}

// ---- threads ----
void post_to_loop(const AppHandle& app, std::function<void()> fn) {
  if (!app.valid()) return;
  app.core().backend->post(std::move(fn));
}

bool on_loop_thread(const AppHandle& app) { return app.valid() && app.core().backend->on_loop_thread(); }

void run_on_loop(const AppHandle& app, const std::function<void()>& fn) {
  if (!app.valid()) return;
  auto& core = app.core();
  // Before the loop starts and after it ends nobody else touches the windows.
  if (core.phase != LoopPhase::Running || core.backend->on_loop_thread()) {
    fn();
    return;
  }
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  // Signals in its destructor too, so work a stopping loop drops wakes the caller.
  struct Signal {
    explicit Signal(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Signal(const Signal&) = delete;
    std::shared_ptr<Slot> slot;
    ~Signal() {
      std::lock_guard lock(slot->mu);
      slot->done = true;
      slot->cv.notify_all();
    }
  };
  auto signal = std::make_shared<Signal>(slot);
  // fn stays valid: the caller waits until it ran or the loop has ended.
  core.backend->post([signal, &fn] { fn(); });
  signal.reset();
  std::unique_lock lock(slot->mu);
  while (!slot->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return slot->done; })) {
    if (core.phase == LoopPhase::Ended) {
      // The loop ended with fn still queued; a backend that keeps it must not run it now.
      lock.unlock();
      return;
    }
  }
}

Status run_status_on_loop(const AppHandle& app, const std::function<Status()>& fn) {
  Status result = fail("the event loop has ended");
  auto shared = std::make_shared<Status>(fail("the event loop has ended"));
  run_on_loop(app, [shared, &fn] { *shared = fn(); });
  result = *shared;
  return result;
}

// ---- windows ----
std::optional<WindowHandle> get_window(const AppHandle& app, std::string_view label) {
  if (!app.valid()) return std::nullopt;
  auto& core = app.core();
  std::lock_guard lock(core.mu);
  if (!core.windows.contains(std::string(label))) return std::nullopt;
  return WindowHandle{app, std::string(label)};
}

namespace {
template <class F>
Status window_call(const WindowHandle& w, F&& apply) {
  if (!w.app.valid()) return fail("invalid application handle");
  auto& core = w.app.core();
  return run_status_on_loop(w.app, [&]() -> Status { return apply(core); });
}
}  // namespace

Status show_window(const WindowHandle& w) {
  return window_call(w, [&](AppCore& core) -> Status {
    auto st = core.backend->show_window(w.label);
    if (st) {
      std::lock_guard lock(core.mu);
      if (auto it = core.windows.find(w.label); it != core.windows.end()) it->second.visible = true;
    }
    return st;
  });
}

Status hide_window(const WindowHandle& w) {
  return window_call(w, [&](AppCore& core) -> Status {
    auto st = core.backend->hide_window(w.label);
    if (st) {
      std::lock_guard lock(core.mu);
      if (auto it = core.windows.find(w.label); it != core.windows.end()) {
        it->second.visible = false;
        it->second.focused = false;
      }
    }
    return st;
  });
}

Status focus_window(const WindowHandle& w) {
  return window_call(w, [&](AppCore& core) -> Status {
    auto st = core.backend->focus_window(w.label);
    if (st) {
      std::lock_guard lock(core.mu);
      for (auto& [label, rec] : core.windows) rec.focused = label == w.label;
    }
    return st;
  });
}

Status set_window_position(const WindowHandle& w, LogicalPosition pos) {
  return window_call(w, [&](AppCore& core) -> Status {
    auto st = core.backend->set_window_position(w.label, pos);
    if (st) {
      std::lock_guard lock(core.mu);
      if (auto it = core.windows.find(w.label); it != core.windows.end()) it->second.position = pos;
    }
    return st;
  });
}

Result<std::optional<Monitor>> primary_monitor(const WindowHandle& w) {
  if (!w.app.valid()) return fail("invalid application handle");
  Result<std::optional<Monitor>> result = fail("the event loop has ended");
  run_on_loop(w.app, [&] { result = w.app.core().backend->primary_monitor(); });
  return result;
}

// ---- lifetime ----
void exit_app(const AppHandle& app, int code) {
  if (!app.valid()) return;
  auto& core = app.core();
  if (core.phase == LoopPhase::Ended) return;
  // The first request wins: a second one must not end the loop before the
  // first has saved the stores.
  if (core.exiting.exchange(true)) return;
  auto finish = [app, code] {
    auto& c = app.core();
    std::vector<std::shared_ptr<Plugin>> plugins;
    {
      std::lock_guard lock(c.mu);
      plugins = c.plugins;
    }
    for (const auto& p : plugins) p->on_exit(app);
    c.backend->quit(code);
  };
  if (core.phase == LoopPhase::Running && !core.backend->on_loop_thread())
    core.backend->post(finish);
  else
    finish();
}

Status add_plugin(const AppHandle& app, std::unique_ptr<Plugin> plugin) {
  if (!app.valid()) return fail("invalid application handle");
  if (!plugin) return fail("no plugin given");
  auto& core = app.core();
  std::shared_ptr<Plugin> shared(std::move(plugin));
  {
    std::lock_guard lock(core.mu);
    for (const auto& p : core.plugins)
      if (p->name() == shared->name()) return fail("plugin " + std::string(shared->name()) + " is already registered");
    core.plugins.push_back(shared);
  }
  if (auto st = shared->initialize(app); !st) {
    std::lock_guard lock(core.mu);
    std::erase(core.plugins, shared);
    return fail("failed to initialize plugin " + std::string(shared->name()) + ": " + st.error());
  }
  return ok();
}

std::shared_ptr<Plugin> find_plugin(AppCore& core, std::string_view name) {
  std::lock_guard lock(core.mu);
  for (const auto& p : core.plugins)
    if (p->name() == name) return p;
  return nullptr;
}

const AppContext& app_context(const AppHandle& app) { return app.core().context; }

uint64_t add_resource_entry(AppCore& core, ResourceEntry entry) {
  std::lock_guard lock(core.mu);
  uint64_t id = core.next_resource_id++;
  core.resources.emplace(id, std::move(entry));
  return id;
}
std::optional<ResourceEntry> find_resource_entry(AppCore& core, uint64_t id) {
  std::lock_guard lock(core.mu);
  auto it = core.resources.find(id);
  if (it == core.resources.end()) return std::nullopt;
  return it->second;
}
bool remove_resource(AppCore& core, uint64_t id) {
  std::lock_guard lock(core.mu);
  return core.resources.erase(id) > 0;
}

// ---- paths ----
Result<std::filesystem::path> app_data_dir(const AppHandle& app) {
  if (!app.valid()) return fail("invalid application handle");
  auto& core = app.core();
  if (core.context.config.identifier.empty()) return fail("the application has no identifier");
  auto base = core.backend->roaming_data_dir();
  if (!base) return fail(base.error());
  return *base / core.context.config.identifier;
}

Result<std::filesystem::path> temp_folder(const AppHandle& app) {
  if (!app.valid()) return fail("invalid application handle");
  return app.core().backend->temp_dir();
}

Result<std::filesystem::path> executable_dir(const AppHandle& app) {
  if (!app.valid()) return fail("invalid application handle");
  return app.core().backend->executable_dir();
}

// ---- desktop services ----
Status write_clipboard_text(const AppHandle& app, std::string_view text) {
  if (!app.valid()) return fail("invalid application handle");
  return app.core().backend->write_clipboard_text(std::string(text));
}

Status open_external(const AppHandle& app, std::string_view url) {
  if (!app.valid()) return fail("invalid application handle");
  // An opener may take a line break as the end of the address and a NUL ends
  // it for the system; no address a link gives holds either.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return fail("Not allowed to open url with a control character: " +
                  Json(std::string(url)).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return app.core().backend->open_external(std::string(url));
}

// ---- building and running ----
void report_startup_failure(platform::Backend& backend, std::string_view title, std::string_view line) {
  eprint_line(std::string(line));
  backend.show_startup_failure(std::string(title), std::string(line));
}

namespace {

// Names the copy by its data folder too: a copy with other data (a test's, a
// second profile) is another program to the user.
Result<std::string> instance_key(const AppHandle& app) {
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  const std::string path = dir->string();
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ull;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = app.core().context.config.identifier + "-";
  for (int shift = 60; shift >= 0; shift -= 4) key += kHex[(hash >> shift) & 15];
  return key;
}

}  // namespace

int App::run() {
  auto& core = *core_;
  AppHandle app(core_);
  const std::string title = core.context.config.app_name.value_or(core.context.config.identifier);
  if (core.second_start_handler) {
    std::weak_ptr<AppCore> weak = core.self;
    auto key = instance_key(app);
    auto claimed = key ? core.backend->claim_single_instance(*key, [weak] {
      if (auto c = weak.lock(); c && c->phase == LoopPhase::Running) c->second_start_handler(c->handle());
    }) : Result<bool>(fail(key.error()));
    // Without the guard the program still works; a second copy then fails at
    // its shortcuts instead.
    if (!claimed) {
      eprint_line("kiln: cannot make sure of one running copy: " + claimed.error());
    } else if (!*claimed) {
      core.phase = LoopPhase::Ended;
      return 0;
    }
  }
  int code = core.backend->run([&core, app, title] {
    core.phase = LoopPhase::Running;
    if (auto st = create_windows(core); !st) {
      report_startup_failure(*core.backend, title, "Failed to setup app: " + st.error());
      core.backend->quit(101);
      return;
    }
    if (core.setup_handler) {
      if (auto st = core.setup_handler(app); !st) {
        core.exiting = true;
        report_startup_failure(*core.backend, title,
                               "Failed to setup app: error encountered during setup hook: " + st.error());
        core.backend->quit(101);
      }
    }
  });
  core.phase = LoopPhase::Ended;
  return code;
}

struct AppBuilder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  WindowEventHandler window_handler;
  SetupHandler setup_handler;
  CommandHandler command_handler;
  std::function<void(const AppHandle&)> second_start_handler;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) parts_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::manage_any(std::type_index type, std::shared_ptr<void> state) {
  parts_->states[type] = std::move(state);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  parts_->window_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHandler handler) {
  parts_->setup_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  parts_->command_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::single_instance(std::function<void(const AppHandle&)> on_second_start) {
  parts_->second_start_handler = std::move(on_second_start);
  return *this;
}

Result<App> AppBuilder::build(AppContext context, std::shared_ptr<platform::Backend> backend) {
  if (!parts_) return fail("the application builder was moved from");
  if (!backend) return fail("no system backend given");
  if (!context.authority) context.authority = std::make_shared<CommandAuthority>();

  auto core = std::make_shared<AppCore>();
  core->self = core;
  core->backend = std::move(backend);
  core->context = std::move(context);
  core->window_handler = std::move(parts_->window_handler);
  core->setup_handler = std::move(parts_->setup_handler);
  core->command_handler = std::move(parts_->command_handler);
  core->second_start_handler = std::move(parts_->second_start_handler);
  core->states = std::move(parts_->states);

  AppHandle app(core);
  std::vector<std::unique_ptr<Plugin>> all = builtin_plugins();
  for (auto& p : parts_->plugins) all.push_back(std::move(p));
  parts_->plugins.clear();
  for (auto& p : all) {
    if (auto st = add_plugin(app, std::move(p)); !st) return fail(st.error());
  }
  return App(core);
}

}  // namespace kiln
