// What each operating system's backend supplies to the portable framework.
// Implementations: platform/test (in-process, for tests), platform/linux
// (GTK, WebKitGTK, X11, PulseAudio), platform/win (Win32, WebView2).
// The program never includes this file; only the framework and backends do.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln/audio.h"
#include "kiln/context.h"
#include "kiln/image.h"
#include "kiln/result.h"
#include "kiln/shortcut.h"
#include "kiln/tray.h"

namespace kiln::platform {

// A message from a page: the bridge's JSON envelope as text, and where it came from.
struct PageMessage {
  std::string window_label;
  std::string webview_label;
  std::string page_url;  // the address of the document that sent it
  std::string body;      // {"id":..,"cmd":..,"args":{..}}
};

// A navigation of any frame of a view, or a request for a new window, asked
// before anything loads.
struct NavigationRequest {
  std::string url;
  bool new_window = false;  // a link target or script that asks for a window of its own
  bool user_click = false;  // the user clicked a link (or the like) to start it
};

// What the framework gives a backend when it creates a window.
struct WebViewSetup {
  std::string origin;                      // e.g. "kiln://localhost"
  std::string start_url;                   // origin + page path
  std::vector<std::string> init_scripts;   // at document start, in order
  std::string identifier;                  // names the folder of the web views' own data
  std::optional<ImageView> icon;           // title bar and taskbar; none: the system's default
  // Serves a request of the application origin (called on any thread).
  std::function<Result<ServedAsset>(const std::string& url)> serve;
  // Page to native; called on the loop thread.
  std::function<void(const PageMessage&)> on_message;
  // Whether a navigation may go on; called on the loop thread. Unset, only
  // pages of the origin load, in the view itself.
  std::function<bool(const NavigationRequest&)> on_navigation;
  // Close button or system close; called on the loop thread. Returns true to keep the window.
  std::function<bool()> on_close_requested;
};

struct TraySpec {
  std::string id;
  Menu menu;
  bool menu_on_left_click = true;
  Image icon;
  std::function<void(const std::string& item_id)> on_menu_item;  // loop thread
};

struct DialogRequest {
  enum class Kind { Ask, Confirm, Message } kind = Kind::Message;
  std::string title;
  std::string message;
  std::string level;  // "info", "warning", "error"
  std::string yes_label;
  std::string no_label;
};

// One keyboard event of a batch.
struct KeyEvent {
  enum class Kind { Unicode, Return, Tab } kind = Kind::Unicode;
  uint16_t unit = 0;  // the UTF-16 code unit, for Unicode
  bool down = true;
};

// How a text is typed: at most `characters` characters per send, with
// `pause` between two sends.
struct TypingPace {
  size_t characters = 64;
  std::chrono::milliseconds pause{15};
};

class KeyboardImpl {
 public:
  virtual ~KeyboardImpl() = default;
  // A system whose controls keep up with bursts keeps the default.
  virtual TypingPace typing_pace() const { return {}; }
  // Waits at most `bound` until the key and the modifiers of `shortcut` are all up.
  // Answers the kiln::modifier bits still held at the bound.
  virtual uint32_t wait_released(const Shortcut& shortcut, std::chrono::milliseconds bound) = 0;
  // Sends the whole batch with `lift_modifiers` (at least) lifted for the typing and put
  // back after; answers how many of the batch's events the system accepted.
  virtual size_t send(const std::vector<KeyEvent>& events, uint32_t lift_modifiers) = 0;
  // The top-level window that typed keys go to now, as the system names it; 0 for none.
  virtual uint64_t foreground() = 0;
  // Whether `window` belongs to this process.
  virtual bool is_own_window(uint64_t window) = 0;
  // Asks the system to bring `window` to the front with the keyboard focus;
  // an error when it is gone ("the window to type into is gone") or cannot take
  // it. The caller waits for foreground().
  virtual Status activate(uint64_t window) = 0;
};

class AudioDeviceImpl {
 public:
  virtual ~AudioDeviceImpl() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<std::vector<SupportedConfigRange>> supported_input_configs() const = 0;
  virtual Result<CaptureConfig> default_capture_config() const = 0;
  virtual Result<std::unique_ptr<InputStreamImpl>> open(uint16_t channels, uint32_t sample_rate,
                                                        AudioDataCallback on_data,
                                                        AudioErrorCallback on_error) = 0;
};

class InputStreamImpl {
 public:
  // Must stop capture and join the capture thread.
  virtual ~InputStreamImpl() = default;
  virtual Status start() = 0;
};

// Scripts that drive the page side of the bridge (see kiln/BRIDGE.md).
std::string bridge_reply_script(uint64_t call_id, bool ok, const Json& value);
std::string bridge_callback_script(uint64_t callback_id, const Json& payload);

class Backend {
 public:
  virtual ~Backend() = default;

