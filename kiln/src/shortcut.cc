// System-wide shortcuts: key names, identities and the global-shortcut plugin.
#include "kiln/shortcut.h"

#include <array>
#include <cctype>

#include "app_core.h"
#include "kiln/platform/backend.h"
#include "kiln/plugin.h"

namespace kiln {

// Shared by the page commands, the free functions and the backend's hotkey callback. mu guards
// entries and handler. register_entry keeps each shortcut.id at most once in entries.
struct ShortcutRegistry {
  struct Entry {
    Shortcut shortcut;
    // Page entries are answered through deliver_callback to window_label and channel; the others
    // go to handler.
    bool from_page = false;
    std::string text;  // as the page named it
    std::string window_label;
    uint64_t channel = 0;
  };
  std::mutex mu;
  ShortcutHandler handler;
  std::vector<Entry> entries;
};

namespace {

// A KeyCode is an index into this table, so key_code_name and parse_accelerator depend on its
// order. Reordering it changes shortcut ids. The first 36 entries are letters and digits whose
// last character is their one-character short form.
constexpr std::array<const char*, 50> kKeyNames = {
    "KeyA",   "KeyB",   "KeyC",   "KeyD",   "KeyE",   "KeyF",   "KeyG",  "KeyH",  "KeyI", "KeyJ",
    "KeyK",   "KeyL",   "KeyM",   "KeyN",   "KeyO",   "KeyP",   "KeyQ",  "KeyR",  "KeyS", "KeyT",
    "KeyU",   "KeyV",   "KeyW",   "KeyX",   "KeyY",   "KeyZ",   "Digit0", "Digit1", "Digit2", "Digit3",
    "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "Space", "Enter", "F1",   "F2",
    "F3",     "F4",     "F5",     "F6",     "F7",     "F8",     "F9",    "F10",   "F11",  "F12"};

std::string upper(std::string_view s) {
  std::string out(s);
  // Upper-casing makes accelerator matching ignore case: "alt+keyk" equals "Alt+KeyK".
  for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The page's accelerator text: "CommandOrControl+Shift+KeyK", "Alt+Q", "F9".
Result<Shortcut> parse_accelerator(std::string_view text) {
  uint32_t mods = 0;
  std::optional<KeyCode> key;
  size_t start = 0;
  // With <=, an empty last token is still read: "Alt+" yields the token "" and fails as an unknown
  // key. A later key replaces an earlier one: "A+B" gives KeyB.
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string token = upper(text.substr(start, end - start));
    start = end + 1;
    if (token == "ALT" || token == "OPTION") mods |= modifier::Alt;
    else if (token == "CONTROL" || token == "CTRL" || token == "COMMANDORCONTROL" || token == "CMDORCTRL" ||
             token == "COMMANDORCTRL" || token == "CMDORCONTROL")
      mods |= modifier::Control;
    else if (token == "SHIFT") mods |= modifier::Shift;
    else if (token == "SUPER" || token == "META" || token == "CMD" || token == "COMMAND") mods |= modifier::Super;
    else {
      std::optional<KeyCode> k;
      for (size_t i = 0; i < kKeyNames.size(); ++i) {
        std::string name = upper(kKeyNames[i]);
        // Limited to the first 36 entries: "1" matches Digit1 only, not F1 or F11, which also end
        // in '1'.
        bool short_form = (i < 36) && token.size() == 1 && name.back() == token[0];  // "A", "0"
        if (token == name || short_form) k = KeyCode(i);
      }
      if (!k) return fail("invalid shortcut " + std::string(text) + ": unknown key " + token);
      key = k;
    }
    if (end == text.size()) break;
  }
  if (!key) return fail("invalid shortcut " + std::string(text) + ": no key");
  return make_shortcut(mods, *key);
}

// This is null until the plugin's initialize has run. The returned pointer keeps the registry
// alive after the lock is released.
std::shared_ptr<ShortcutRegistry> registry_of(const AppHandle& app) {
  std::lock_guard lock(app.core().mu);
  return app.core().shortcuts;
}

// A channel is either an unsigned number or a string such as "__CHANNEL__:42", which gives 42. A
// tail that stoull cannot parse gives nullopt.
std::optional<uint64_t> channel_id(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!s.starts_with(prefix)) return std::nullopt;
  try {
    return std::stoull(s.substr(prefix.size()));
  } catch (...) {
    return std::nullopt;
  }
}

Status register_entry(const AppHandle& app, ShortcutRegistry::Entry entry) {
  auto reg = registry_of(app);
  if (!reg) return fail("the global-shortcut plugin is not registered");
  // Runs on the loop thread. The duplicate check and the insert take mu separately, with the
  // backend call between them, so a failed backend registration leaves entries unchanged.
  return run_status_on_loop(app, [&]() -> Status {
    {
      std::lock_guard lock(reg->mu);
      for (const auto& e : reg->entries)
        if (e.shortcut.id == entry.shortcut.id)
          return fail("HotKey already registered: " + shortcut_display(entry.shortcut));
    }
    if (auto st = app.core().backend->register_hotkey(entry.shortcut); !st) return st;
    std::lock_guard lock(reg->mu);
    reg->entries.push_back(std::move(entry));
    return ok();
  });
}

Status unregister_one(const AppHandle& app, const Shortcut& s) {
  auto reg = registry_of(app);
  if (!reg) return fail("the global-shortcut plugin is not registered");
  // An id that is not registered succeeds without calling the backend. The entry is erased before
  // the backend call, so it is gone from entries even if unregistering fails.
  return run_status_on_loop(app, [&]() -> Status {
    {
      std::lock_guard lock(reg->mu);
      auto it = std::find_if(reg->entries.begin(), reg->entries.end(),
                             [&](const ShortcutRegistry::Entry& e) { return e.shortcut.id == s.id; });
      if (it == reg->entries.end()) return ok();
      reg->entries.erase(it);
    }
    return app.core().backend->unregister_hotkey(s);
  });
}

class GlobalShortcutPlugin final : public Plugin {
 public:
  explicit GlobalShortcutPlugin(ShortcutHandler handler) : handler_(std::move(handler)) {}
  std::string_view name() const override { return "global-shortcut"; }

