// The Linux desktop backend: GTK 3 and WebKitGTK 4.1 for the loop, windows and
// pages, libayatana-appindicator for the tray, X11 grabs for hot keys, XTest
// for typing, PulseAudio for capture. Each service lives in its own file; this
// header keeps system headers out so the services can share the class.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kiln/platform/backend.h"

namespace kiln::platform::linux_backend {

struct WindowsState;  // windows_linux.cc
struct TrayState;     // tray_linux.cc
struct HotkeyState;   // hotkeys_linux.cc
struct SpareKeys;     // keyboard_linux.cc

// Each service frees its own state in its own file.
template <class T>
struct ServiceDeleter {
  void operator()(T* p) const;
};
template <class T>
using ServicePtr = std::unique_ptr<T, ServiceDeleter<T>>;
template <> void ServiceDeleter<WindowsState>::operator()(WindowsState* p) const;
template <> void ServiceDeleter<TrayState>::operator()(TrayState* p) const;
template <> void ServiceDeleter<HotkeyState>::operator()(HotkeyState* p) const;

class LinuxBackend final : public Backend {
 public:
  LinuxBackend();
  ~LinuxBackend() override;

  int run(std::function<void()> on_started) override;
  void post(std::function<void()> fn) override;
  void quit(int code) override;
  bool on_loop_thread() const override;

  Status create_window(const WindowDefinition& def, WebViewSetup setup) override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status set_window_position(const std::string& label, LogicalPosition pos) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  uint64_t foreground_window() override;
  void eval_script(const std::string& label, const std::string& script) override;

  Status create_tray(TraySpec spec) override;
  Status set_tray_title(const std::string& id, const std::optional<std::string>& title) override;
  Status set_tray_icon(const std::string& id, const std::optional<Image>& icon) override;

  void set_hotkey_handler(std::function<void(uint32_t id, ShortcutState)> handler) override;
  Status register_hotkey(const Shortcut& shortcut) override;
  Status unregister_hotkey(const Shortcut& shortcut) override;

  void show_dialog(const DialogRequest& request, std::function<void(bool)> done) override;
  Result<bool> claim_single_instance(const std::string& key, std::function<void()> on_second_start) override;
  void show_startup_failure(const std::string& title, const std::string& message) override;

  Status write_clipboard_text(const std::string& text) override;
  Status open_external(const std::string& url) override;

  Result<std::filesystem::path> roaming_data_dir() override;
  Result<std::filesystem::path> temp_dir() override;
  Result<std::filesystem::path> executable_dir() override;

  std::optional<AudioDevice> default_input_device() override;
  Result<std::vector<AudioDevice>> input_devices() override;
  Result<std::unique_ptr<KeyboardImpl>> new_keyboard() override;

  std::string origin() const override { return "kiln://localhost"; }

  // Runs fn on the loop thread and waits; inline when already there. Fails
  // when the loop is not running, since nothing would ever run fn.
  Status run_on_loop_and_wait(const std::function<Status()>& fn);
  // Drains the posted queue; called from the GLib idle source.
  void drain_posted();
  // A later copy asked this one to show itself (loop thread).
  void second_start();

 private:
  void teardown_services();
  void release_instance();
  HotkeyState& hotkeys();

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool idle_scheduled_ = false;

  std::atomic<bool> running_{false};
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::thread::id loop_thread_;
  void* main_loop_ = nullptr;  // GMainLoop*

  ServicePtr<WindowsState> windows_;
  ServicePtr<TrayState> tray_;
  ServicePtr<HotkeyState> hotkeys_;
  // Shared by every keyboard: keycodes bound for typing outlive each batch.
  std::mutex keyboard_mutex_;
  std::shared_ptr<SpareKeys> spare_keys_;
  std::function<void(uint32_t, ShortcutState)> hotkey_handler_;
  // The running copy's socket (startup_linux.cc).
  int instance_fd_ = -1;
  unsigned instance_source_ = 0;
  std::function<void()> on_second_start_;
};

// ---- helpers shared by the service files ----
// Writes one line to stderr (a context, a colon, the detail).
void warn(const std::string& line);
// The keysym of a key of the shortcut format, as X names it.
unsigned long keysym_for_key(KeyCode key);

}  // namespace kiln::platform::linux_backend
