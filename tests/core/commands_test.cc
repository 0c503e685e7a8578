/*
 * Tests of the command dispatcher seen from the page, through the CoreTest fixture's invoke, which
 * sends a command and returns either its JSON answer or its error text. Settings live in
 * settings.json and history in history.json, read either through the store plugin or straight from
 * disk, so each test can tell a value held in memory from one written to a file. Each test either
 * starts the app and then plants data, or prepares files first and starts it itself. The later
 * tests drive the failure paths: argument errors, a missing data folder, a damaged file, and saves
 * that cannot be written.
 */
#include <csignal>
#include <functional>
#include <future>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core_fixture.h"
#include "history/history.h"
#include "standins.h"

namespace talvik::testing {
namespace {

using kiln::Json;

// SetUp starts the app, so every test here begins with a running app and empty stores. Tests
// written on plain CoreTest call start() themselves after preparing files.
class CommandsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    start();
  }
  // Turns an unexpected success into a marker that holds the answer, so a failed EXPECT_EQ on the
  // error text shows what came back instead.
  std::string error_of(const std::string& cmd, Json args = Json::object()) {
    auto answer = invoke(cmd, std::move(args));
    if (answer) return "<answered " + answer->dump() + ">";
    return answer.error();
  }
  // Reads through the store plugin rather than from disk, so it sees values held in memory. It
  // gives nullopt when the store cannot be opened.
  std::optional<Json> stored_setting(std::string_view key) {
    auto store = kiln::open_store(handle(), "settings.json");
    if (!store) return std::nullopt;
    return kiln::store_get(*store, key);
  }
  // Plants a value straight into a store, without going through a command, so the commands can
  // then be tested on data they did not write themselves.
  void set_stored(std::string_view file, std::string_view key, Json value) {
    auto store = kiln::open_store(handle(), file);
    ASSERT_TRUE(store.has_value());
    kiln::store_set(*store, key, std::move(value));
  }
};

// The page's view: every command answers through the bridge.
TEST_F(CommandsTest, ScriptedPageCallsEveryCommand) {
  // The default index is 1, so "Headset" is the device get_input_devices must mark as the default.
  backend().set_input_devices({{.name = "Mikrofon A"}, {.name = "Headset"}}, 1);
  struct Call {
    const char* cmd;
    Json args;
    Json answer;
  };
  // The calls must follow kCommandNames one for one, as checked below, so a new command in the
  // table needs a call here. A null answer stands for commands that answer nothing and for the
  // cases checked separately in the loop.
  const std::vector<Call> calls = {
      {"greet", {{"name", "Ada"}}, "Hello, Ada! You've been greeted from talvik!"},
      {"update_shortcut", {{"action", "record"}, {"shortcutStr", "Ctrl+Shift+F9"}}, nullptr},
      {"get_current_shortcut", {{"action", "record"}}, "Ctrl+Shift+F9"},
      {"save_vocab", {{"vocab", "Kubernetes, Grafana"}}, nullptr},
      {"get_vocab", Json::object(), "Kubernetes, Grafana"},
      {"set_auth_token", {{"token", nullptr}}, nullptr},
      {"save_transcription", {{"text", "Hallo Welt"}, {"durationMs", 1500}}, nullptr},
      {"get_history", Json::object(), nullptr},  // checked below
      {"update_history_item", {{"id", "missing"}, {"newText", "x"}}, nullptr},  // error, below
      {"get_user_stats", Json::object(), nullptr},  // checked below
      {"open_url", {{"url", "https://example.org/hilfe"}}, nullptr},
      {"copy_to_clipboard", {{"text", "kopiert"}}, nullptr},
      {"get_indicator_position", Json::object(), "top-left"},
      {"set_indicator_position", {{"position", "bottom-right"}}, nullptr},
      {"get_input_devices", Json::object(), Json::parse(R"([{"name":"Mikrofon A","is_default":false},{"name":"Headset","is_default":true}])")},
      {"get_selected_input_device", Json::object(), "default"},
      {"set_input_device", {{"device", "Headset"}}, nullptr},
      {"check_model_status", Json::object(), false},
      {"download_model", Json::object(), nullptr},
      {"log_msg", {{"msg", "page started"}}, nullptr},
      {"get_platform_modifier_label", Json::object(), "Alt"},
      {"set_shortcut_capture", {{"active", false}}, nullptr},
  };
  ASSERT_EQ(calls.size(), kCommandNames.size());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].cmd, kCommandNames[i]);

  for (const Call& call : calls) {
    auto answer = invoke(call.cmd, call.args);
    const std::string name = call.cmd;
    // There is no history item with the id "missing", so this call must fail with the not-found
    // text.
    if (name == "update_history_item") {
      EXPECT_EQ(error_text(answer), "Item not found");
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error();
    if (name == "get_history") {
      ASSERT_EQ(answer->size(), 1u);
      const Json& item = (*answer)[0];
      std::vector<std::string> keys;
      for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
      // The keys are checked in order, so the answer's object must keep its keys in the order they
      // were inserted.
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "timestamp", "duration_ms", "word_count"}));
      EXPECT_EQ(item["text"], "Hallo Welt");
      EXPECT_EQ(item["duration_ms"], 1500);
      // "Hallo Welt" counts as two words.
      EXPECT_EQ(item["word_count"], 2);
    } else if (name == "get_user_stats") {
      // The whole serialised text is compared, which also fixes the order of the keys and the
      // integer form of every number. The figures come from the single recording saved above: 1500
      // ms and two words.
      EXPECT_EQ(answer->dump(),
                R"({"total_recordings":1,"total_duration_ms":1500,"total_words":2,"time_saved_seconds":1,)"
                R"("level":1,"xp":1,"next_level_xp":60})");
    } else {
      EXPECT_EQ(*answer, call.answer) << name;
    }
  }
  // Only the accepted address reached the backend, and the clipboard holds the copied text.
  EXPECT_EQ(backend().opened_urls(), (std::vector<std::string>{"https://example.org/hilfe"}));
  EXPECT_EQ(backend().clipboard_text(), "kopiert");
  // The setters in the table changed what the getters now return.
  EXPECT_EQ(invoke("get_indicator_position").value(), "bottom-right");
  EXPECT_EQ(invoke("get_selected_input_device").value(), "Headset");
}