  Status initialize(const AppHandle& app) override {
    auto reg = std::make_shared<ShortcutRegistry>();
    reg->handler = handler_;
    {
      std::lock_guard lock(app.core().mu);
      // Only one registry per core: a second initialize fails before any handler is set.
      if (app.core().shortcuts) return fail("the global-shortcut facility is already installed");
      app.core().shortcuts = reg;
    }
    std::weak_ptr<AppCore> weak = app.core().self;
    std::weak_ptr<ShortcutRegistry> weak_reg = reg;
    return run_status_on_loop(app, [&]() -> Status {
      // The callback holds weak pointers, so after the core or the registry is destroyed a key
      // event does nothing.
      app.core().backend->set_hotkey_handler([weak, weak_reg](uint32_t id, ShortcutState state) {
        auto core = weak.lock();
        auto r = weak_reg.lock();
        if (!core || !r) return;
        // Entry and handler are copied under mu and used after it is released, so the handler can
        // take mu itself (for example, through is_registered) without deadlocking on the
        // non-recursive mutex.
        std::optional<ShortcutRegistry::Entry> entry;
        ShortcutHandler handler;
        {
          std::lock_guard lock(r->mu);
          for (const auto& e : r->entries)
            if (e.shortcut.id == id) entry = e;
          handler = r->handler;
        }
        if (!entry) return;
        // Before the handler runs: what it starts may type at once.
        if (state == ShortcutState::Pressed) {
          std::lock_guard lock(core->mu);
          core->last_pressed_shortcut = entry->shortcut;
        }
        if (entry->from_page) {
          Json msg = Json::object();
          // The page gets its own spelling back, e.g.
          // {"shortcut":"alt+q","id":…,"state":"Pressed"}.
          msg["shortcut"] = entry->text;
          msg["id"] = entry->shortcut.id;
          msg["state"] = state == ShortcutState::Pressed ? "Pressed" : "Released";
          core->backend->deliver_callback(entry->window_label, entry->channel, msg);
        } else if (handler) {
          handler(core->handle(), entry->shortcut, state);
        }
      });
      return ok();
    });
  }