  // ---- event loop (the thread that calls run owns every window) ----
  // Runs the loop; calls on_started on the loop thread first. Returns the code given to quit.
  virtual int run(std::function<void()> on_started) = 0;
  virtual void post(std::function<void()> fn) = 0;  // any thread
  virtual void quit(int code) = 0;                  // any thread
  virtual bool on_loop_thread() const = 0;

  // ---- windows and web views (loop thread) ----
  virtual Status create_window(const WindowDefinition& def, WebViewSetup setup) = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Status set_window_position(const std::string& label, LogicalPosition pos) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // The top-level window that typed keys go to now, named as
  // KeyboardImpl::foreground names it; 0 for none.
  virtual uint64_t foreground_window() = 0;
  // Runs script in the window's page.
  virtual void eval_script(const std::string& label, const std::string& script) = 0;
  // Settles the page's pending call id; the default evaluates bridge_reply_script.
  virtual void deliver_reply(const std::string& label, uint64_t call_id, bool ok, const Json& value);
  // Runs a page callback (event handler or channel); the default evaluates bridge_callback_script.
  virtual void deliver_callback(const std::string& label, uint64_t callback_id, const Json& payload);

  // ---- tray (loop thread) ----
  virtual Status create_tray(TraySpec spec) = 0;
  virtual Status set_tray_title(const std::string& id, const std::optional<std::string>& title) = 0;
  virtual Status set_tray_icon(const std::string& id, const std::optional<Image>& icon) = 0;

  // ---- global hot keys (loop thread; events arrive on the loop thread) ----
  virtual void set_hotkey_handler(std::function<void(uint32_t id, ShortcutState)> handler) = 0;
  virtual Status register_hotkey(const Shortcut& shortcut) = 0;  // error when taken
  virtual Status unregister_hotkey(const Shortcut& shortcut) = 0;

  // ---- dialogs (answer on the loop thread; true for yes/ok) ----
  virtual void show_dialog(const DialogRequest& request, std::function<void(bool)> done) = 0;

  // ---- start-up (the calling thread, before the loop or inside it) ----
  // Makes this process the one running copy under key for this user. Answers
  // false when another copy holds it: that copy has then been asked to run its
  // on_second_start (on its loop thread).
  virtual Result<bool> claim_single_instance(const std::string& key, std::function<void()> on_second_start) = 0;
  // Shows why start-up failed in a message dialog and returns once it is
  // closed; also before the loop has run. Without a display it returns at once.
  virtual void show_startup_failure(const std::string& title, const std::string& message) = 0;

  // ---- desktop services (any thread) ----
  virtual Status write_clipboard_text(const std::string& text) = 0;
  virtual Status open_external(const std::string& url) = 0;

  // ---- paths ----
  virtual Result<std::filesystem::path> roaming_data_dir() = 0;  // before the identifier
  virtual Result<std::filesystem::path> temp_dir() = 0;
  virtual Result<std::filesystem::path> executable_dir() = 0;

  // ---- audio and keyboard (any thread) ----
  virtual std::optional<AudioDevice> default_input_device() = 0;
  virtual Result<std::vector<AudioDevice>> input_devices() = 0;
  virtual Result<std::unique_ptr<KeyboardImpl>> new_keyboard() = 0;

  // The origin under which pages are served (scheme and host, no trailing slash).
  virtual std::string origin() const = 0;
};

}  // namespace kiln::platform
