// The page bridge: the page-side object, envelopes from pages, the command
// gate and routing, answers and the argument readers.
#include <exception>

#include "app_core.h"
#include "kiln/platform/backend.h"
#include "kiln/plugin.h"
#include "kiln/utf8.h"

namespace kiln {

namespace {

constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.__KILN__) return;
  var pending = new Map();
  var callbacks = new Map();
  var nextCall = 1;
  function newCallbackId() {
    var a = new Uint32Array(1);
    do { window.crypto.getRandomValues(a); } while (a[0] === 0 || callbacks.has(a[0]));
    return a[0];
  }
  function post(text) {
    var t = window.__KILN_TRANSPORT__;
    if (!t || typeof t.post !== "function") throw new Error("no native transport");
    t.post(text);
  }
  var kiln = {
    windowLabel: __LABEL__,
    invoke: function (cmd, args) {
      if (args === undefined) args = {};
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(JSON.stringify({ id: id, cmd: cmd, args: args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e && e.message ? e.message : e));
        }
      });
    },
    transformCallback: function (fn, once) {
      var id = newCallbackId();
      callbacks.set(id, { fn: fn, once: !!once });
      return id;
    },
    unregisterCallback: function (id) { callbacks.delete(id); },
    __reply: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __call: function (id, payload) {
      var c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      if (typeof c.fn === "function") c.fn(payload);
    }
  };
  Object.defineProperty(window, "__KILN__", { value: Object.freeze(kiln), writable: false, configurable: false });
})();
)JS";

bool is_local_page(std::string_view page_url, std::string_view origin) {
  if (origin.empty() || !page_url.starts_with(origin)) return false;
  // "kiln://localhost.example.net" must not pass for "kiln://localhost".
  if (page_url.size() == origin.size()) return true;
  char next = page_url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// "\uXXXX" at text[i] as a number, or -1.
int escaped_unit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The envelope's top-level members of a message that did not parse, so the
// call can still be answered: lone surrogates and bytes that are not UTF-8
// become U+FFFD, every nested value is skipped and whatever follows the
// envelope's closing brace is left out.
Json salvage_envelope(std::string_view text) {
  std::string mended;
  mended.reserve(text.size());
  bool in_string = false;
  size_t open = 0;  // objects and arrays not yet closed
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      mended += c;
      if (c == '{' || c == '[') ++open;
      if ((c == '}' || c == ']') && open > 0 && --open == 0) break;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t next = i;
      if (next_code_point(text, next)) {
        mended.append(text.substr(i, next - i));
      } else {
        mended += "\\ufffd";
      }
      i = next - 1;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      int unit = escaped_unit(text, i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        int low = escaped_unit(text, i + 6);
        bool pair = unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF;
        if (pair) {
          mended.append(text.substr(i, 12));
          i += 11;
        } else {
          mended += "\\ufffd";
          i += 5;
        }
        continue;
      }
      // An escaped byte that is not ASCII is mended on its own next round.
      if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80) {
        mended += "\\ufffd";
        continue;
      }
      if (i + 1 < text.size()) mended += text[i++];
    }
    mended += text[i];
  }
  using Event = Json::parse_event_t;
  return Json::parse(
      mended,
      [](int depth, Event event, Json&) { return !(depth >= 1 && (event == Event::object_start || event == Event::array_start)); },
      false);
}

std::optional<uint64_t> envelope_id(const Json& body) {
  auto it = body.find("id");
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
  return std::nullopt;
}

Responder make_responder(AppCore& core, const std::string& label, uint64_t id) {
  std::weak_ptr<AppCore> weak = core.self;
  return Responder([weak, label, id](Result<Json> answer) {
    auto c = weak.lock();
    if (!c) return;
    auto deliver = [c, label, id, answer = std::move(answer)] {
      if (answer) c->backend->deliver_reply(label, id, true, *answer);
      else c->backend->deliver_reply(label, id, false, Json(answer.error()));
    };
    if (c->phase != LoopPhase::Running || c->backend->on_loop_thread()) deliver();
    else c->backend->post(std::move(deliver));
  });
}

// Plugin name up to the first "|", command up to the next "|" or the end.
void split_plugin_command(std::string_view name, std::string& plugin, std::string& command) {
  std::string_view rest = name.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    plugin = std::string(rest);
    command.clear();
    return;
  }
  plugin = std::string(rest.substr(0, bar));
  std::string_view after = rest.substr(bar + 1);
  command = std::string(after.substr(0, after.find('|')));
}

std::string arg_error(const CommandCall& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + std::string(reason);
}

const Json* find_arg(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}

std::string missing_key(const CommandCall& call, std::string_view key) {
  return arg_error(call, key, "command " + call.name + " missing required key " + std::string(key));
}

}  // namespace

std::string bridge_script(std::string_view window_label) {
  std::string script(kBridgeScript);
  auto at = script.find("__LABEL__");
  script.replace(at, std::string_view("__LABEL__").size(), Json(std::string(window_label)).dump());
  return script;
}

