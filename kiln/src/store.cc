// The key-value store: one table per file name for the whole run, saved as a
// JSON object file in the application-data folder, and its page commands.
//
// Unreadable content is never lost: the store opens empty, and its first
// save moves the unreadable file aside as "<name>.unreadable-<n>" before
// writing. When it cannot be moved, the save is refused.
#include "kiln/store.h"

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "app_core.h"
#include "kiln/plugin.h"
#include "kiln/runtime.h"

namespace kiln {

struct StoreTable {
  std::mutex save_mu;  // one save at a time, each with the newest snapshot
  std::mutex mu;       // data
  std::string name;
  std::filesystem::path path;
  Json data = Json::object();
  bool unreadable_on_disk = false;  // the file holds content we could not read; under save_mu
};

namespace {

namespace fs = std::filesystem;

// Names come from pages too: keep them inside the data folder.
Status check_store_name(std::string_view name) {
  if (name.empty()) return fail("a store needs a file name");
  fs::path p{std::string(name)};
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory())
    return fail("store file name must be relative: " + std::string(name));
  for (const auto& part : p)
    if (part == "..") return fail("store file name must not leave the data folder: " + std::string(name));
  if (!p.has_filename()) return fail("store file name names no file: " + std::string(name));
  return ok();
}

enum class ReadOutcome { Missing, Read, Unreadable };

ReadOutcome read_table(const fs::path& path, Json& out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return ec ? ReadOutcome::Unreadable : ReadOutcome::Missing;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadOutcome::Unreadable;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ReadOutcome::Unreadable;
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return ReadOutcome::Unreadable;
  out = std::move(parsed);
  return ReadOutcome::Read;
}

Status move_aside(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return ok();
  for (int n = 1; n < 10000; ++n) {
    fs::path aside = path;
    aside += ".unreadable-" + std::to_string(n);
    if (fs::exists(aside, ec)) continue;
    fs::rename(path, aside, ec);
    if (ec) return fail("cannot move the unreadable " + path.string() + " aside: " + ec.message());
    return ok();
  }
  return fail("cannot move the unreadable " + path.string() + " aside: too many earlier copies");
}

Status write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  std::random_device rd;
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(rd());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + temp.string());
    out << text;
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      return fail("cannot write " + temp.string());
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail("cannot replace " + path.string() + ": " + ec.message());
  }
  return ok();
}

Status save_table(StoreTable& t) {
  std::lock_guard save_lock(t.save_mu);
  std::string text;
  {
    std::lock_guard lock(t.mu);
    text = t.data.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  if (t.unreadable_on_disk) {
    if (auto st = move_aside(t.path); !st) return st;
    t.unreadable_on_disk = false;
  }
  return write_atomically(t.path, text);
}

}  // namespace

Result<StoreHandle> open_store(const AppHandle& app, std::string_view file_name) {
  if (!app.valid()) return fail("invalid application handle");
  if (auto st = check_store_name(file_name); !st) return fail(st.error());
  auto& core = app.core();
  std::string name(file_name);
  {
    std::lock_guard lock(core.stores_mu);
    if (auto it = core.stores.find(name); it != core.stores.end()) return StoreHandle(it->second);
  }
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  auto table = std::make_shared<StoreTable>();
  table->name = name;
  table->path = *dir / fs::path(name);
  Json data = Json::object();
  table->unreadable_on_disk = read_table(table->path, data) == ReadOutcome::Unreadable;
  table->data = std::move(data);

  std::lock_guard lock(core.stores_mu);
  // Another thread may have opened it meanwhile: the first table wins.
  auto [it, inserted] = core.stores.emplace(name, table);
  return StoreHandle(it->second);
}

std::optional<Json> store_get(const StoreHandle& store, std::string_view key) {
  auto& t = store.table();
  std::lock_guard lock(t.mu);
  auto it = t.data.find(std::string(key));
  if (it == t.data.end()) return std::nullopt;
  return *it;
}

void store_set(const StoreHandle& store, std::string_view key, Json value) {
  auto& t = store.table();
  std::lock_guard lock(t.mu);
  t.data[std::string(key)] = std::move(value);
}

