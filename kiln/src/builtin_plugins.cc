// The built-in page commands: read-only window, web-view, path, resources,
// tray and image queries. Pages cannot change windows, menus or trays: the
// native side does that, so those commands answer a clear refusal.
#include <filesystem>

#include "app_core.h"
#include "kiln/image.h"
#include "kiln/platform/backend.h"
#include "kiln/plugin.h"

namespace kiln {

std::unique_ptr<Plugin> make_event_plugin();
std::unique_ptr<Plugin> make_app_plugin();

namespace {

namespace fs = std::filesystem;

// Always returns true: a command that was answered, even with a failure, counts as handled, so the
// bridge adds no "not found".
bool answer(PluginCall& call, Result<Json> a) {
  call.responder.respond(std::move(a));
  return true;
}

// Rebuilds the name in plugin:name|command form, so the argument readers' errors name the command
// the way pages call it.
CommandCall as_command(const PluginCall& call) {
  return CommandCall{"plugin:" + call.plugin + "|" + call.command, call.args, call.window_label, call.webview_label,
                     call.responder};
}

// A string label argument picks another window; otherwise the calling window is the target.
std::string target_label(const PluginCall& call) {
  if (call.args.is_object()) {
    auto it = call.args.find("label");
    if (it != call.args.end() && it->is_string()) return it->get<std::string>();
  }
  return call.window_label;
}

// Only the physical size and scale come from the monitor. The name is null, the position is 0,0
// and the work area equals the full size.
Json monitor_json(const Monitor& m) {
  Json size = {{"width", m.physical_width}, {"height", m.physical_height}};
  Json pos = {{"x", 0}, {"y", 0}};
  return Json{{"name", nullptr},
              {"size", size},
              {"position", pos},
              {"workArea", Json{{"position", pos}, {"size", size}}},
              {"scaleFactor", m.scale_factor}};
}

// Only the primary monitor is consulted, so every monitor query answers about it.
std::optional<Monitor> current_monitor(AppCore& core) {
  auto m = core.backend->primary_monitor();
  if (!m) return std::nullopt;
  return *m;
}

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    auto& core = app.core();
    const std::string& cmd = call.command;
    if (cmd == "get_all_windows") {
      std::lock_guard lock(core.mu);
      // Labels come in window_order's order, not in the map's sorted order.
      return answer(call, Json(core.window_order));
    }
    if (cmd == "primary_monitor" || cmd == "current_monitor" || cmd == "monitor_from_point") {
      auto m = current_monitor(core);
      return answer(call, m ? monitor_json(*m) : Json());
    }
    if (cmd == "available_monitors") {
      auto m = current_monitor(core);
      // At most one monitor is listed, and the array is empty when the backend reports none.
      return answer(call, m ? Json::array({monitor_json(*m)}) : Json::array());
    }
    if (cmd == "cursor_position") return answer(call, fail("the cursor position is not available in this build"));
    if (cmd == "internal_toggle_maximize") return answer(call, fail("pages cannot maximize windows in this build"));

    std::string label = target_label(call);
    std::optional<WindowRecord> rec;
    {
      std::lock_guard lock(core.mu);
      if (auto it = core.windows.find(label); it != core.windows.end()) rec = it->second;
    }
    const auto& d = rec ? rec->definition : WindowDefinition{};
    // The scale of a default Monitor is used when there is no primary monitor.
    double scale = current_monitor(core).value_or(Monitor{}).scale_factor;
    Json value;
    // Sizes and positions are stored logical and answered physical, truncated: width 800 at scale
    // 1.5 gives 1200, and x 10.5 at scale 2 gives 21. Unknown commands return false so the bridge
    // answers not found, and change commands are refused whatever the label.
    if (cmd == "title") value = d.title;
    else if (cmd == "is_visible") value = rec && rec->visible;
    else if (cmd == "is_focused") value = rec && rec->focused;
    else if (cmd == "is_decorated") value = d.decorations;
    else if (cmd == "is_resizable") value = d.resizable;
    else if (cmd == "is_maximizable") value = d.maximizable;
    else if (cmd == "is_minimizable") value = d.minimizable;
    else if (cmd == "is_closable") value = d.closable;
    else if (cmd == "is_always_on_top") value = d.always_on_top;
    else if (cmd == "is_fullscreen") value = d.fullscreen;
    else if (cmd == "is_maximized") value = d.maximized;
    else if (cmd == "is_minimized") value = false;
    else if (cmd == "is_enabled") value = true;
    else if (cmd == "scale_factor") value = scale;
    else if (cmd == "theme") value = nullptr;
    else if (cmd == "inner_size" || cmd == "outer_size")
      value = Json{{"width", uint32_t(d.width * scale)}, {"height", uint32_t(d.height * scale)}};
    else if (cmd == "inner_position" || cmd == "outer_position")
      value = Json{{"x", rec ? int32_t(rec->position.x * scale) : 0}, {"y", rec ? int32_t(rec->position.y * scale) : 0}};
    else if (cmd == "show" || cmd == "hide" || cmd == "set_focus" || cmd == "set_position" || cmd == "set_size" ||
             cmd == "create" || cmd == "close" || cmd == "destroy")
      return answer(call, fail("pages cannot change windows in this build"));
    else
      return false;
    // Queries on a label with no record fail here, even though a value was computed from defaults
    // above.
    if (!rec) return answer(call, fail("window not found: " + label));
    return answer(call, std::move(value));
  }
};

class WebviewPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    auto& core = app.core();
    // Each window is reported as one web view with the same label.
    if (call.command == "get_all_webviews") {
      Json list = Json::array();
      std::lock_guard lock(core.mu);
      for (const auto& l : core.window_order) list.push_back(Json{{"windowLabel", l}, {"label", l}});
      return answer(call, std::move(list));
    }
    if (call.command == "webview_position" || call.command == "webview_size") {
      std::string label = target_label(call);
      std::optional<WindowRecord> rec;
      {
        std::lock_guard lock(core.mu);
        if (auto it = core.windows.find(label); it != core.windows.end()) rec = it->second;
      }
      if (!rec) return answer(call, fail("webview not found: " + label));
      double scale = current_monitor(core).value_or(Monitor{}).scale_factor;
      // The web view sits at 0,0 in its window, and its size is the window's logical size scaled,
      // as in the window plugin.
      if (call.command == "webview_position") return answer(call, Json{{"x", 0}, {"y", 0}});
      return answer(call, Json{{"width", uint32_t(rec->definition.width * scale)},
                               {"height", uint32_t(rec->definition.height * scale)}});
    }
    if (call.command == "internal_toggle_devtools")
      return answer(call, fail("developer tools are not available in this build"));
    return false;
  }
};

// Every App* name maps to the same app data folder, and Resource shares the executable's folder. A
// non-string value reads as empty and is refused, shown as its JSON.
Result<fs::path> base_directory(const AppHandle& app, const Json& which) {
  std::string name = which.is_string() ? which.get<std::string>() : "";
  if (name == "AppData" || name == "AppConfig" || name == "AppLocalData" || name == "AppCache" || name == "AppLog")
    return app_data_dir(app);
  if (name == "Temp") return temp_folder(app);
  if (name == "Resource" || name == "Executable") return executable_dir(app);
  return fail("unknown base directory " + which.dump());
}

class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    CommandCall c = as_command(call);
    const std::string& cmd = call.command;
    if (cmd == "resolve_directory") {
      // A missing directory, or args that are not an object, arrive as null and so fail in
      // base_directory.
      auto base = base_directory(app, call.args.is_object() ? call.args.value("directory", Json()) : Json());
      if (!base) return answer(call, fail(base.error()));
      auto rel = arg_optional_text(c, "path");
      if (!rel) return answer(call, fail(rel.error()));
      fs::path p = *base;
      // A missing, null or empty path leaves the base alone. The result is normalized with forward
      // slashes, so base /data/app with logs/../x.txt gives /data/app/x.txt.
      if (*rel && !(*rel)->empty()) p /= fs::path(**rel);
      return answer(call, Json(p.lexically_normal().generic_string()));
    }
    if (cmd == "join" || cmd == "resolve") {
      if (!call.args.is_object() || !call.args.contains("paths") || !call.args["paths"].is_array())
        return answer(call, fail("invalid args `paths` for command `" + c.name + "`: expected a list of strings"));
      fs::path p;
      for (const auto& part : call.args["paths"]) {
        if (!part.is_string())
          return answer(call, fail("invalid args `paths` for command `" + c.name + "`: expected a list of strings"));
        p /= fs::path(part.get<std::string>());
      }
      // resolve anchors a relative result at the process's current directory, while join leaves it
      // relative; join of an empty list gives an empty string.
      if (cmd == "resolve") p = fs::absolute(p);
      return answer(call, Json(p.lexically_normal().generic_string()));
    }
    static const std::vector<std::string> kOnePath = {"basename", "dirname", "extname", "is_absolute", "normalize"};
    // Any other command belongs elsewhere, so false is returned before the path argument is read.
    if (std::find(kOnePath.begin(), kOnePath.end(), cmd) == kOnePath.end()) return false;
    auto text = arg_text(c, "path");
    if (!text) return answer(call, fail(text.error()));
    fs::path p(*text);
    // a/b.txt gives basename b.txt and dirname a.
    if (cmd == "basename") return answer(call, Json(p.filename().generic_string()));
    if (cmd == "dirname") return answer(call, Json(p.parent_path().generic_string()));
    // extension() keeps the dot, which is stripped here: a/b.tar.gz gives gz. A name without an
    // extension fails rather than answering empty.
    if (cmd == "extname") {
      auto ext = p.extension().generic_string();
      if (ext.empty()) return answer(call, fail("the path has no extension"));
      return answer(call, Json(ext.substr(1)));
    }
    if (cmd == "is_absolute") return answer(call, Json(p.is_absolute()));
    // Only normalize reaches this line.
    return answer(call, Json(p.lexically_normal().generic_string()));
  }
};