// Names are looked up exactly, so a change of case, a trailing space or a hyphen makes the name
// unknown. The error text contains the name as it was sent.
TEST_F(CommandsTest, NamesOutsideTheTableAreNotHandled) {
  for (const char* name : {"Greet", "greet ", "get-vocab", "GET_VOCAB", "unknown"}) {
    auto answer = invoke(name, {{"name", "x"}});
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_NE(answer.error().find(name), std::string::npos) << answer.error();
  }
}

// Each case leaves out a key or gives it the wrong type. For durationMs that includes null, a
// fraction, a negative number, the float literal 1e3 (rejected although its value is whole) and a
// number written as text. Every error must name both the command and the key.
TEST_F(CommandsTest, ArgumentErrorsNameTheCommandAndKeyAndRunNothing) {
  struct Case {
    const char* cmd;
    Json args;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"greet", Json::object(), "name"},
      {"greet", {{"name", 5}}, "name"},
      {"update_shortcut", {{"shortcutStr", "Alt+X"}}, "action"},
      {"update_shortcut", {{"action", "record"}}, "shortcutStr"},
      {"update_shortcut", {{"action", "record"}, {"shortcutStr", nullptr}}, "shortcutStr"},
      {"get_current_shortcut", Json::object(), "action"},
      {"save_vocab", {{"vocab", Json::array()}}, "vocab"},
      {"set_auth_token", {{"token", 42}}, "token"},
      {"save_transcription", {{"durationMs", 5}}, "text"},
      {"save_transcription", {{"text", "t"}}, "durationMs"},
      {"save_transcription", {{"text", "t"}, {"durationMs", 1.5}}, "durationMs"},
      {"save_transcription", {{"text", "t"}, {"durationMs", -1}}, "durationMs"},
      {"save_transcription", {{"text", "t"}, {"durationMs", 1e3}}, "durationMs"},
      {"save_transcription", {{"text", "t"}, {"durationMs", "1000"}}, "durationMs"},
      {"update_history_item", {{"newText", "x"}}, "id"},
      {"update_history_item", {{"id", "x"}}, "newText"},
      {"open_url", Json::object(), "url"},
      {"copy_to_clipboard", {{"text", true}}, "text"},
      {"set_indicator_position", Json::object(), "position"},
      {"set_input_device", {{"device", nullptr}}, "device"},
      {"log_msg", Json::object(), "msg"},
      {"set_shortcut_capture", {{"active", "yes"}}, "active"},
  };
  // A token is set first, so the check below can show that the failing set_auth_token call with 42
  // left it untouched.
  ASSERT_TRUE(invoke("set_auth_token", {{"token", "kept"}}).has_value());
  for (const Case& c : cases) {
    const std::string error = error_of(c.cmd, c.args);
    EXPECT_NE(error.find(c.cmd), std::string::npos) << c.cmd << ": " << error;
    EXPECT_NE(error.find(c.key), std::string::npos) << c.cmd << ": " << error;
  }
  // Nothing ran: no setting, no history item, no token change, no shortcut change.
  EXPECT_FALSE(stored_setting("shortcut").has_value());
  EXPECT_FALSE(stored_setting("vocab").has_value());
  EXPECT_TRUE(invoke("get_history").value().empty());
  EXPECT_EQ(state_->auth_token->get(), "kept");
  EXPECT_TRUE(backend().opened_urls().empty());
  EXPECT_FALSE(backend().clipboard_text().has_value());
}

