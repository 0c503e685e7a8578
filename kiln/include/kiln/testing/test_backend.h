// The in-process backend: a real event loop on the thread that calls run, and
// windows, tray, hot keys, microphone, keyboard, clipboard and dialogs whose
// state tests set and inspect. No display, no sound device, no keyboard.
//
// Every inspection call may come from any thread (the test thread, typically);
// calls that act like the user (invoke, press, click_tray_item, request_close)
// carry out their work on the loop thread and wait for it, bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiln/app.h"
#include "kiln/platform/backend.h"

namespace kiln::testing {

inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// ---- windows ----
struct TestWindow {
  WindowDefinition definition;
  std::string start_url;
  std::vector<std::string> init_scripts;
  bool visible = false;
  bool focused = false;
  LogicalPosition position;
  std::vector<std::string> evaluated_scripts;  // eval_script calls, in order
};

// A deliver_callback call, as the page would see it.
struct RecordedCallback {
  uint64_t callback_id = 0;
  Json payload;
};

// ---- tray ----
struct TestTray {
  std::string id;
  Menu menu;
  bool menu_on_left_click = true;
  std::optional<std::string> title;
  std::optional<Image> icon;  // absent after set_tray_icon(nullopt)
};

// ---- microphone ----
struct ScriptedDevice {
  std::string name;
  std::optional<std::string> name_error;  // device_name fails with this text
  // No initializer list here: GCC 12 then warns falsely in every constructor.
  std::vector<SupportedConfigRange> configs =
      std::vector<SupportedConfigRange>(1, SupportedConfigRange{1, 8000, 48000, SampleFormat::F32});
  Result<CaptureConfig> default_config = CaptureConfig{1, 48000, SampleFormat::F32};
  // Delivered in order on the stream's own capture thread once it starts.
  std::vector<std::vector<float>> buffers;
  // Delivered through the error callback after the buffers.
  std::optional<std::string> stream_error;
  std::optional<std::string> open_error;   // open fails with this text
  std::optional<std::string> start_error;  // start fails with this text
};

// Interleaved samples of a 16-bit PCM or 32-bit float WAV file, cut into
// buffers of frames_per_buffer frames (the last may be shorter).
Result<std::vector<std::vector<float>>> wav_file_buffers(const std::filesystem::path& path,
                                                         size_t frames_per_buffer);

// What a stream was opened with, in opening order.
struct OpenedStream {
  std::string device;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// ---- keyboard ----
// One send of the keyboard, with what was held down at that moment.
struct KeyboardSend {
  std::vector<platform::KeyEvent> events;
  uint32_t lifted = 0;          // modifiers the sender asked to lift for the typing
  uint32_t held_modifiers = 0;  // kiln::modifier bits
  std::set<KeyCode> held_keys;
};

class TestBackend : public platform::Backend {
 public:
  TestBackend();
  ~TestBackend() override;

  // ---- set up by the test (before or during run) ----
  void set_origin(std::string origin);  // default "kiln://localhost"
  void set_monitor(std::optional<Monitor> monitor);  // default 1920x1080 at 1.0
  void set_roaming_data_dir(std::filesystem::path dir);
  void set_temp_dir(std::filesystem::path dir);
  void set_executable_dir(std::filesystem::path dir);

  // ---- windows ----
  std::vector<std::string> window_labels() const;  // creation order
  std::optional<TestWindow> window(const std::string& label) const;
  // The close button: runs the window's close request on the loop thread.
  // Answers whether the window stayed open; a window not kept is removed.
  Result<bool> request_close(const std::string& label, std::chrono::milliseconds wait = kDefaultWait);

  // A navigation the page or the user starts: answers whether the
  // framework let it go on.
  Result<bool> navigate(const std::string& label, platform::NavigationRequest request,
                        std::chrono::milliseconds wait = kDefaultWait);