Status store_save(const StoreHandle& store) { return save_table(store.table()); }

void save_all_stores(AppCore& core) {
  std::vector<std::shared_ptr<StoreTable>> tables;
  {
    std::lock_guard lock(core.stores_mu);
    for (const auto& [_, t] : core.stores) tables.push_back(t);
  }
  for (const auto& t : tables) (void)save_table(*t);
}

// ---- the store plugin ----
namespace {

struct StoreResource {
  StoreHandle handle;
};

class StorePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "store"; }

  bool handle(const AppHandle& app, PluginCall& call) override {
    CommandCall c{"plugin:store|" + call.command, call.args, call.window_label, call.webview_label, call.responder};
    const std::string& cmd = call.command;
    auto& core = app.core();

    if (cmd == "load" || cmd == "get_store") {
      auto path = arg_text(c, "path");
      if (!path) return answer(call, fail(path.error()));
      if (cmd == "get_store") {
        std::lock_guard lock(core.stores_mu);
        if (!core.stores.contains(*path)) return answer(call, Json());
      }
      auto store = open_store(app, *path);
      if (!store) return answer(call, fail(store.error()));
      return answer(call, Json(add_resource(core, std::make_shared<StoreResource>(StoreResource{*store}))));
    }

    static const std::vector<std::string> kOnStore = {"set",  "get",    "has",     "delete", "clear",
                                                      "reset", "keys",  "values",  "entries", "length",
                                                      "reload", "save"};
    if (std::find(kOnStore.begin(), kOnStore.end(), cmd) == kOnStore.end()) return false;

    auto rid = arg_u64(c, "rid");
    if (!rid) return answer(call, fail(rid.error()));
    auto res = std::static_pointer_cast<StoreResource>(find_resource(core, *rid));
    if (!res) return answer(call, fail("resource id " + std::to_string(*rid) + " is invalid"));
    auto& t = res->handle.table();

    if (cmd == "save") {
      // File work stays off the loop thread.
      spawn_task(app, [handle = res->handle, responder = call.responder] {
        auto st = store_save(handle);
        responder.respond(st ? Result<Json>(Json()) : Result<Json>(fail(st.error())));
      });
      return true;
    }
    if (cmd == "reload") {
      Json data = Json::object();
      auto outcome = read_table(t.path, data);
      if (outcome == ReadOutcome::Unreadable) return answer(call, fail("cannot read " + t.path.string()));
      std::lock_guard lock(t.mu);
      t.data = std::move(data);
      return answer(call, Json());
    }
    if (cmd == "set" || cmd == "get" || cmd == "has" || cmd == "delete") {
      auto key = arg_text(c, "key");
      if (!key) return answer(call, fail(key.error()));
      std::lock_guard lock(t.mu);
      auto it = t.data.find(*key);
      if (cmd == "set") {
        t.data[*key] = call.args.value("value", Json());
        return answer(call, Json());
      }
      if (cmd == "get") return answer(call, Json::array({it == t.data.end() ? Json() : *it, it != t.data.end()}));
      if (cmd == "has") return answer(call, Json(it != t.data.end()));
      bool existed = it != t.data.end();
      if (existed) t.data.erase(it);
      return answer(call, Json(existed));
    }
    std::lock_guard lock(t.mu);
    if (cmd == "clear" || cmd == "reset") {
      t.data = Json::object();
      return answer(call, Json());
    }
    if (cmd == "length") return answer(call, Json(t.data.size()));
    Json list = Json::array();
    for (auto it = t.data.begin(); it != t.data.end(); ++it) {
      if (cmd == "keys") list.push_back(it.key());
      else if (cmd == "values") list.push_back(it.value());
      else list.push_back(Json::array({it.key(), it.value()}));
    }
    return answer(call, std::move(list));
  }

  void on_exit(const AppHandle& app) override { save_all_stores(app.core()); }

 private:
  static bool answer(PluginCall& call, Result<Json> a) {
    call.responder.respond(std::move(a));
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace kiln