// Commands that take no arguments ignore extra keys instead of rejecting them.
TEST_F(CommandsTest, CommandsWithoutArgumentsIgnoreWhatIsSent) {
  EXPECT_EQ(invoke("get_platform_modifier_label", {{"x", 1}}).value(), "Alt");
  EXPECT_EQ(invoke("get_vocab", {{"vocab", 5}}).value(), "");
  EXPECT_EQ(invoke("log_msg", {{"msg", "hi"}, {"extra", 1}}).value(), nullptr);
}

// Only the exact action "translate" uses the key shortcut_translate. Every other action,
// "Translate", "TRANSLATE" and the empty text included, reads and writes "shortcut".
TEST_F(CommandsTest, ShortcutTextsAreStoredUnderTheirAction) {
  ASSERT_TRUE(invoke("update_shortcut", {{"action", "translate"}, {"shortcutStr", "Ctrl+T"}}).has_value());
  ASSERT_TRUE(invoke("update_shortcut", {{"action", "Translate"}, {"shortcutStr", "Ctrl+D"}}).has_value());
  EXPECT_EQ(stored_setting("shortcut_translate"), Json("Ctrl+T"));
  EXPECT_EQ(stored_setting("shortcut"), Json("Ctrl+D"));
  EXPECT_EQ(invoke("get_current_shortcut", {{"action", "translate"}}).value(), "Ctrl+T");
  EXPECT_EQ(invoke("get_current_shortcut", {{"action", ""}}).value(), "Ctrl+D");
  EXPECT_EQ(invoke("get_current_shortcut", {{"action", "TRANSLATE"}}).value(), "Ctrl+D");
  // Saved at once.
  auto file = read_store_file("settings.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)["shortcut_translate"], "Ctrl+T");
}

// Defaults when nothing is stored: "Default" for the record shortcut, "Option+W" for translate, an
// empty vocabulary, "top-left" and "default". A stored value that is not text reads as the same
// default, except the translate shortcut, which then falls back to "Default".
TEST_F(CommandsTest, SettingsDefaultsAndValuesThatAreNoText) {
  EXPECT_EQ(invoke("get_current_shortcut", {{"action", "record"}}).value(), "Default");
  EXPECT_EQ(invoke("get_current_shortcut", {{"action", "translate"}}).value(), "Option+W");
  EXPECT_EQ(invoke("get_vocab").value(), "");
  EXPECT_EQ(invoke("get_indicator_position").value(), "top-left");
  EXPECT_EQ(invoke("get_selected_input_device").value(), "default");

  // One value of each non-text kind: number, boolean, null, array and object.
  for (Json value : {Json(5), Json(true), Json(nullptr), Json::array({"a"}), Json::object()}) {
    for (std::string_view key : {"shortcut", "shortcut_translate", "vocab", "indicator_position", "input_device"})
      set_stored("settings.json", key, value);
    EXPECT_EQ(invoke("get_current_shortcut", {{"action", "record"}}).value(), "Default") << value;
    // The one exception: a present translation value that is no text.
    EXPECT_EQ(invoke("get_current_shortcut", {{"action", "translate"}}).value(), "Default") << value;
    EXPECT_EQ(invoke("get_vocab").value(), "") << value;
    EXPECT_EQ(invoke("get_indicator_position").value(), "top-left") << value;
    EXPECT_EQ(invoke("get_selected_input_device").value(), "default") << value;
  }
}

// The setters store any text unchecked, including the empty text, a position no layout uses, and
// non-ASCII text with quotes. On disk it is kept as the same text.
TEST_F(CommandsTest, SettersStoreAnyTextUnchecked) {
  for (const char* text : {"", "middle", "Ger\xC3\xA4t \"X\""}) {
    ASSERT_TRUE(invoke("set_indicator_position", {{"position", text}}).has_value());
    EXPECT_EQ(invoke("get_indicator_position").value(), text);
    ASSERT_TRUE(invoke("set_input_device", {{"device", text}}).has_value());
    EXPECT_EQ(invoke("get_selected_input_device").value(), text);
    ASSERT_TRUE(invoke("save_vocab", {{"vocab", text}}).has_value());
    EXPECT_EQ(invoke("get_vocab").value(), text);
  }
  auto file = read_store_file("settings.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)["vocab"], "Ger\xC3\xA4t \"X\"");
}

// A text value replaces the token, and the empty text is kept as an empty token, which differs
// from having none. A missing key or null clears the token so that no value is left.
TEST_F(CommandsTest, SetAuthTokenReplacesOrClears) {
  ASSERT_TRUE(invoke("set_auth_token", {{"token", "abc"}}).has_value());
  EXPECT_EQ(state_->auth_token->get(), "abc");
  ASSERT_TRUE(invoke("set_auth_token", {{"token", ""}}).has_value());
  EXPECT_EQ(state_->auth_token->get(), "");
  ASSERT_TRUE(invoke("set_auth_token", {{"token", "abc"}}).has_value());
  ASSERT_TRUE(invoke("set_auth_token", Json::object()).has_value());
  EXPECT_FALSE(state_->auth_token->get().has_value());
  ASSERT_TRUE(invoke("set_auth_token", {{"token", "abc"}}).has_value());
  ASSERT_TRUE(invoke("set_auth_token", {{"token", nullptr}}).has_value());
  EXPECT_FALSE(state_->auth_token->get().has_value());
}

// The same address rule as the opener's scope. Upper-case schemes, a single slash after the
// scheme, a leading space, paths and other schemes are refused with the plain refusal text.
TEST_F(CommandsTest, OpenUrlAcceptsOnlyLinkSchemes) {
  for (const char* url : {"http://example.org", "https://example.org/a?b=c", "mailto:hilfe@example.org", "tel:+4930123"})
    EXPECT_TRUE(invoke("open_url", {{"url", url}}).has_value()) << url;
  for (const char* url : {"file:///etc/passwd", "/usr/bin/xterm", "C:\\Windows\\System32\\calc.exe", "calc.exe",
                          "javascript:alert(1)", "HTTPS://example.org", "ftp://example.org", "", "smb://host/share",
                          "https:/example.org", " https://example.org"}) {
    EXPECT_EQ(error_of("open_url", {{"url", url}}), std::string("Not allowed to open url ") + url);
  }
  // An opener would take what follows a line break as another argument or
  // address, and the system ends the text at a NUL.
  using namespace std::string_literals;
  struct Refused {
    std::string url, quoted;
  };
  for (const Refused& c : std::vector<Refused>{
           {"https://example.org/\0--evil"s, R"("https://example.org/\u0000--evil")"},
           {"https://example.org/\nfile:///etc/passwd", R"("https://example.org/\nfile:///etc/passwd")"},
           {"https://example.org/\r\n", R"("https://example.org/\r\n")"},
           {"mailto:a@example.org\t", R"("mailto:a@example.org\t")"},
           {"https://example.org/\x7F", "\"https://example.org/\x7F\""},
       }) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(error_of("open_url", {{"url", c.url}}), "Not allowed to open url with a control character: " + c.quoted);
  }
  // Only the four accepted addresses reached the backend; no refused one got through.
  EXPECT_EQ(backend().opened_urls(), (std::vector<std::string>{"http://example.org", "https://example.org/a?b=c",
                                                               "mailto:hilfe@example.org", "tel:+4930123"}));
  // A failure of the backend's opener comes back as its own text, with no prefix added.
  backend().set_open_external_error("no handler");
  EXPECT_EQ(error_of("open_url", {{"url", "https://example.org"}}), "no handler");
}

// Unlike the opener, a clipboard failure gets a prefix in front of the backend's text.
TEST_F(CommandsTest, ClipboardFailureIsPrefixed) {
  backend().set_clipboard_error("clipboard busy");
  EXPECT_EQ(error_of("copy_to_clipboard", {{"text", "x"}}), "Failed to copy to clipboard: clipboard busy");
}

// The default is marked by name, so both devices called "USB" are marked when index 0 is the
// default. A device whose name cannot be read is left out of the list.
TEST_F(CommandsTest, InputDevicesMarkTheDefaultByName) {
  backend().set_input_devices({{.name = "USB"}, {.name = "Intern"}, {.name = "USB"},
                               {.name = "Kaputt", .name_error = "gone"}},
                              0);
  EXPECT_EQ(invoke("get_input_devices").value(),
            Json::parse(R"([{"name":"USB","is_default":true},{"name":"Intern","is_default":false},)"
                        R"({"name":"USB","is_default":true}])"));
  // A default whose name cannot be read marks nothing.
  backend().set_input_devices({{.name = "A", .name_error = "gone"}, {.name = "B"}}, 0);
  EXPECT_EQ(invoke("get_input_devices").value(), Json::parse(R"([{"name":"B","is_default":false}])"));
  backend().set_input_devices({{.name = "A"}}, std::nullopt);
  EXPECT_EQ(invoke("get_input_devices").value(), Json::parse(R"([{"name":"A","is_default":false}])"));
  backend().set_input_devices({}, std::nullopt);
  EXPECT_EQ(invoke("get_input_devices").value(), Json::array());
  // A failure to list the devices comes back as the backend's text alone.
  backend().set_device_list_error("audio service down");
  EXPECT_EQ(error_of("get_input_devices"), "audio service down");
}

// Both planted items share one id, and only the first one in the list, the newer, takes the new
// text. Its word_count stays at 1 and the stats stay the same. Ids are matched case-sensitively.
TEST_F(CommandsTest, HistoryEditsChangeOnlyTheNewestMatchingText) {
  set_stored("history.json", "history", Json::parse(R"([
    {"id": "same", "text": "neu", "timestamp": 2, "duration_ms": 3000, "word_count": 1},
    {"id": "same", "text": "alt", "timestamp": 1, "duration_ms": 3000, "word_count": 1}])"));
  const Json stats_before = invoke("get_user_stats").value();
  ASSERT_TRUE(invoke("update_history_item", {{"id", "same"}, {"newText", "viele neue Worte hier"}}).has_value());
  const Json history = invoke("get_history").value();
  EXPECT_EQ(history[0]["text"], "viele neue Worte hier");
  EXPECT_EQ(history[0]["word_count"], 1);
  EXPECT_EQ(history[1]["text"], "alt");
  EXPECT_EQ(invoke("get_user_stats").value(), stats_before);
  EXPECT_EQ(error_of("update_history_item", {{"id", "SAME"}, {"newText", "x"}}), "Item not found");
}

// An item that cannot be read, here one with a negative timestamp and no duration or word count,
// is missing from both the history and the stats, and cannot be edited. Editing and saving the
// readable items still works.
TEST_F(CommandsTest, UnreadableHistoryItemsAreLeftOut) {
  set_stored("history.json", "history", Json::parse(R"([
    {"id": "a", "text": "t", "timestamp": -5},
    {"id": "b", "text": "gut", "timestamp": 1, "duration_ms": 60000, "word_count": 1}])"));
  const Json history = invoke("get_history").value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], "b");
  EXPECT_EQ(invoke("get_user_stats").value()["total_recordings"], 1);
  EXPECT_EQ(error_of("update_history_item", {{"id", "a"}, {"newText", "x"}}), "Item not found");
  EXPECT_EQ(invoke("update_history_item", {{"id", "b"}, {"newText", "besser"}}).value(), nullptr);
  EXPECT_EQ(invoke("save_transcription", {{"text", "neu"}, {"durationMs", 10}}).value(), nullptr);
  EXPECT_EQ(invoke("get_history").value().size(), 2u);
}

TEST_F(CommandsTest, ModelCommandsAnswerFromTheirTaskWhileOthersGoOn) {
  EXPECT_EQ(invoke("check_model_status").value(), false);
  standins::set_download_gate(false);
  auto download = std::async(std::launch::async, [this] { return invoke("download_model"); });
  // The loop is free while the download's task runs.
  EXPECT_EQ(invoke("get_platform_modifier_label").value(), "Alt");
  EXPECT_EQ(invoke("get_vocab").value(), "");
  // After 50 ms the download must still be pending.
  EXPECT_EQ(download.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Opening the gate lets the download finish, and it answers null.
  standins::set_download_gate(true);
  EXPECT_EQ(download.get().value(), nullptr);
}

// This fixture never calls start(), so the test builds its own app.
class CommandsWithoutStoreTest : public CoreTest {};

TEST_F(CommandsWithoutStoreTest, StoreErrorsAreAnswered) {
  // Shortcuts cannot be registered either, so start-up fails; drive the
  // dispatcher directly on an application with no data folder.
  backend_ = std::make_shared<kiln::testing::TestBackend>();
  // The backend is a fresh one with no data folder set, and the app holds only the store plugin,
  // the state and the dispatcher. Every command that touches a store must then fail with an error
  // that mentions the missing data folder.
  kiln::AppBuilder builder;
  builder.plugin(kiln::store_plugin());
  builder.manage(std::make_shared<AppState>());
  builder.invoke_handler(dispatch_command);
  auto app = kiln::testing::TestApp::start(std::move(builder), core_context(), backend_);
  ASSERT_TRUE(app.has_value()) << app.error();
  for (auto [cmd, args] : std::vector<std::pair<const char*, Json>>{
           {"get_vocab", Json::object()},
           {"save_vocab", {{"vocab", "x"}}},
           {"get_current_shortcut", {{"action", "record"}}},
           {"update_shortcut", {{"action", "record"}, {"shortcutStr", "Alt+X"}}},
           {"get_indicator_position", Json::object()},
           {"set_indicator_position", {{"position", "top-right"}}},
           {"get_selected_input_device", Json::object()},
           {"set_input_device", {{"device", "x"}}},
           {"get_history", Json::object()},
           {"get_user_stats", Json::object()},
           {"update_history_item", {{"id", "x"}, {"newText", "y"}}},
           {"save_transcription", {{"text", "x"}, {"durationMs", 1}}},
       }) {
    // The command is sent straight through the backend, as if from the window "main".
    auto answer = backend_->invoke("main", cmd, args);
    ASSERT_FALSE(answer.has_value()) << cmd;
    EXPECT_NE(answer.error().find("no data folder"), std::string::npos) << cmd << ": " << answer.error();
  }
}

}  // namespace
}  // namespace talvik::testing

