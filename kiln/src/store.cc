// The key-value store: one table per file name for the whole run, saved as a
// JSON object file in the application-data folder, and its page commands.
//
// Unreadable content is never lost: the store opens empty, and its first
// save moves the unreadable file aside as "<name>.unreadable-<n>" before
// writing. When it cannot be moved, the save is refused.
//
// A file that is not a regular file (a folder, a pipe) or is larger than
// kStoreFileMaxBytes counts as unreadable too. The data folder and the files
// are the user's alone (POSIX: 0700 and 0600).
//
// At exit only tables that differ from their file are written (changed since
// the last save, or the file is gone), so a file merely read is never rewritten.
#include "kiln/store.h"

#include <algorithm>
#include <system_error>

#include "app_core.h"
#include "kiln/file.h"
#include "kiln/plugin.h"
#include "kiln/runtime.h"
#include "services/file_replace.h"

namespace kiln {

struct StoreTable {
  std::mutex save_mu;  // one save at a time, each with the newest snapshot
  std::mutex mu;       // data
  std::string name;
  std::filesystem::path path;
  Json data = Json::object();
  // Changes to data, and how many of them the file holds; under mu.
  uint64_t changes = 0;
  uint64_t saved_changes = 0;
  bool unreadable_on_disk = false;  // the file holds content we could not read; under save_mu
};

namespace {

namespace fs = std::filesystem;

// Names come from pages too: one JSON file directly in the data folder, under
// one key however it is spelled, so two tables never write the same file.
Result<std::string> store_key(std::string_view name) {
  if (name.empty()) return fail("a store needs a file name");
  std::string text(name);
  // The system ends a name at a NUL ("set\0tings.json" would open "set"), and
  // no file name of ours holds a control character.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1)
      return fail("store file name must not hold control characters: " +
                  Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  fs::path p = fs::path(text).lexically_normal();
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory())
    return fail("store file name must be relative: " + text);
  std::string key = p.generic_string();
  if (key.empty() || key == "." || p.has_parent_path() || key.find_first_of("/\\:") != std::string::npos)
    return fail("store file name must name a file directly in the data folder: " + text);
  if (p.extension() != ".json") return fail("store file name must end in .json: " + text);
#ifdef _WIN32
  // Windows file names ignore letter case: "History.json" is history.json.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
  return key;
}

enum class ReadOutcome { Missing, Read, Unreadable };

// A folder, a pipe or a file past the bound at the path is unreadable: kept
// aside like damaged content, never waited on.
ReadOutcome read_table(const fs::path& path, Json& out) {
  auto file = read_regular_file(path, kStoreFileMaxBytes);
  if (file.outcome == OwnFileRead::Outcome::Missing) return ReadOutcome::Missing;
  if (file.outcome != OwnFileRead::Outcome::Read) return ReadOutcome::Unreadable;
  // Too deep counts as unreadable: kept aside like any damaged file.
  auto parsed = parse_json(file.bytes);
  if (!parsed || !parsed->is_object()) return ReadOutcome::Unreadable;
  out = std::move(*parsed);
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

// Temporary files of a save that never finished (the program was killed).
void remove_stale_temp_files(const fs::path& path) {
  std::string prefix = path.filename().string() + std::string(kReplaceTempInfix);
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

// People read these files too, so the outer levels are indented; deeper ones
// are written compactly, so the file never grows with the square of the depth.
constexpr int kIndentedLevels = 4;

void write_json(std::string& out, const Json& v, int level) {
  bool container = v.is_object() || v.is_array();
  if (!container || v.empty() || level >= kIndentedLevels) {
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  std::string pad(size_t(2 * (level + 1)), ' ');
  out += v.is_object() ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out += pad;
    if (v.is_object()) {
      out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ": ";
    }
    write_json(out, it.value(), level + 1);
  }
  out += '\n';
  out.append(size_t(2 * level), ' ');
  out += v.is_object() ? '}' : ']';
}

Status save_table(StoreTable& t) {
  std::lock_guard save_lock(t.save_mu);
  std::string text;
  uint64_t snapshot = 0;
  {
    std::lock_guard lock(t.mu);
    write_json(text, t.data, 0);
    text += "\n";
    snapshot = t.changes;
  }
  // A file past the bound would be kept aside at the next start.
  if (text.size() > kStoreFileMaxBytes)
    return fail("cannot save " + t.name + ": it would be larger than " + std::to_string(kStoreFileMaxBytes >> 20) +
                " MiB");
  if (auto st = create_private_folder(t.path.parent_path()); !st) return st;
  if (t.unreadable_on_disk) {
    if (auto st = move_aside(t.path); !st) return st;
    t.unreadable_on_disk = false;
  }
  auto st = replace_file_durably(t.path, text);
  if (st) {
    std::lock_guard lock(t.mu);
    t.saved_changes = std::max(t.saved_changes, snapshot);
  }
  return st;
}

// Changed since its last save, or its file is gone.
bool differs_from_file(StoreTable& t) {
  {
    std::lock_guard lock(t.mu);
    if (t.changes != t.saved_changes) return true;
  }
  std::error_code ec;
  return !fs::exists(t.path, ec) && !ec;
}

}  // namespace

Result<StoreHandle> open_store(const AppHandle& app, std::string_view file_name) {
  if (!app.valid()) return fail("invalid application handle");
  auto key = store_key(file_name);
  if (!key) return fail(key.error());
  auto& core = app.core();
  const std::string& name = *key;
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
  auto outcome = read_table(table->path, data);
  table->unreadable_on_disk = outcome == ReadOutcome::Unreadable;
  table->data = std::move(data);
  // A missing file is written at exit even when empty; an unreadable one is then kept aside.
  if (outcome != ReadOutcome::Read) table->changes = 1;

  std::lock_guard lock(core.stores_mu);
  // Another thread may have opened it meanwhile: the first table wins.
  auto [it, inserted] = core.stores.emplace(name, table);
  // Under the lock, before anyone can save this table and make a temporary file.
  if (inserted) remove_stale_temp_files(table->path);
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
  ++t.changes;
}

Status store_save(const StoreHandle& store) { return save_table(store.table()); }

void store_keep_file_aside(const StoreHandle& store) {
  auto& t = store.table();
  std::lock_guard save_lock(t.save_mu);
  t.unreadable_on_disk = true;
}

void save_all_stores(AppCore& core) {
  std::vector<std::shared_ptr<StoreTable>> tables;
  {
    std::lock_guard lock(core.stores_mu);
    for (const auto& [_, t] : core.stores) tables.push_back(t);
  }
  for (const auto& t : tables)
    if (differs_from_file(*t)) (void)save_table(*t);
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
        auto key = store_key(*path);
        if (!key) return answer(call, fail(key.error()));
        std::lock_guard lock(core.stores_mu);
        if (!core.stores.contains(*key)) return answer(call, Json());
      }
      auto store = open_store(app, *path);
      if (!store) return answer(call, fail(store.error()));
      return answer(call, Json(add_resource(core, "a store", std::make_shared<StoreResource>(StoreResource{*store}))));
    }

