// What start-up needs of the system: one running copy per user, and a
// failure's message when the loop may not run.
//
// Implements: claim_single_instance with a named mutex in the session's
// namespace; the running copy's hidden message window carries the same name
// as its title, and a later copy finds it, lets its process take the
// foreground (only the process the user just started may give that right)
// and posts it a message that asks it to show itself. show_startup_failure
// with MessageBoxW, which runs its own modal loop.
// Does not implement: a hand-over of arguments (the program takes none).

#include <chrono>
#include <thread>

#include "text_win.h"
#include "webview_win.h"
#include "win_backend.h"

namespace kiln::platform::win {

namespace {
constexpr wchar_t kMessageClass[] = L"KilnMessageWindow";  // backend_win.cc registers it
}  // namespace

Result<bool> WinBackend::claim_single_instance(const std::string& key, std::function<void()> on_second_start) {
  const std::wstring name = to_utf16("kiln-instance-" + key);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  if (mutex == nullptr) return fail("cannot create the instance mutex: " + error_text(GetLastError()));
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    if (instance_mutex_ != nullptr) CloseHandle(instance_mutex_);
    instance_mutex_ = mutex;  // held until the process ends
    instance_title_ = name;
    on_second_start_ = std::move(on_second_start);
    return true;
  }
  CloseHandle(mutex);
  // The running copy may still be starting: its message window comes with its loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    HWND running = FindWindowExW(HWND_MESSAGE, nullptr, kMessageClass, name.c_str());
    if (running != nullptr) {
      DWORD pid = 0;
      GetWindowThreadProcessId(running, &pid);
      if (pid != 0) AllowSetForegroundWindow(pid);
      PostMessageW(running, kSecondStartMessage, 0, 0);
      return false;
    }
    // Its main window shows at its start anyway.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void WinBackend::second_start() {
  if (on_second_start_) on_second_start_();
}

void WinBackend::show_startup_failure(const std::string& title, const std::string& message) {
  // The runtime's dialog said it already, with the way to the runtime.
  if (webview_runtime_failed()) return;
  MessageBoxW(nullptr, to_utf16(message).c_str(), to_utf16(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace kiln::platform::win
