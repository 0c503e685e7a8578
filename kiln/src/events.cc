// Events to pages, and the built-in app and event plugins.
#include "app_core.h"
#include "kiln/plugin.h"

namespace kiln {

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Delivers to the listeners of name; only those in target_window when given.
void deliver_event(AppCore& core, const std::string& name, const Json& payload,
                   const std::optional<std::string>& target_window) {
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(core.mu);
    for (const auto& l : core.listeners)
      if (l.event == name && (!target_window || *target_window == l.window_label)) targets.push_back(l);
  }
  for (const auto& l : targets) {
    Json message = Json::object();
    message["event"] = name;
    message["id"] = l.event_id;
    message["payload"] = payload;
    core.backend->deliver_callback(l.window_label, l.callback_id, message);
  }
}

Status emit_impl(const AppHandle& app, std::string_view name, const Json& payload,
                 std::optional<std::string> target_window) {
  if (!app.valid()) return fail("invalid application handle");
  if (!valid_event_name(name))
    return fail("invalid event name `" + std::string(name) +
                "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
  auto& core = app.core();
  std::string event(name);
  if (core.phase != LoopPhase::Running || core.backend->on_loop_thread()) {
    deliver_event(core, event, payload, target_window);
  } else {
    // Events need not wait: posting keeps their order with other loop work.
    core.backend->post([app, event, payload, target_window] { deliver_event(app.core(), event, payload, target_window); });
  }
  return ok();
}

CommandCall as_command(const PluginCall& call) {
  return CommandCall{"plugin:" + call.plugin + "|" + call.command, call.args, call.window_label, call.webview_label,
                     call.responder};
}

// The label an emit_to target names: a text, or {kind, label}; none for "Any".
Result<std::optional<std::string>> target_label(const Json& target) {
  if (target.is_string()) return std::optional<std::string>(target.get<std::string>());
  if (target.is_object()) {
    std::string kind = target.value("kind", std::string("Any"));
    if (kind == "Any") return std::optional<std::string>();
    if (target.contains("label") && target["label"].is_string())
      return std::optional<std::string>(target["label"].get<std::string>());
  }
  if (target.is_null()) return std::optional<std::string>();
  return fail("invalid event target " + target.dump());
}

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    CommandCall c = as_command(call);
    auto& core = app.core();
    if (call.command == "listen") {
      auto event = arg_text(c, "event");
      if (!event) return respond(call, fail(event.error()));
      auto handler = arg_u64(c, "handler");
      if (!handler) return respond(call, fail(handler.error()));
      if (!valid_event_name(*event)) return respond(call, fail("invalid event name `" + *event + "`"));
      std::lock_guard lock(core.mu);
      uint64_t id = core.next_event_id++;
      core.listeners.push_back({*event, call.window_label, *handler, id});
      call.responder.respond(Json(id));
      return true;
    }
    if (call.command == "unlisten") {
      auto event = arg_text(c, "event");
      if (!event) return respond(call, fail(event.error()));
      auto id = arg_u64(c, "eventId");
      if (!id) return respond(call, fail(id.error()));
      {
        std::lock_guard lock(core.mu);
        std::erase_if(core.listeners, [&](const EventListener& l) { return l.event_id == *id && l.event == *event; });
      }
      call.responder.respond(Json());
      return true;
    }
    if (call.command == "emit" || call.command == "emit_to") {
      auto event = arg_text(c, "event");
      if (!event) return respond(call, fail(event.error()));
      Json payload = call.args.is_object() ? call.args.value("payload", Json()) : Json();
      std::optional<std::string> target;
      if (call.command == "emit_to") {
        auto t = target_label(call.args.is_object() ? call.args.value("target", Json()) : Json());
        if (!t) return respond(call, fail(t.error()));
        target = *t;
      }
      auto st = emit_impl(app, *event, payload, target);
      return respond(call, st ? Result<Json>(Json()) : Result<Json>(fail(st.error())));
    }
    return false;
  }

 private:
  static bool respond(PluginCall& call, Result<Json> answer) {
    call.responder.respond(std::move(answer));
    return true;
  }
};

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    const auto& ctx = app_context(app);
    Json answer;
    if (call.command == "version") {
      answer = ctx.config.version ? *ctx.config.version : format_semver(ctx.package.version);
    } else if (call.command == "name") {
      answer = ctx.config.app_name ? *ctx.config.app_name : ctx.package.name;
    } else if (call.command == "identifier") {
      answer = ctx.config.identifier;
    } else if (call.command == "bundle_type") {
      answer = Json();  // not installed from a known bundle format
    } else if ("plugin:app|" + call.command == kFrameworkVersionCommand) {
      answer = std::string(framework_version());
    } else if (call.command == "register_listener" || call.command == "remove_listener") {
      answer = Json();  // no application-level events are sent to pages
    } else {
      return false;
    }
    call.responder.respond(std::move(answer));
    return true;
  }
};

}  // namespace

Status emit_event(const AppHandle& app, std::string_view name, const Json& payload) {
  return emit_impl(app, name, payload, std::nullopt);
}

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }
std::unique_ptr<Plugin> make_app_plugin() { return std::make_unique<AppPlugin>(); }

}  // namespace kiln