    static const std::vector<std::string> kOnStore = {"set",  "get",    "has",     "delete", "clear",
                                                      "reset", "keys",  "values",  "entries", "length",
                                                      "reload", "save"};
    if (std::find(kOnStore.begin(), kOnStore.end(), cmd) == kOnStore.end()) return false;

    auto rid = arg_u64(c, "rid");
    if (!rid) return answer(call, fail(rid.error()));
    auto found = find_resource<StoreResource>(core, *rid, "a store");
    if (!found) return answer(call, fail(found.error()));
    auto res = std::move(*found);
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
      // What was read is what the file holds; a missing file is still to be written.
      if (outcome == ReadOutcome::Read) t.saved_changes = t.changes;
      else ++t.changes;
      return answer(call, Json());
    }
    if (cmd == "set" || cmd == "get" || cmd == "has" || cmd == "delete") {
      auto key = arg_text(c, "key");
      if (!key) return answer(call, fail(key.error()));
      std::lock_guard lock(t.mu);
      auto it = t.data.find(*key);
      if (cmd == "set") {
        t.data[*key] = call.args.value("value", Json());
        ++t.changes;
        return answer(call, Json());
      }
      if (cmd == "get") return answer(call, Json::array({it == t.data.end() ? Json() : *it, it != t.data.end()}));
      if (cmd == "has") return answer(call, Json(it != t.data.end()));
      bool existed = it != t.data.end();
      if (existed) {
        t.data.erase(it);
        ++t.changes;
      }
      return answer(call, Json(existed));
    }
    std::lock_guard lock(t.mu);
    if (cmd == "clear" || cmd == "reset") {
      t.data = Json::object();
      ++t.changes;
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
