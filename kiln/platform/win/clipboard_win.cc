// The clipboard (CF_UNICODETEXT, owned by the loop's message window) and
// opening addresses with the user's default handler (ShellExecuteW).
//
// Implements: write_clipboard_text (any thread; carried out on the loop),
// open_external (any thread). The caller has checked the address; we only
// hand it over.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "text_win.h"
#include "win_backend.h"

namespace kiln::platform::win {

namespace {

// Another program may hold the clipboard open for a moment.
constexpr int kOpenAttempts = 20;
constexpr auto kOpenPause = std::chrono::milliseconds(25);

}  // namespace

Status WinBackend::write_clipboard_text(const std::string& text) {
  return run_on_loop_and_wait([this, &text]() -> Status {
    std::wstring wide = to_utf16(text);
    const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) return fail("cannot write the clipboard: " + error_text(GetLastError()));
    void* target = GlobalLock(memory);
    if (target == nullptr) {
      GlobalFree(memory);
      return fail("cannot write the clipboard: " + error_text(GetLastError()));
    }
    std::memcpy(target, wide.c_str(), bytes);
    GlobalUnlock(memory);

    bool opened = false;
    DWORD error = 0;
    for (int i = 0; i < kOpenAttempts && !opened; ++i) {
      if (i > 0) std::this_thread::sleep_for(kOpenPause);
      opened = OpenClipboard(message_window()) != FALSE;
      if (!opened) error = GetLastError();
    }
    if (!opened) {
      GlobalFree(memory);
      return fail("cannot open the clipboard: " + error_text(error));
    }
    EmptyClipboard();
    if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
      error = GetLastError();
      CloseClipboard();
      GlobalFree(memory);
      return fail("cannot write the clipboard: " + error_text(error));
    }
    CloseClipboard();  // the system owns the memory now
    return ok();
  });
}

Status WinBackend::open_external(const std::string& url) {
  // The shell wants COM on the calling thread; any model will do.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring wide = to_utf16(url);
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  // Values above 32 mean success; the others are old error numbers.
  if (result > 32) return ok();
  if (result == SE_ERR_NOASSOC) return fail("cannot open " + url + ": no program is set to open such addresses");
  return fail("cannot open " + url + ": " + error_text(error != 0 ? error : static_cast<DWORD>(result)));
}

}  // namespace kiln::platform::win