namespace talvik::testing {
namespace {

// A settings file that is not valid JSON reads as empty, so every getter gives its default and
// start-up registers the default hotkeys Alt+Q and Alt+W. A later save still succeeds.
TEST_F(CoreTest, DamagedSettingsReadAsDefaults) {
  write_store_file("settings.json", "{\"shortcut\": \"Ctrl+K\", broken");
  start();
  EXPECT_EQ(invoke("get_current_shortcut", {{"action", "record"}}).value(), "Default");
  EXPECT_EQ(invoke("get_vocab").value(), "");
  EXPECT_EQ(invoke("get_indicator_position").value(), "top-left");
  EXPECT_EQ(backend().registered_hotkeys(), (std::vector<kiln::Shortcut>{alt(kiln::KeyCode::KeyQ), alt(kiln::KeyCode::KeyW)}));
  ASSERT_TRUE(invoke("save_vocab", {{"vocab", "neu"}}).has_value());
  EXPECT_EQ(invoke("get_vocab").value(), "neu");
}

// A save that fails is the command's error, never "OK"; the value stays in
// effect in memory and is written by the next save that works.
TEST_F(CoreTest, FailedSaveIsTheCommandsErrorAndTheValueStaysInEffect) {
  // Each change names a command, the opening of its expected error, and a check that the new value
  // is in effect in memory even though the save failed.
  struct Change {
    const char* cmd;
    Json args;
    const char* error;  // the answer opens with it
    std::function<void()> check;
  };
  // Builds a check that calls a getter and compares its answer. The arguments are captured by
  // value, so the check stays valid after this call returns.
  auto answers = [this](const char* cmd, Json args, Json expected) {
    return [=, this] { EXPECT_EQ(invoke(cmd, args).value(), expected) << cmd; };
  };
  const std::vector<Change> changes = {
      {"save_vocab", {{"vocab", "dann"}}, "Failed to save settings: ", answers("get_vocab", Json::object(), "dann")},
      {"set_input_device", {{"device", "USB"}}, "Failed to save settings: ",
       answers("get_selected_input_device", Json::object(), "USB")},
      {"set_indicator_position", {{"position", "bottom-right"}}, "Failed to save settings: ",
       answers("get_indicator_position", Json::object(), "bottom-right")},
      {"update_shortcut", {{"action", "record"}, {"shortcutStr", "Alt+X"}}, "Failed to save settings: ",
       [this] {
         EXPECT_EQ(invoke("get_current_shortcut", {{"action", "record"}}).value(), "Alt+X");
         EXPECT_EQ(backend().registered_hotkeys(),
                   (std::vector<kiln::Shortcut>{alt(kiln::KeyCode::KeyX), alt(kiln::KeyCode::KeyW)}));
       }},
      {"save_transcription", {{"text", "gesagt"}, {"durationMs", 10}}, "Failed to save history: ",
       [this] { EXPECT_EQ(invoke("get_history").value()[0]["text"], "gesagt"); }},
      {"update_history_item", {{"id", "erst"}, {"newText", "anders"}}, "Failed to save history: ",
       [this] { EXPECT_EQ(invoke("get_history").value()[2]["text"], "anders"); }},
  };
  // Two ways to make a write fail: a folder in place of each store file, or a file-size limit of
  // zero.
  enum class Failure { FolderInTheWay, FullDisk };
  for (Failure failure : {Failure::FolderInTheWay, Failure::FullDisk}) {
#ifdef _WIN32
    if (failure == Failure::FullDisk) continue;  // file-size limits are POSIX's
#endif
    SCOPED_TRACE(failure == Failure::FolderInTheWay ? "a folder in the file's place" : "a full disk");
    // The history file is written before start(), so its item with id "erst" is loaded. After the
    // two transcriptions saved below, that item sits at index 2, which is where the
    // update_history_item check looks.
    write_store_file("history.json", R"({"history": [{"id": "erst", "text": "alt", "timestamp": 1}]})");
    start();
    ASSERT_TRUE(invoke("save_vocab", {{"vocab", "erst"}}).has_value());
    ASSERT_TRUE(invoke("save_transcription", {{"text", "erst"}, {"durationMs", 1}}).has_value());
    // The settings contents on disk that every failed save below must leave unchanged.
    ASSERT_EQ(read_store_file("settings.json"), (Json{{"vocab", "erst"}}));
    const auto history_before = read_store_file("history.json");
    for (const Change& c : changes) {
      SCOPED_TRACE(c.cmd);
      kiln::Result<Json> answer = Json();
      // Each store file is moved aside and a folder put in its place before the command, then put
      // back right after, so only this one call sees the obstacle.
      if (failure == Failure::FolderInTheWay) {
        for (const char* name : {"settings.json", "history.json"}) {
          std::filesystem::rename(store_file(name), store_file(std::string(name) + ".kept"));
          std::filesystem::create_directories(store_file(name) / "blocked");
        }
        answer = invoke(c.cmd, c.args);
        for (const char* name : {"settings.json", "history.json"}) {
          std::filesystem::remove_all(store_file(name));
          std::filesystem::rename(store_file(std::string(name) + ".kept"), store_file(name));
        }
      } else {
#ifndef _WIN32
        // A limit of zero makes any write that grows a file fail. SIGXFSZ is ignored so that the
        // write returns an error instead of the signal ending the process. Both the limit and the
        // handler are restored after the call.
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = old;
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
        answer = invoke(c.cmd, c.args);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
#endif
      }
      // A save that fails must be the command's error, never a success.
      ASSERT_FALSE(answer.has_value()) << answer->dump();
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
      c.check();
      // Neither file took the change.
      EXPECT_EQ(read_store_file("settings.json"), (Json{{"vocab", "erst"}}));
      EXPECT_EQ(read_store_file("history.json"), history_before);
    }
    // The next save that works writes every change.
    ASSERT_EQ(app_->stop(0).value(), 0);
    EXPECT_EQ(read_store_file("settings.json"),
              (Json{{"vocab", "dann"}, {"input_device", "USB"}, {"indicator_position", "bottom-right"},
                    {"shortcut", "Alt+X"}}));
    EXPECT_EQ((*read_store_file("history.json"))["history"].size(), 3u);
    // Resets the fixture before the next kind of failure, which calls start() again.
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace talvik::testing