  // ---- pages ----
  // Sends {id, cmd, args} through the window's bridge and waits for the reply.
  // page_url defaults to the window's start address (a local page); pass
  // another address to act as a remote page.
  Result<Json> invoke(const std::string& window_label, const std::string& cmd,
                      Json args = Json::object(), std::optional<std::string> page_url = std::nullopt,
                      std::chrono::milliseconds wait = kDefaultWait);
  // Sends {"id":<n>,<members>} as it is, for envelopes a Json cannot hold,
  // and waits for the reply.
  Result<Json> invoke_raw(const std::string& window_label, const std::string& members,
                          std::chrono::milliseconds wait = kDefaultWait);
  // Sends {"id":<n> and then rest as it is, closing brace or not, and waits
  // for the reply.
  Result<Json> invoke_after_id(const std::string& window_label, const std::string& rest,
                               std::chrono::milliseconds wait = kDefaultWait);
  // Hands a raw message to the bridge on the loop thread without waiting.
  void send_message(platform::PageMessage message);
  std::vector<RecordedCallback> callbacks(const std::string& window_label) const;
  // Payloads of event callbacks ({event, id, payload}) with this event name.
  std::vector<Json> events(const std::string& window_label, const std::string& event) const;
  // Waits until the window has seen at least count callbacks in total.
  bool wait_for_callbacks(const std::string& window_label, size_t count,
                          std::chrono::milliseconds wait = kDefaultWait) const;
  void clear_callbacks(const std::string& window_label);
  // Called on the delivering thread as each callback arrives, so a test can
  // look at the program's state at that very moment.
  void set_callback_observer(std::function<void(const std::string& window_label, const Json& payload)> observer);
  // Requests an address of the application origin as the window's web view would.
  Result<ServedAsset> serve(const std::string& window_label, const std::string& url) const;

  // ---- tray ----
  std::vector<TestTray> trays() const;
  std::optional<TestTray> tray(const std::string& id) const;
  // A click on a menu item, delivered on the loop thread.
  Status click_tray_item(const std::string& tray_id, const std::string& item_id,
                         std::chrono::milliseconds wait = kDefaultWait);

  // ---- hot keys ----
  std::vector<Shortcut> registered_hotkeys() const;
  bool hotkey_registered(const Shortcut& shortcut) const;
  // Another program holds the combination: registering it fails.
  void mark_taken(const Shortcut& shortcut);
  // Delivers on the loop thread and waits for the handler; fails when the
  // combination is not registered.
  Status press(const Shortcut& shortcut, std::chrono::milliseconds wait = kDefaultWait);
  Status release(const Shortcut& shortcut, std::chrono::milliseconds wait = kDefaultWait);

  // ---- microphone ----
  // default_index: which device default_input_device answers (none: no default).
  void set_input_devices(std::vector<ScriptedDevice> devices, std::optional<size_t> default_index = 0);
  void set_device_list_error(std::optional<std::string> error);
  std::vector<OpenedStream> opened_streams() const;
  size_t live_streams() const;  // opened and not yet released

  // ---- keyboard ----
  std::vector<std::vector<platform::KeyEvent>> keyboard_batches() const;
  std::vector<KeyboardSend> keyboard_sends() const;
  // What the user holds down from now on (replaces the previous state; nothing
  // by default). A release wait ends as soon as its shortcut's keys are up.
  void hold_keys(uint32_t modifiers, std::set<KeyCode> keys = {});
  // The shortcuts release waits were begun for, in order.
  std::vector<Shortcut> release_waits() const;
  bool wait_for_release_waits(size_t count, std::chrono::milliseconds wait = kDefaultWait) const;
  // Each batch accepts at most this many events (none: all).
  void set_keyboard_accept_limit(std::optional<size_t> limit);
  void set_keyboard_error(std::optional<std::string> error);  // new_keyboard fails
  // The desktop's windows as the keyboard sees them: which is in front (0:
  // none), which are this program's, which are gone; and each activation asked.
  void set_foreground_window(uint64_t window);
  uint64_t foreground_window() override;
  void set_own_windows(std::set<uint64_t> windows);
  void close_desktop_window(uint64_t window);
  std::vector<uint64_t> activations() const;

  // ---- clipboard, links, dialogs ----
  std::optional<std::string> clipboard_text() const;
  void set_clipboard_error(std::optional<std::string> error);
  std::vector<std::string> opened_urls() const;
  void set_open_external_error(std::optional<std::string> error);
  // Answers taken in order; when none is queued, the default answer.
  void queue_dialog_answer(bool answer);
  void set_default_dialog_answer(bool answer);  // default true
  // Every dialog shown, start-up failures included (as messages of level "error").
  std::vector<platform::DialogRequest> dialogs() const;

