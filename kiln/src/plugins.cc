// The plugins the program registers: opener, shell, dialog, process,
// clipboard-manager.
#include "app_core.h"
#include "kiln/platform/backend.h"
#include "kiln/plugin.h"

namespace kiln {

namespace {

CommandCall as_command(const PluginCall& call) {
  return CommandCall{"plugin:" + call.plugin + "|" + call.command, call.args, call.window_label, call.webview_label,
                     call.responder};
}

bool answer(PluginCall& call, Result<Json> a) {
  call.responder.respond(std::move(a));
  return true;
}

bool answer_status(PluginCall& call, const Status& st) {
  return answer(call, st ? Result<Json>(Json()) : Result<Json>(fail(st.error())));
}

std::string text_or(const Json& args, const char* key, std::string fallback) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Link clicks.
constexpr std::string_view kLinkHelpers = R"JS(
function __kilnLink(e) {
  var el = e.target;
  while (el && !(el.tagName === "A" && el.href)) el = el.parentElement;
  if (!el) return null;
  var url;
  try { url = new URL(el.href); } catch (_) { return null; }
  if (!/^(https?|mailto|tel):$/.test(url.protocol)) return null;
  return el;
}
)JS";

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override {
    return {"(function () {" + std::string(kLinkHelpers) + R"JS(
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var a = __kilnLink(e);
    if (!a) return;
    var newWindow = a.target === "_blank";
    if (!newWindow && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    window.__KILN__.invoke("plugin:opener|open_url", { url: a.href }).catch(function (err) {
      console.error("Failed to open link: " + err);
    });
  });
})();
)JS"};
  }
  bool handle(const AppHandle& app, PluginCall& call) override {
    CommandCall c = as_command(call);
    if (call.command == "open_url") {
      auto url = arg_text(c, "url");
      if (!url) return answer(call, fail(url.error()));
      auto with = arg_optional_text(c, "with");
      if (!with) return answer(call, fail(with.error()));
      auto& core = app.core();
      Status allowed = fail("Not allowed to open url " + *url);
      {
        std::lock_guard lock(core.authority_mu);
        if (core.context.authority) allowed = check_open_url(*core.context.authority, call.access, *url, *with);
      }
      if (!allowed) return answer(call, fail(allowed.error()));
      if (*with) return answer(call, fail("opening with a named program is not supported"));
      return answer_status(call, open_external(app, *url));
    }
    if (call.command == "reveal_item_in_dir") return answer(call, fail("revealing items is not available in this build"));
    if (call.command == "open_path") return answer(call, fail("opening paths is not available in this build"));
    return false;
  }
};

class ShellPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  // No page script: a new-window link is the link opener's, and this
  // plugin's `open` is not granted.
  bool handle(const AppHandle& app, PluginCall& call) override {
    (void)app;
    if (call.command == "execute" || call.command == "spawn") {
      std::string program = text_or(call.args, "program", "");
      return answer(call, fail("program not allowed on the configured shell scope: " + program));
    }
    if (call.command == "open") return answer(call, fail("opening addresses through the shell is not allowed"));
    if (call.command == "kill" || call.command == "stdin_write")
      return answer(call, fail("no program was started by the page"));
    return false;
  }
};

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  std::vector<std::string> page_scripts() const override {
    return {R"JS((function () {
  window.alert = function (message) {
    window.__KILN__.invoke("plugin:dialog|message", { message: String(message) }).catch(function () {});
  };
  window.confirm = function (message) {
    return window.__KILN__.invoke("plugin:dialog|confirm", { message: String(message) });
  };
})();
)JS"};
  }
  bool handle(const AppHandle& app, PluginCall& call) override {
    using Kind = platform::DialogRequest::Kind;
    std::optional<Kind> kind;
    if (call.command == "ask") kind = Kind::Ask;
    else if (call.command == "confirm") kind = Kind::Confirm;
    else if (call.command == "message") kind = Kind::Message;
    else if (call.command == "open" || call.command == "save") return answer(call, Json());
    else return false;

    CommandCall c = as_command(call);
    auto message = arg_text(c, "message");
    if (!message) return answer(call, fail(message.error()));
    platform::DialogRequest req;
    req.kind = *kind;
    req.message = *message;
    req.title = text_or(call.args, "title", app_context(app).config.app_name.value_or(""));
    req.level = text_or(call.args, "kind", "info");
    if (*kind == Kind::Ask) {
      req.yes_label = text_or(call.args, "yesButtonLabel", "Yes");
      req.no_label = text_or(call.args, "noButtonLabel", "No");
    } else {
      req.yes_label = text_or(call.args, "okButtonLabel", "Ok");
      req.no_label = *kind == Kind::Confirm ? text_or(call.args, "cancelButtonLabel", "Cancel") : "";
    }
    Responder responder = call.responder;
    bool is_message = *kind == Kind::Message;
    app.core().backend->show_dialog(req, [responder, is_message](bool yes) {
      responder.respond(is_message ? Json() : Json(yes));
    });
    return true;
  }
};

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    if (call.command == "exit") {
      int code = 0;
      if (call.args.is_object() && call.args.contains("code")) {
        const Json& v = call.args["code"];
        if (!v.is_number_integer())
          return answer(call, fail("invalid args `code` for command `plugin:process|exit`: expected an integer"));
        code = int(v.get<int64_t>());
      }
      call.responder.respond(Json());
      exit_app(app, code);
      return true;
    }
    if (call.command == "restart") {
      // No relaunch: the program ends as after "Quit".
      call.responder.respond(Json());
      exit_app(app, 0);
      return true;
    }
    return false;
  }
};

class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }
  bool handle(const AppHandle& app, PluginCall& call) override {
    if (call.command != "write_text") {
      if (call.command == "read_text" || call.command == "clear" || call.command == "write_html" ||
          call.command == "read_image" || call.command == "write_image")
        return answer(call, fail("this clipboard operation is not available in this build"));
      return false;
    }
    CommandCall c = as_command(call);
    auto text = arg_text(c, "text");
    if (!text) return answer(call, fail(text.error()));
    return answer_status(call, write_clipboard_text(app, *text));
  }
};

}  // namespace

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }
std::unique_ptr<Plugin> shell_plugin() { return std::make_unique<ShellPlugin>(); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> clipboard_plugin() { return std::make_unique<ClipboardPlugin>(); }

}  // namespace kiln