  bool handle(const AppHandle& app, PluginCall& call) override {
    // c carries the full command name for arg_text and the error messages.
    CommandCall c{"plugin:global-shortcut|" + call.command, call.args, call.window_label, call.webview_label,
                  call.responder};
    // Takes either a "shortcuts" array of strings or one "shortcut" text.
    auto texts = [&]() -> Result<std::vector<std::string>> {
      const Json& a = call.args;
      if (a.is_object() && a.contains("shortcuts") && a["shortcuts"].is_array()) {
        std::vector<std::string> out;
        for (const auto& s : a["shortcuts"]) {
          if (!s.is_string()) return fail("invalid args `shortcuts` for command `" + c.name + "`: expected strings");
          out.push_back(s.get<std::string>());
        }
        return out;
      }
      auto one = arg_text(c, "shortcut");
      if (!one) return fail(one.error());
      return std::vector<std::string>{*one};
    };
    if (call.command == "register") {
      auto list = texts();
      if (!list) return answer(call, fail(list.error()));
      auto channel = channel_id(call.args.is_object() ? call.args.value("handler", Json()) : Json());
      if (!channel) return answer(call, fail("invalid args `handler` for command `" + c.name + "`: expected a channel"));
      // Work stops at the first failure; shortcuts registered earlier in the list stay registered.
      for (const auto& text : *list) {
        auto s = parse_accelerator(text);
        if (!s) return answer(call, fail(s.error()));
        ShortcutRegistry::Entry e{*s, true, text, call.window_label, *channel};
        if (auto st = register_entry(app, std::move(e)); !st) return answer(call, fail(st.error()));
      }
      return answer(call, Json());
    }
    if (call.command == "unregister") {
      auto list = texts();
      if (!list) return answer(call, fail(list.error()));
      for (const auto& text : *list) {
        auto s = parse_accelerator(text);
        if (!s) return answer(call, fail(s.error()));
        if (auto st = unregister_one(app, *s); !st) return answer(call, fail(st.error()));
      }
      return answer(call, Json());
    }
    if (call.command == "is_registered") {
      auto text = arg_text(c, "shortcut");
      if (!text) return answer(call, fail(text.error()));
      auto s = parse_accelerator(*text);
      if (!s) return answer(call, fail(s.error()));
      auto reg = registry_of(app);
      bool found = false;
      if (reg) {
        std::lock_guard lock(reg->mu);
        // Reads the registry directly under mu, without going through the loop thread.
        for (const auto& e : reg->entries) found = found || e.shortcut.id == s->id;
      }
      return answer(call, Json(found));
    }
    // false reports the command as not handled by this plugin.
    return false;
  }

 private:
  // Once a response is sent, the call counts as handled.
  static bool answer(PluginCall& call, Result<Json> a) {
    call.responder.respond(std::move(a));
    return true;
  }
  ShortcutHandler handler_;
};

}  // namespace

std::string key_code_name(KeyCode key) {
  auto i = size_t(key);
  // Any value outside the table is named "Unidentified".
  return i < kKeyNames.size() ? kKeyNames[i] : "Unidentified";
}

Shortcut make_shortcut(uint32_t modifiers, KeyCode key) {
  // Unknown modifier bits are dropped, so the same combination always gives the same id.
  modifiers &= modifier::Alt | modifier::Control | modifier::Shift | modifier::Super;
  // The id packs the modifiers above bit 16 and the key below it; with no modifiers KeyK (index
  // 10) has id 10. Key codes are below 50, so they never reach the modifier bits.
  return Shortcut{modifiers, key, (modifiers << 16) | uint32_t(key)};
}

std::string shortcut_display(const Shortcut& s) {
  std::string out;
  auto add = [&](uint32_t bit, const char* name) {
    if (s.modifiers & bit) out += std::string(name) + "+";
  };
  // The order is fixed whatever the input, so Shift with Control on KeyK shows as
  // "Control+Shift+KeyK".
  add(modifier::Super, "Super");
  add(modifier::Control, "Control");
  add(modifier::Alt, "Alt");
  add(modifier::Shift, "Shift");
  return out + key_code_name(s.key);
}

std::unique_ptr<Plugin> global_shortcut_plugin(ShortcutHandler handler) {
  return std::make_unique<GlobalShortcutPlugin>(std::move(handler));
}

Status unregister_all_shortcuts(const AppHandle& app) {
  if (!app.valid()) return fail("invalid application handle");
  auto reg = registry_of(app);
  if (!reg) return fail("the global-shortcut plugin is not registered");
  return run_status_on_loop(app, [&]() -> Status {
    std::vector<ShortcutRegistry::Entry> entries;
    {
      std::lock_guard lock(reg->mu);
      // The swap empties the registry at once. A backend failure does not stop the loop; the first
      // failure is returned.
      entries.swap(reg->entries);
    }
    Status result = ok();
    for (const auto& e : entries)
      if (auto st = app.core().backend->unregister_hotkey(e.shortcut); !st && result) result = st;
    return result;
  });
}

Status register_shortcut(const AppHandle& app, const Shortcut& shortcut) {
  if (!app.valid()) return fail("invalid application handle");
  // Rebuilds the shortcut so its id is recomputed from the masked modifiers and the key. The entry
  // is not from a page, so its presses go to the plugin's handler, and its text is the display
  // form.
  Shortcut s = make_shortcut(shortcut.modifiers, shortcut.key);
  return register_entry(app, ShortcutRegistry::Entry{s, false, shortcut_display(s), "", 0});
}

}  // namespace kiln
