// The Win32 backend's event loop (GetMessageW on the thread that runs it, with
// a hidden message window for posted work and quitting), paths, and the
// default_backend() of this build.
//
// Implements: run, post, quit, on_loop_thread, the three paths.
// The other services are in their own files (windows, tray, hot keys,
// keyboard, audio, dialogs, clipboard and addresses, start-up).

#include "win_backend.h"
#include "kiln/platform/loop_wait.h"

#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "text_win.h"

namespace kiln::platform::win {

void warn(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

constexpr wchar_t kMessageClass[] = L"KilnMessageWindow";

LRESULT CALLBACK message_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* backend = reinterpret_cast<WinBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (backend != nullptr) {
    switch (msg) {
      case kDrainMessage:
        backend->drain_posted();
        return 0;
      case kQuitMessage:
        PostQuitMessage(static_cast<int>(wparam));
        return 0;
      case WM_HOTKEY:
        backend->on_hotkey_message(wparam);
        return 0;
      case WM_TIMER:
        backend->on_release_timer();
        return 0;
      case kSecondStartMessage:
        backend->second_start();
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void register_message_class() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = message_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kMessageClass;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
}

}  // namespace

WinBackend::WinBackend() = default;

WinBackend::~WinBackend() {
  teardown_services();
  if (instance_mutex_ != nullptr) CloseHandle(instance_mutex_);
}

void WinBackend::teardown_services() {
  dialogs_.reset();  // answers open dialogs with no and waits for their threads
  hotkeys_.reset();
  tray_.reset();
  windows_.reset();
}

void WinBackend::drain_posted() {
  // One at a time, so work posted while a modal loop runs inside fn keeps its place.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        drain_scheduled_ = false;
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    if (fn) fn();
  }
}

void WinBackend::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(fn));
  // Before run the queue waits; run drains it once the window exists.
  if (!drain_scheduled_ && message_window_ != nullptr) {
    drain_scheduled_ = PostMessageW(message_window_, kDrainMessage, 0, 0) != FALSE;
  }
}

int WinBackend::run(std::function<void()> on_started) {
  loop_thread_ = GetCurrentThreadId();
  // The manifest declares it too; this covers programs started without one.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // Single-threaded COM for the web view and the shell on this thread.
  HRESULT com = OleInitialize(nullptr);
  register_message_class();
  // A later copy finds this one by the title (startup_win.cc).
  HWND hwnd = CreateWindowExW(0, kMessageClass, instance_title_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) {
    warn("kiln: cannot create the message window: " + error_text(GetLastError()));
    if (SUCCEEDED(com)) OleUninitialize();
    // The loop never ran: a start-up failure, with start-up's code.
    return 101;
  }
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  {
    std::lock_guard lock(queue_mutex_);
    message_window_ = hwnd;
    queue_.push_front(std::move(on_started));
    drain_scheduled_ = PostMessageW(hwnd, kDrainMessage, 0, 0) != FALSE;
  }
  running_ = true;
  if (quit_requested_) PostQuitMessage(exit_code_);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  running_ = false;
  // Windows, tray and hot keys belong to this thread: free them before it leaves.
  teardown_services();
  {
    std::lock_guard lock(queue_mutex_);
    message_window_ = nullptr;
    drain_scheduled_ = false;
  }
  DestroyWindow(hwnd);
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    dropped.swap(queue_);
  }
  dropped.clear();  // their captures go now, waking anyone who waits on them
  if (SUCCEEDED(com)) OleUninitialize();
  loop_thread_ = 0;
  return exit_code_;
}

void WinBackend::quit(int code) {
  // The first request decides the code.
  if (quit_requested_.exchange(true)) return;
  exit_code_ = code;
  std::lock_guard lock(queue_mutex_);
  if (message_window_ != nullptr) PostMessageW(message_window_, kQuitMessage, static_cast<WPARAM>(code), 0);
}

bool WinBackend::on_loop_thread() const { return running_ && GetCurrentThreadId() == loop_thread_; }

Status WinBackend::run_on_loop_and_wait(const std::function<Status()>& fn) {
  if (on_loop_thread()) return fn();
  return post_and_wait([this](std::function<void()> f) { post(std::move(f)); }, running_, fn);
}

namespace {

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, const char* what) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    if (path != nullptr) CoTaskMemFree(path);
    return fail(std::string("no ") + what + " folder: " + hresult_text(hr));
  }
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

Result<std::filesystem::path> WinBackend::roaming_data_dir() { return known_folder(FOLDERID_RoamingAppData, "roaming application-data"); }

Result<std::filesystem::path> WinBackend::temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return fail("no temporary folder: " + error_text(GetLastError()));
  std::wstring dir(buffer, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return std::filesystem::path(dir);
}

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail("cannot find the executable: " + error_text(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // Truncated: long paths (\\?\ prefixes) can be up to 32767 units.
    if (buffer.size() >= 32768) return fail("cannot find the executable: its path is too long");
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::filesystem::path> WinBackend::executable_dir() {
  auto exe = executable_path();
  if (!exe) return fail(exe.error());
  return exe->parent_path();
}

}  // namespace kiln::platform::win

namespace kiln {
std::shared_ptr<platform::Backend> default_backend() {
  return std::make_shared<platform::win::WinBackend>();
}
}  // namespace kiln
