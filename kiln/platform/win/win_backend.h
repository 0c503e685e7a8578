// The Win32 desktop backend: a message loop with a hidden message window,
// top-level windows holding a web view, Shell_NotifyIconW for the tray,
// RegisterHotKey for global shortcuts, SendInput for typing and WASAPI for
// capture. Each service lives in its own file and frees its own state there.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kiln/platform/backend.h"

namespace kiln::platform::win {

struct WindowsState;  // windows_win.cc
struct TrayState;     // tray_win.cc
struct HotkeyState;   // hotkeys_win.cc
struct DialogState;   // dialogs_win.cc

template <class T>
struct ServiceDeleter {
  void operator()(T* p) const;
};
template <class T>
using ServicePtr = std::unique_ptr<T, ServiceDeleter<T>>;
template <> void ServiceDeleter<WindowsState>::operator()(WindowsState* p) const;
template <> void ServiceDeleter<TrayState>::operator()(TrayState* p) const;
template <> void ServiceDeleter<HotkeyState>::operator()(HotkeyState* p) const;
template <> void ServiceDeleter<DialogState>::operator()(DialogState* p) const;

// Messages of the hidden message window.
inline constexpr UINT kDrainMessage = WM_APP + 1;
inline constexpr UINT kQuitMessage = WM_APP + 2;
inline constexpr UINT kSecondStartMessage = WM_APP + 3;  // from a later copy (startup_win.cc)

class WinBackend final : public Backend {
 public:
  WinBackend();
  ~WinBackend() override;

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

  std::string origin() const override { return "http://kiln.localhost"; }

  // Runs fn on the loop thread and waits; inline when already there. Fails
  // when the loop is not running, since nothing would ever run fn.
  Status run_on_loop_and_wait(const std::function<Status()>& fn);
  // The loop's hidden message window (loop thread; null outside run).
  HWND message_window() const { return message_window_; }
  // Called by the message window's procedure.
  void drain_posted();
  void on_hotkey_message(WPARAM id);
  void on_release_timer();
  void second_start();

 private:
  void teardown_services();
  HotkeyState& hotkeys();

  mutable std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  HWND message_window_ = nullptr;  // written under queue_mutex_

  std::atomic<bool> running_{false};
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::atomic<DWORD> loop_thread_{0};

  ServicePtr<WindowsState> windows_;
  ServicePtr<TrayState> tray_;
  ServicePtr<HotkeyState> hotkeys_;
  ServicePtr<DialogState> dialogs_;
  std::function<void(uint32_t, ShortcutState)> hotkey_handler_;
  // The running copy's claim; its name is the message window's title (startup_win.cc).
  HANDLE instance_mutex_ = nullptr;
  std::wstring instance_title_;
  std::function<void()> on_second_start_;
};

// ---- helpers shared by the service files ----
// Writes one line to stderr (a context, a colon, the detail).
void warn(const std::string& line);
// The virtual key of a key of the shortcut format.
UINT virtual_key_for(KeyCode key);
// The primary monitor's scale (its DPI over 96).
double primary_scale();
// This program's file, long paths included.
Result<std::filesystem::path> executable_path();

}  // namespace kiln::platform::win