class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    // close is the only command, and it frees a page-held resource of any kind.
    if (call.command != "close") return false;
    CommandCall c = as_command(call);
    auto rid = arg_u64(c, "rid");
    if (!rid) return answer(call, fail(rid.error()));
    // An unknown or already closed id fails; success answers null.
    if (!remove_resource(app.core(), *rid)) return answer(call, fail("resource id " + std::to_string(*rid) + " is invalid"));
    return answer(call, Json());
  }
};

class MenuPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "menu"; }
  // Answers every command, so none falls through to not found.
  bool handle(const AppHandle&, PluginCall& call) override {
    return answer(call, fail("menus are not available to pages in this build"));
  }
};

class TrayPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "tray"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    if (call.command == "get_by_id") {
      CommandCall c = as_command(call);
      auto id = arg_text(c, "id");
      if (!id) return answer(call, fail(id.error()));
      // Pages get no handle on the native tray: they learn whether it exists.
      return answer(call, tray_by_id(app, *id) ? Json(*id) : Json());
    }
    return answer(call, fail("pages cannot change the tray in this build"));
  }
};

// A distinct wrapper type, so find_resource<ImageResource> accepts only ids this plugin created
// and refuses ids of other kinds.
struct ImageResource {
  Image image;
};

class ImagePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "image"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    auto& core = app.core();
    CommandCall c = as_command(call);
    if (call.command == "new" || call.command == "from_bytes") {
      // new takes raw RGBA pixels under rgba, while from_bytes takes PNG file bytes under bytes.
      auto bytes = read_bytes(call, call.command == "new" ? "rgba" : "bytes");
      if (!bytes) return answer(call, fail(bytes.error()));
      Image image;
      if (call.command == "new") {
        auto w = arg_u64(c, "width");
        if (!w) return answer(call, fail(w.error()));
        auto h = arg_u64(c, "height");
        if (!h) return answer(call, fail(h.error()));
        // The pixel data must be exactly four bytes per pixel, so 2 by 3 needs 24 bytes. The 65535
        // caps keep the product far from 64-bit overflow and let both sides fit uint32_t.
        if (*w > 65535 || *h > 65535 || bytes->size() != *w * *h * 4)
          return answer(call, fail("the pixel data does not match width and height"));
        image = Image{uint32_t(*w), uint32_t(*h), std::move(*bytes)};
      } else {
        auto decoded = image_from_png(*bytes);
        if (!decoded) return answer(call, fail(decoded.error()));
        image = std::move(*decoded);
      }
      // The page receives only the new resource id, to pass back to rgba, size or resources close.
      return answer(call, Json(add_resource(core, "an image", std::make_shared<ImageResource>(ImageResource{std::move(image)}))));
    }
    if (call.command == "rgba" || call.command == "size") {
      auto rid = arg_u64(c, "rid");
      if (!rid) return answer(call, fail(rid.error()));
      auto found = find_resource<ImageResource>(core, *rid, "an image");
      if (!found) return answer(call, fail(found.error()));
      const auto& res = *found;
      if (call.command == "size") return answer(call, Json{{"width", res->image.width}, {"height", res->image.height}});
      // Pixels go back as a JSON array of numbers, one per byte.
      return answer(call, Json(res->image.rgba));
    }
    if (call.command == "from_path") return answer(call, fail("reading images from paths is not available in this build"));
    return false;
  }

 private:
  // Each element must be an integer from 0 to 255. Floats, negatives and larger numbers refuse the
  // whole list, and an empty list gives no bytes.
  static Result<std::vector<uint8_t>> read_bytes(const PluginCall& call, const char* key) {
    std::string bad = "invalid args `" + std::string(key) + "` for command `plugin:image|" + call.command +
                      "`: expected a list of bytes";
    if (!call.args.is_object() || !call.args.contains(key) || !call.args[key].is_array()) return fail(bad);
    std::vector<uint8_t> out;
    for (const auto& b : call.args[key]) {
      if (!b.is_number_unsigned() && !(b.is_number_integer() && b.get<int64_t>() >= 0)) return fail(bad);
      auto v = b.get<uint64_t>();
      if (v > 255) return fail(bad);
      out.push_back(uint8_t(v));
    }
    return out;
  }
};

}  // namespace

// Nine plugins in a fixed order: app and event come from their factories, and the rest are made
// here.
std::vector<std::unique_ptr<Plugin>> builtin_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(make_app_plugin());
  out.push_back(make_event_plugin());
  out.push_back(std::make_unique<WindowPlugin>());
  out.push_back(std::make_unique<WebviewPlugin>());
  out.push_back(std::make_unique<PathPlugin>());
  out.push_back(std::make_unique<ResourcesPlugin>());
  out.push_back(std::make_unique<MenuPlugin>());
  out.push_back(std::make_unique<TrayPlugin>());
  out.push_back(std::make_unique<ImagePlugin>());
  return out;
}

}  // namespace kiln
