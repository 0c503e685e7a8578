/*
 * Serves the page's commands. dispatch_command compares the call's name with each known command,
 * runs the matching handler and sends its Result<Json> back with respond_to_command; the two model
 * commands instead move the call onto a task that answers it later. Handlers read their arguments
 * with kiln's arg_ helpers and return the first argument error unchanged. Setting commands open
 * settings.json through the store layer on each call, and history commands go through the history
 * module. The shared AppState is fetched from the app only when a command touches it, and a
 * missing state is passed over without an error.
 */
#include "lib/commands.h"

#include <array>
#include <functional>
#include <memory>
#include <utility>

#include "history/history.h"
#include "kiln/audio.h"
#include "kiln/runtime.h"
#include "kiln/store.h"
#include "lib/app_state.h"
#include "lib/settings.h"
#include "lib/shortcuts.h"
#include "model_handler/model.h"
#include "stats/sync_stats.h"
#include "stats/user_stats.h"

namespace talvik {

namespace {

using kiln::CommandCall;
using kiln::Json;
using kiln::Result;

// ---- settings ----

Result<std::string> read_setting(const kiln::AppHandle& app, std::string_view key, std::string_view fallback) {
  // The store is opened on every read; a failure to open ends the read with that error rather than
  // with fallback.
  auto store = kiln::open_store(app, kSettingsFile);
  if (!store) return kiln::fail(store.error());
  // fallback is used both when the key is absent and when it holds a non-text JSON value.
  return setting_text(*store, key, fallback);
}

kiln::Status write_setting(const kiln::AppHandle& app, std::string_view key, std::string text) {
  // An open failure returns before anything is set, so memory is unchanged in that case.
  auto store = kiln::open_store(app, kSettingsFile);
  if (!store) return kiln::fail(store.error());
  kiln::store_set(*store, key, Json(std::move(text)));
  // The value is in effect in memory either way; the next successful save
  // writes it, but the page must hear that this one did not.
  if (auto saved = kiln::store_save(*store); !saved) return kiln::fail("Failed to save settings: " + saved.error());
  return kiln::ok();
}

// Turns a Status into the page's answer: JSON null on success, the error text otherwise.
Result<Json> null_or(kiln::Status status) {
  if (!status) return kiln::fail(status.error());
  return Json(nullptr);
}

// Same shape for a text result: the text itself as JSON, or the error.
Result<Json> text_or(Result<std::string> text) {
  if (!text) return kiln::fail(text.error());
  return Json(std::move(*text));
}

// ---- the commands ----

Result<Json> greet(const CommandCall& call) {
  auto name = kiln::arg_text(call, "name");
  if (!name) return kiln::fail(name.error());
  return Json("Hello, " + *name + "! You've been greeted from talvik!");
}

// Order matters: the text is checked before anything is stored, the setting is written, and then
// all shortcuts are re-registered from the store, so registration sees the new value. A
// registration error takes precedence over a save error in the answer.
Result<Json> update_shortcut(const kiln::AppHandle& app, const CommandCall& call) {
  auto action = kiln::arg_text(call, "action");
  if (!action) return kiln::fail(action.error());
  auto shortcut = kiln::arg_text(call, "shortcutStr");
  if (!shortcut) return kiln::fail(shortcut.error());
  if (auto s = check_shortcut_text(*shortcut); !s) return kiln::fail(s.error());
  // Any action other than "translate", including an empty or misspelled one, selects the dictation
  // key.
  const std::string_view key = *action == "translate" ? kShortcutTranslateKey : kShortcutKey;
  // Opened here only to fail early, before anything is written or registered; write_setting opens
  // the store again itself.
  if (auto store = kiln::open_store(app, kSettingsFile); !store) return kiln::fail(store.error());
  // A failed save leaves the new shortcut in effect: it is registered all the same.
  auto written = write_setting(app, key, std::move(*shortcut));
  if (auto registered = register_shortcuts(app); !registered) return kiln::fail(registered.error());
  return null_or(written);
}

Result<Json> get_current_shortcut(const kiln::AppHandle& app, const CommandCall& call) {
  auto action = kiln::arg_text(call, "action");
  if (!action) return kiln::fail(action.error());
  auto store = kiln::open_store(app, kSettingsFile);
  if (!store) return kiln::fail(store.error());
  // Dictation reads through setting_text, so both an absent key and a non-text value answer
  // "Default".
  if (*action != "translate") return Json(setting_text(*store, kShortcutKey, kDefaultShortcut));
  // Only an absent translation key reads as "Option+W"; another JSON type
  // reads as "Default" (both name Alt+W).
  auto value = kiln::store_get(*store, kShortcutTranslateKey);
  if (!value) return Json(std::string(kDefaultShortcutTranslate));
  if (!value->is_string()) return Json(std::string(kDefaultShortcut));
  return *value;
}

Result<Json> set_shortcut_capture(const kiln::AppHandle& app, const CommandCall& call) {
  auto active = kiln::arg_bool(call, "active");
  if (!active) return kiln::fail(active.error());
  // Without an AppState the flag is left untouched, yet the page still gets a null answer.
  if (auto state = kiln::get_app_state<AppState>(app)) state->shortcut_capture.store(*active);
  return Json(nullptr);
}

Result<Json> save_vocab(const kiln::AppHandle& app, const CommandCall& call) {
  auto vocab = kiln::arg_text(call, "vocab");
  if (!vocab) return kiln::fail(vocab.error());
  return null_or(write_setting(app, kVocabKey, std::move(*vocab)));
}

Result<Json> set_auth_token(const kiln::AppHandle& app, const CommandCall& call) {
  // arg_optional_text lets the page send no token; the empty optional then replaces the stored
  // token under the cell's lock.
  auto token = kiln::arg_optional_text(call, "token");
  if (!token) return kiln::fail(token.error());
  if (auto state = kiln::get_app_state<AppState>(app)) state->auth_token->set(std::move(*token));
  return Json(nullptr);
}

Result<Json> save_transcription(const kiln::AppHandle& app, const CommandCall& call) {
  auto text = kiln::arg_text(call, "text");
  if (!text) return kiln::fail(text.error());
  auto duration_ms = kiln::arg_u64(call, "durationMs");
  if (!duration_ms) return kiln::fail(duration_ms.error());
  // The item is inserted first, so it is in memory even when the later save fails; a failed insert
  // returns before any stats task or save is started.
  if (auto s = insert_history_item(app, std::move(*text), *duration_ms); !s) return kiln::fail(s.error());
  // The stats sync runs on its own task with the duration copied in, so the answer does not wait
  // for it; it is started whatever the save's result turns out to be.
  kiln::spawn_task(app, [app, duration = *duration_ms] { sync_stats_task(app, duration); });
  return null_or(save_history(app));
}

// One object per item, in the list's order, with the snake_case field names the page reads.
Json history_answer(const std::vector<HistoryItem>& items) {
  Json array = Json::array();
  for (const HistoryItem& item : items) {
    Json object = Json::object();
    object["id"] = item.id;
    object["text"] = item.text;
    object["timestamp"] = item.timestamp;
    object["duration_ms"] = item.duration_ms;
    object["word_count"] = item.word_count;
    array.push_back(std::move(object));
  }
  return array;
}

Result<Json> get_history(const kiln::AppHandle& app) {
  // The list comes from load_history on each call; a load error becomes the command's error.
  auto items = load_history(app);
  if (!items) return kiln::fail(items.error());
  return history_answer(*items);
}

Result<Json> update_history_item_command(const kiln::AppHandle& app, const CommandCall& call) {
  auto id = kiln::arg_text(call, "id");
  if (!id) return kiln::fail(id.error());
  auto new_text = kiln::arg_text(call, "newText");
  if (!new_text) return kiln::fail(new_text.error());
  return null_or(update_history_item(app, *id, std::move(*new_text)));
}

Result<Json> get_user_stats(const kiln::AppHandle& app) {
  auto items = load_history(app);
  if (!items) return kiln::fail(items.error());
  // Statistics are recomputed from the freshly loaded list on every call; nothing is cached.
  return user_stats_to_json(compute_user_stats(*items));
}

Result<Json> open_url(const kiln::AppHandle& app, const CommandCall& call) {
  auto url = kiln::arg_text(call, "url");
  if (!url) return kiln::fail(url.error());
  // The scheme is checked before the desktop is asked to open anything.
  if (auto s = check_url_scheme(*url); !s) return kiln::fail(s.error());
  return null_or(kiln::open_external(app, *url));
}

Result<Json> copy_to_clipboard(const kiln::AppHandle& app, const CommandCall& call) {
  auto text = kiln::arg_text(call, "text");
  if (!text) return kiln::fail(text.error());
  // The clipboard layer's error is prefixed so the page can show where the failure came from.
  if (auto s = kiln::write_clipboard_text(app, *text); !s)
    return kiln::fail("Failed to copy to clipboard: " + s.error());
  return Json(nullptr);
}

// arg names the call's argument and key the settings key it is stored under; for example
// set_indicator_position reads "position" and stores it under indicator_position.
Result<Json> set_text_setting(const kiln::AppHandle& app, const CommandCall& call, std::string_view arg,
                              std::string_view key) {
  auto text = kiln::arg_text(call, arg);
  if (!text) return kiln::fail(text.error());
  return null_or(write_setting(app, key, std::move(*text)));
}

Result<Json> input_devices_answer(const kiln::AppHandle& app) {
  // Any failure to list devices fails the whole answer; devices whose names cannot be read are
  // left out instead.
  auto devices = get_input_devices(app);
  if (!devices) return kiln::fail(devices.error());
  Json array = Json::array();
  for (const InputDevice& device : *devices) array.push_back(input_device_to_json(device));
  return array;
}

Result<Json> log_msg(const CommandCall& call) {
  auto msg = kiln::arg_text(call, "msg");
  if (!msg) return kiln::fail(msg.error());
  return Json(nullptr);
}

// The model commands wait on the network or a large file: their bodies run
// on a task and answer the call themselves.
void hand_to_task(const kiln::AppHandle& app, CommandCall& call,
                  void (*body)(const kiln::AppHandle&, CommandCall)) {
  // The call is moved out so the task owns it; the caller's call is left moved-from, which is why
  // dispatch_command returns for these commands without responding.
  auto moved = std::make_shared<CommandCall>(std::move(call));
  kiln::spawn_task(app, [app, moved, body] { body(app, std::move(*moved)); });
}

}  // namespace

const std::vector<std::string_view> kCommandNames = {
    "greet",
    "update_shortcut",
    "get_current_shortcut",
    "save_vocab",
    "get_vocab",
    "set_auth_token",
    "save_transcription",
    "get_history",
    "update_history_item",
    "get_user_stats",
    "open_url",
    "copy_to_clipboard",
    "get_indicator_position",
    "set_indicator_position",
    "get_input_devices",
    "get_selected_input_device",
    "set_input_device",
    "check_model_status",
    "download_model",
    "log_msg",
    "get_platform_modifier_label",
    "set_shortcut_capture",
};

// Field names "name" and "is_default" are what the page reads.
Json input_device_to_json(const InputDevice& device) {
  Json object = Json::object();
  object["name"] = device.name;
  object["is_default"] = device.is_default;
  return object;
}

Result<std::vector<InputDevice>> get_input_devices(const kiln::AppHandle& app) {
  // The default device's name is looked up first; when there is no default or its name cannot be
  // read, no entry is marked default.
  std::optional<std::string> default_name;
  if (auto device = kiln::default_input_device(app)) {
    if (auto name = kiln::device_name(*device)) default_name = std::move(*name);
  }
  auto devices = kiln::input_devices(app);
  if (!devices) return kiln::fail(devices.error());
  std::vector<InputDevice> listed;
  for (const kiln::AudioDevice& device : *devices) {
    auto name = kiln::device_name(device);
    // A device whose name cannot be read is skipped rather than failing the list.
    if (!name) continue;
    // Comparison is by name only, so two devices that share the default's name are both marked
    // default.
    const bool is_default = default_name && *default_name == *name;
    listed.push_back({std::move(*name), is_default});
  }
  return listed;
}

kiln::Status check_url_scheme(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kAllowed = {"http://", "https://", "mailto:", "tel:"};
  for (std::string_view prefix : kAllowed) {
    if (url.starts_with(prefix)) return kiln::ok();
  }
  return kiln::fail("Not allowed to open url " + std::string(url));
}

bool dispatch_command(const kiln::AppHandle& app, CommandCall& call) {
  const std::string& name = call.name;
  // Every branch that reaches respond_to_command assigns answer, so this initial null is never
  // sent as is.
  Result<Json> answer = Json(nullptr);
  if (name == "greet") {
    answer = greet(call);
  } else if (name == "update_shortcut") {
    answer = update_shortcut(app, call);
  } else if (name == "get_current_shortcut") {
    answer = get_current_shortcut(app, call);
  } else if (name == "save_vocab") {
    answer = save_vocab(app, call);
  } else if (name == "get_vocab") {
    answer = text_or(read_setting(app, kVocabKey, ""));
  } else if (name == "set_auth_token") {
    answer = set_auth_token(app, call);
  } else if (name == "save_transcription") {
    answer = save_transcription(app, call);
  } else if (name == "get_history") {
    answer = get_history(app);
  } else if (name == "update_history_item") {
    answer = update_history_item_command(app, call);
  } else if (name == "get_user_stats") {
    answer = get_user_stats(app);
  } else if (name == "open_url") {
    answer = open_url(app, call);
  } else if (name == "copy_to_clipboard") {
    answer = copy_to_clipboard(app, call);
  } else if (name == "get_indicator_position") {
    answer = text_or(read_setting(app, kIndicatorPositionKey, kDefaultIndicatorPosition));
  } else if (name == "set_indicator_position") {
    answer = set_text_setting(app, call, "position", kIndicatorPositionKey);
  } else if (name == "get_input_devices") {
    answer = input_devices_answer(app);
  } else if (name == "get_selected_input_device") {
    answer = text_or(read_setting(app, kInputDeviceKey, kDefaultInputDevice));
  } else if (name == "set_input_device") {
    answer = set_text_setting(app, call, "device", kInputDeviceKey);
  } else if (name == "check_model_status") {
    // Answered later by the task, so no response is sent from here.
    hand_to_task(app, call, check_model_status);
    return true;
  } else if (name == "download_model") {
    hand_to_task(app, call, download_model);
    return true;
  } else if (name == "log_msg") {
    answer = log_msg(call);
  } else if (name == "get_platform_modifier_label") {
    // The same fixed label is answered on every platform.
    answer = Json("Alt");
  } else if (name == "set_shortcut_capture") {
    answer = set_shortcut_capture(app, call);
  } else {
    // An unknown name is left unanswered here, so the caller can route the call elsewhere.
    return false;
  }
  // Exactly one response for each call handled synchronously.
  kiln::respond_to_command(call, std::move(answer));
  return true;
}

}  // namespace talvik