  // ---- one running copy ----
  // The copies this backend counts as the same user's: its own alone by
  // default. After this call it shares other's, so a program started on it is
  // a second start of one running on other.
  void share_instances_with(const TestBackend& other);

  // ---- the loop ----
  bool running() const;
  std::optional<int> exit_code() const;  // set once run returns
  // Waits until run has been entered (true) or the wait passed.
  bool wait_until_running(std::chrono::milliseconds wait = kDefaultWait) const;

  // ---- platform::Backend ----
  int run(std::function<void()> on_started) override;
  void post(std::function<void()> fn) override;
  void quit(int code) override;
  bool on_loop_thread() const override;
  Status create_window(const WindowDefinition& def, platform::WebViewSetup setup) override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status set_window_position(const std::string& label, LogicalPosition pos) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  void eval_script(const std::string& label, const std::string& script) override;
  void deliver_reply(const std::string& label, uint64_t call_id, bool ok, const Json& value) override;
  void deliver_callback(const std::string& label, uint64_t callback_id, const Json& payload) override;
  Status create_tray(platform::TraySpec spec) override;
  Status set_tray_title(const std::string& id, const std::optional<std::string>& title) override;
  Status set_tray_icon(const std::string& id, const std::optional<Image>& icon) override;
  void set_hotkey_handler(std::function<void(uint32_t id, ShortcutState)> handler) override;
  Status register_hotkey(const Shortcut& shortcut) override;
  Status unregister_hotkey(const Shortcut& shortcut) override;
  void show_dialog(const platform::DialogRequest& request, std::function<void(bool)> done) override;
  Result<bool> claim_single_instance(const std::string& key, std::function<void()> on_second_start) override;
  void show_startup_failure(const std::string& title, const std::string& message) override;
  Status write_clipboard_text(const std::string& text) override;
  Status open_external(const std::string& url) override;
  Result<std::filesystem::path> roaming_data_dir() override;
  Result<std::filesystem::path> temp_dir() override;
  Result<std::filesystem::path> executable_dir() override;
  std::optional<AudioDevice> default_input_device() override;
  Result<std::vector<AudioDevice>> input_devices() override;
  Result<std::unique_ptr<platform::KeyboardImpl>> new_keyboard() override;
  std::string origin() const override;

  struct State;  // private

 private:
  // Sends body(id) as a call of the window's page and waits for the reply;
  // what names the call in errors.
  Result<Json> call_from_page(const std::string& window_label, std::optional<std::string> page_url,
                              const std::function<std::string(uint64_t id)>& body, const std::string& what,
                              std::chrono::milliseconds wait);
  std::shared_ptr<State> state_;
};

// ---- the harness ----
// Builds an App on a test backend, runs its loop on a background thread and
// waits until setup has run. Tests then drive it from their own thread. The
// destructor ends a still running app with exit_app(0) and joins the loop.
class TestApp {
 public:
  static Result<std::unique_ptr<TestApp>> start(AppBuilder builder, AppContext context,
                                                std::shared_ptr<TestBackend> backend = nullptr,
                                                std::chrono::milliseconds wait = kDefaultWait);
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  AppHandle handle() const { return handle_; }
  TestBackend& backend() const { return *backend_; }
  std::shared_ptr<TestBackend> backend_ptr() const { return backend_; }

  Result<Json> invoke(const std::string& window_label, const std::string& cmd,
                      Json args = Json::object(), std::optional<std::string> page_url = std::nullopt) {
    return backend_->invoke(window_label, cmd, std::move(args), std::move(page_url));
  }
  // exit_app(code), then waits for the loop to end; answers run's code.
  Result<int> stop(int code = 0, std::chrono::milliseconds wait = kDefaultWait);
  // Waits for the app to end by itself (exit command, setup failure).
  std::optional<int> wait_for_exit(std::chrono::milliseconds wait = kDefaultWait);

 private:
  TestApp() = default;
  struct Run;
  std::shared_ptr<Run> run_;
  AppHandle handle_;
  std::shared_ptr<TestBackend> backend_;
};

// A context for tests: identifier "org.kiln.test", windows "main" and
// "settings" (not visible), an authority that allows every given command
// locally in every window. Adjust fields as a test needs.
AppContext test_context(const std::vector<std::string>& allowed_commands = {});
// Adds a local grant for name in every window and web view.
void allow_command(CommandAuthority& authority, const std::string& name);

}  // namespace kiln::testing