// ---- scripts that settle page calls ----
namespace platform {

std::string bridge_reply_script(uint64_t call_id, bool ok, const Json& value) {
  return "window.__KILN__ && window.__KILN__.__reply(" + std::to_string(call_id) + ", " + (ok ? "true" : "false") +
         ", " + value.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

std::string bridge_callback_script(uint64_t callback_id, const Json& payload) {
  return "window.__KILN__ && window.__KILN__.__call(" + std::to_string(callback_id) + ", " +
         payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

void Backend::deliver_reply(const std::string& label, uint64_t call_id, bool ok, const Json& value) {
  eval_script(label, bridge_reply_script(call_id, ok, value));
}

void Backend::deliver_callback(const std::string& label, uint64_t callback_id, const Json& payload) {
  eval_script(label, bridge_callback_script(callback_id, payload));
}

}  // namespace platform

// ---- answers ----
struct Responder::Shared {
  std::mutex mu;
  bool answered = false;
  std::function<void(Result<Json>)> send;
  ~Shared() {
    // A call dropped unanswered would leave the page waiting for ever.
    if (!answered && send) send(fail("the command ended without an answer"));
  }
};

Responder::Responder(std::function<void(Result<Json>)> send) : shared_(std::make_shared<Shared>()) {
  shared_->send = std::move(send);
}

void Responder::respond(Result<Json> answer) const {
  if (!shared_) return;
  std::function<void(Result<Json>)> send;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->answered) return;
    shared_->answered = true;
    send = shared_->send;
  }
  if (send) send(std::move(answer));
}

bool Responder::answered() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mu);
  return shared_->answered;
}

void respond_to_command(const CommandCall& call, Result<Json> answer) { call.responder.respond(std::move(answer)); }

// ---- argument readers ----
Result<std::string> arg_text(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v) return fail(missing_key(call, key));
  if (!v->is_string()) return fail(arg_error(call, key, "expected a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> arg_optional_text(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(arg_error(call, key, "expected a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<uint64_t> arg_u64(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v) return fail(missing_key(call, key));
  // The reader keeps 1.0 and 1e3 as floats: those are refused with fractions.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return fail(arg_error(call, key, "expected an unsigned 64-bit integer"));
}

Result<bool> arg_bool(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v) return fail(missing_key(call, key));
  if (!v->is_boolean()) return fail(arg_error(call, key, "expected a boolean"));
  return v->get<bool>();
}

// ---- from the page ----
void handle_page_message(AppCore& core, const platform::PageMessage& message) {
  auto parsed = parse_json(message.body);
  if (!parsed) {
    // Answered when it has an id, as every malformed call is: a page waits for it.
    Json salvaged = salvage_envelope(message.body);
    if (!salvaged.is_object()) return;
    auto id = envelope_id(salvaged);
    if (!id) return;
    make_responder(core, message.window_label, *id).respond(fail("the call is not valid: " + parsed.error()));
    return;
  }
  Json body = std::move(*parsed);
  if (!body.is_object()) return;
  auto id = envelope_id(body);
  if (!id) return;  // nothing to answer to
  Responder responder = make_responder(core, message.window_label, *id);
  auto cmd_it = body.find("cmd");
  if (cmd_it == body.end() || !cmd_it->is_string()) {
    responder.respond(fail("the call names no command"));
    return;
  }
  std::string name = cmd_it->get<std::string>();
  Json args = Json::object();
  if (auto a = body.find("args"); a != body.end() && !a->is_null()) args = *a;

  CallOrigin origin{is_local_page(message.page_url, core.backend->origin()), message.page_url};
  Result<std::vector<CommandGrant>> access = fail("Command " + name + " not allowed by ACL");
  {
    std::lock_guard lock(core.authority_mu);
    if (core.context.authority)
      access = authorize_command(*core.context.authority, name, message.window_label, message.webview_label, origin);
  }
  if (!access) {
    responder.respond(fail(access.error()));
    return;
  }

  AppHandle app = core.handle();
  try {
    if (name.starts_with("plugin:")) {
      PluginCall call;
      split_plugin_command(name, call.plugin, call.command);
      auto plugin = find_plugin(core, call.plugin);
      if (!plugin) {
        responder.respond(fail("plugin " + call.plugin + " not found"));
        return;
      }
      call.args = std::move(args);
      call.window_label = message.window_label;
      call.webview_label = message.webview_label;
      call.access = std::move(*access);
      call.responder = responder;
      if (!plugin->handle(app, call)) responder.respond(fail("Command " + call.command + " not found"));
      return;
    }
    CommandCall call{name, std::move(args), message.window_label, message.webview_label, responder};
    if (!core.command_handler || !core.command_handler(app, call))
      responder.respond(fail("Command " + name + " not found"));
  } catch (const std::exception& e) {
    // A throwing handler must not take the event loop down.
    responder.respond(fail(std::string("command ") + name + " failed: " + e.what()));
  }
}

}  // namespace kiln
