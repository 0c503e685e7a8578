// The page bridge: the page-side object, envelopes from pages, the command
// gate and routing, answers and the argument readers.
#include <exception>

#include "app_core.h"
#include "kiln/platform/backend.h"
#include "kiln/plugin.h"

namespace kiln {

namespace {

// Injected into each page after bridge_script fills in __LABEL__ and __ORIGIN__. Calls are
// numbered from 1 per page and kept in pending until __reply settles them. Callbacks get random
// nonzero 32-bit ids, redrawn until unused, rather than a counter. The finished object is frozen
// and defined non-writable and non-configurable, so page code cannot swap __reply or __call
// afterwards.
constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.__KILN__) return;
  // Frames and documents of other origins get nothing, whatever injects this.
  var here = window.location;
  if (window.top !== window || !here || here.protocol + "//" + here.host !== __ORIGIN__) return;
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

// The top-level `id` of a message that did not parse, read straight from its
// bytes so the call can still be answered: bytes that are not UTF-8, raw
// controls, stray bytes between members and a cut anywhere after the id all
// leave it readable. Nested values are skipped whole, so an "id" inside the
// arguments never counts. None when the text is no object, names no id
// before it ends, or the id is not an unsigned integer that is plainly over
// (digits at the very end may have been cut).
std::optional<uint64_t> salvaged_id(std::string_view text) {
  // i is the single cursor shared by all the lambdas below, and each of them advances it in place.
  size_t i = 0;
  auto at_end = [&] { return i >= text.size(); };
  auto skip_space = [&] {
    while (!at_end() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // Past the string that opens at text[i]; false when it never closes. Only
  // ASCII escapes are spelled out: a key named "id" needs no more.
  auto read_string = [&](std::string* out) {
    // Starts just past the opening quote and stops past the closing one, leaving i there for the
    // caller.
    for (++i; !at_end(); ++i) {
      char c = text[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\' && i + 1 < text.size()) {
        char e = text[++i];
        if (e == 'u' && i + 4 < text.size()) {
          unsigned v = 0;
          bool hex = true;
          for (size_t k = i + 1; k <= i + 4; ++k) {
            char h = text[k];
            int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            hex = hex && d >= 0;
            v = v * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
          }
          if (out) *out += hex && v < 0x80 ? static_cast<char>(v) : '\x01';
          // Bad hex leaves i on the u, so the four bytes after it are read again as plain
          // characters.
          if (hex) i += 4;
        } else if (out) {
          *out += e == '"' || e == '\\' || e == '/' ? e : '\x01';
        }
        // An escaped quote must not end the string, so the loop resumes after the escaped byte. A
        // backslash as the very last byte is kept as a plain character.
        continue;
      }
      if (out) *out += c;
    }
    return false;
  };
  skip_space();
  // Anything but an object, including an array or empty text, has no id to salvage.
  if (at_end() || text[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    skip_space();
    // Reaching the closing brace without meeting "id" means the message named none.
    if (at_end() || text[i] == '}') return std::nullopt;
    if (text[i] != '"') {
      ++i;  // a stray byte between members
      continue;
    }
    std::string key;
    if (!read_string(&key)) return std::nullopt;
    skip_space();
    if (at_end()) return std::nullopt;
    // A key with no colon after it is dropped, and scanning resumes at that byte as if it were
    // stray.
    if (text[i] != ':') continue;
    ++i;
    skip_space();
    // Worked case: in {"cmd":"a","id":42,"args":[ the digits 42 end at a comma and give 42. In
    // {"id":42 the text ends right after them, so the id may have been cut and none is given.
    if (key == "id") {
      size_t digits = i;
      while (!at_end() && text[i] >= '0' && text[i] <= '9') ++i;
      if (i == digits || at_end()) return std::nullopt;
      char next = text[i];
      // A fraction or exponent means the id was not an integer.
      if (next == '.' || next == 'e' || next == 'E') return std::nullopt;
      std::string_view number = text.substr(digits, i - digits);
      // Leading zeros, as in 042, are not JSON and are refused; a lone 0 is accepted.
      if (number.size() > 1 && number[0] == '0') return std::nullopt;
      uint64_t value = 0;
      for (char d : number) {
        uint64_t digit = static_cast<uint64_t>(d - '0');
        // Overflow is checked before each step: 18446744073709551615 fits, while
        // 18446744073709551616 fails at its last digit.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
      }
      return value;
    }
    // Another member's value, up to the comma or brace that ends it.
    size_t open = 0;
    // open counts brackets outside strings, so commas and braces inside nested values or strings
    // never end the member.
    while (!at_end()) {
      char c = text[i];
      if (c == '"') {
        if (!read_string(nullptr)) return std::nullopt;
        continue;
      }
      if (open == 0 && (c == ',' || c == '}')) break;
      if (c == '{' || c == '[') ++open;
      else if ((c == '}' || c == ']') && open > 0) --open;
      ++i;
    }
    // A value ended by the object's own closing brace was the last member, and none of the members
    // was "id".
    if (at_end() || text[i] == '}') return std::nullopt;
    ++i;
  }
}

// Takes the id only as a non-negative integer. Negative numbers, floats, strings and booleans give
// none, and handle_page_message then drops the call.
std::optional<uint64_t> envelope_id(const Json& body) {
  auto it = body.find("id");
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
  return std::nullopt;
}

// Holds only a weak reference to the core, so a pending answer does not keep the application
// alive; once the core is gone the answer is dropped. The reply runs inline when the loop is not
// running or this is already its thread, and is otherwise handed to backend->post.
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
  // Callers check the "plugin:" prefix first. "plugin:fs|read" gives plugin fs and command read,
  // "plugin:fs|read|x" drops the trailing |x, and "plugin:fs" gives an empty command.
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

// Keeps one wording for every argument error: the key, the full command name, then the reason.
std::string arg_error(const CommandCall& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + std::string(reason);
}

// Non-object args, such as an array, hold no keys, so every lookup misses and required keys are
// reported missing.
const Json* find_arg(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}

std::string missing_key(const CommandCall& call, std::string_view key) {
  return arg_error(call, key, "command " + call.name + " missing required key " + std::string(key));
}

}  // namespace

bool is_local_page(std::string_view page_url, std::string_view origin) {
  if (origin.empty() || !page_url.starts_with(origin)) return false;
  // "kiln://localhost.example.net" must not pass for "kiln://localhost".
  if (page_url.size() == origin.size()) return true;
  char next = page_url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// Each placeholder occurs once in kBridgeScript, so replacing the first hit is enough. Values are
// written as JSON string literals, so quotes or backslashes in a label stay inside the string in
// the page.
std::string bridge_script(std::string_view window_label, std::string_view origin) {
  std::string script(kBridgeScript);
  auto put = [&](std::string_view name, std::string_view value) {
    auto at = script.find(name);
    script.replace(at, name.size(), Json(std::string(value)).dump());
  };
  put("__LABEL__", window_label);
  put("__ORIGIN__", origin);
  return script;
}

// ---- scripts that settle page calls ----
namespace platform {

// The window.__KILN__ guard makes the script do nothing in a frame where the bridge was never
// defined. Dumping with the replace handler turns invalid UTF-8 in strings into U+FFFD instead of
// throwing.
std::string bridge_reply_script(uint64_t call_id, bool ok, const Json& value) {
  return "window.__KILN__ && window.__KILN__.__reply(" + std::to_string(call_id) + ", " + (ok ? "true" : "false") +
         ", " + value.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

// Uses the same guard and dump rules as the reply script; a callback id the page does not know is
// ignored by __call.
std::string bridge_callback_script(uint64_t callback_id, const Json& payload) {
  return "window.__KILN__ && window.__KILN__.__call(" + std::to_string(callback_id) + ", " +
         payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

// Both deliveries evaluate their script in the window named by label through eval_script.
void Backend::deliver_reply(const std::string& label, uint64_t call_id, bool ok, const Json& value) {
  eval_script(label, bridge_reply_script(call_id, ok, value));
}

void Backend::deliver_callback(const std::string& label, uint64_t callback_id, const Json& payload) {
  eval_script(label, bridge_callback_script(callback_id, payload));
}

}  // namespace platform

// ---- answers ----
struct Responder::Shared {
  // Shared by every copy of a Responder, so whichever copy answers first wins and the others see
  // answered already set.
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

// Only the first answer is sent, and later ones, including the fallback after a throwing handler,
// are dropped. send is copied under the lock and called after it is released, so delivery never
// runs while mu is held. A Responder without shared state ignores every answer.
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

// Missing and null both give an empty optional; only other non-string values are an error.
Result<std::optional<std::string>> arg_optional_text(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(arg_error(call, key, "expected a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

// Negative integers are refused rather than wrapped into large unsigned values.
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
  // Steps: parse, find the id, answer malformed calls, check the command against the authority,
  // then route to a plugin or to the app's command handler. Every step after the id is known
  // answers the page.
  auto parsed = parse_json(message.body);
  if (!parsed) {
    // Answered when it has an id, as every malformed call is: a page waits for it.
    auto id = salvaged_id(message.body);
    if (!id) return;
    make_responder(core, message.window_label, *id).respond(fail("the call is not valid: " + parsed.error()));
    return;
  }
  Json body = std::move(*parsed);
  // An array or scalar body cannot carry an id, so it is dropped without an answer.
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
  // Missing or null args become an empty object, so readers see absent keys rather than a type
  // error.
  if (auto a = body.find("args"); a != body.end() && !a->is_null()) args = *a;

  // Records whether the calling page is local to the backend's origin, which authorize_command
  // receives along with the labels.
  CallOrigin origin{is_local_page(message.page_url, core.backend->origin()), message.page_url};
  // Starts as a refusal, so a core with no authority denies every command.
  Result<std::vector<CommandGrant>> access = fail("Command " + name + " not allowed by ACL");
  {
    // Only authorization runs under authority_mu; the handler runs after the lock is released.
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
      // A plugin returns false for commands it does not know, which the page hears as not found.
      if (!plugin->handle(app, call)) responder.respond(fail("Command " + call.command + " not found"));
      return;
    }
    CommandCall call{name, std::move(args), message.window_label, message.webview_label, responder};
    // Without a command handler, every non-plugin command is not found.
    if (!core.command_handler || !core.command_handler(app, call))
      responder.respond(fail("Command " + name + " not found"));
  } catch (const std::exception& e) {
    // A throwing handler must not take the event loop down.
    responder.respond(fail(std::string("command ") + name + " failed: " + e.what()));
  }
}

}  // namespace kiln
