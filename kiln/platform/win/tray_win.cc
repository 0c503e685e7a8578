// Tray icons: Shell_NotifyIconW, owned by a hidden top-level window (the
// shell's TaskbarCreated broadcast reaches only top-level windows).
//
// Implements: create_tray (the icon scaled to the system's small-icon size,
// the menu on a right click and, when asked, on a left click, both on
// release; menu item events), set_tray_icon (the original icon when none),
// set_tray_title (kept as state: a notification-area icon shows no title),
// re-adding the icons when the shell restarts, and trying again on a timer
// for a while when the shell refused an icon (early at log-on Explorer may
// not be ready, and its TaskbarCreated broadcast may never reach us).
// The hidden window carries the program's file name as its title and takes
// a request to quit from outside (the installer, over a running copy):
// kTrayQuitRequest runs the menu item "quit" as if the user had chosen it.
// So do the requests of Windows itself and of Restart Manager, which Windows
// Installer uses to free the files it replaces: WM_ENDSESSION (after
// WM_QUERYENDSESSION, which is granted) runs it before answering, as the
// process may end once it has answered, and WM_CLOSE, which would destroy
// the window and leave the program running without its icon.
// The menu follows the shell's rule for popup menus of notification icons:
// the owner window is brought to the foreground first and sent a null message
// after, so the menu closes when the user clicks elsewhere.
// Does not implement: tooltips, balloons, accelerators.

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "text_win.h"
#include "win_backend.h"

namespace kiln::platform::win {

namespace {

constexpr wchar_t kTrayClass[] = L"KilnTrayWindow";
constexpr UINT kTrayCallback = WM_APP + 10;
constexpr UINT kTrayQuitRequest = WM_APP + 11;  // the installers send it: keep the number
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryEveryMs = 2000;
constexpr int kRetryTimes = 90;  // three minutes

struct Tray {
  TraySpec spec;
  UINT uid = 0;
  HICON icon = nullptr;
  std::optional<std::string> title;
  bool shown = false;  // the shell took the icon
};

void destroy_icon(HICON& icon) {
  if (icon != nullptr) DestroyIcon(icon);
  icon = nullptr;
}

}  // namespace

struct TrayState {
  HWND window = nullptr;
  UINT taskbar_created = 0;
  UINT next_uid = 1;
  int retries_left = 0;
  std::map<std::string, std::unique_ptr<Tray>> trays;

  ~TrayState() {
    for (auto& [id, t] : trays) {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = window;
      nid.uID = t->uid;
      Shell_NotifyIconW(NIM_DELETE, &nid);
      destroy_icon(t->icon);
    }
    if (window != nullptr) {
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      DestroyWindow(window);
    }
  }

  Tray* by_uid(UINT uid) {
    for (auto& [id, t] : trays) {
      if (t->uid == uid) return t.get();
    }
    return nullptr;
  }

  bool add(Tray& t) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = t.uid;
    nid.uFlags = NIF_MESSAGE | NIF_ICON;
    nid.uCallbackMessage = kTrayCallback;
    nid.hIcon = t.icon;
    // A busy shell may report a failed add that it carried out after all: an
    // icon it already has takes a modify.
    t.shown = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE || Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    return t.shown;
  }

  // Tries the icons the shell refused again, every few seconds for a while.
  void retry_later() {
    if (retries_left > 0) return;
    retries_left = kRetryTimes;
    SetTimer(window, kRetryTimer, kRetryEveryMs, nullptr);
  }
  void retry_now() {
    bool missing = false;
    for (auto& [id, t] : trays) {
      if (!t->shown && !add(*t)) missing = true;
    }
    if (!missing || --retries_left <= 0) {
      retries_left = 0;
      KillTimer(window, kRetryTimer);
    }
  }

  void show_menu(Tray& t);
};

template <>
void ServiceDeleter<TrayState>::operator()(TrayState* p) const {
  delete p;
}

namespace {

// '&' marks a mnemonic in menu texts; the item's text is shown as given.
std::wstring menu_text(const std::string& text) {
  std::wstring out;
  for (wchar_t c : to_utf16(text)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

}  // namespace

void TrayState::show_menu(Tray& t) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  const auto items = t.spec.menu.items;  // the handler may change the tray
  for (size_t i = 0; i < items.size(); ++i) {
    UINT flags = MF_STRING | (items[i].enabled ? MF_ENABLED : MF_GRAYED);
    AppendMenuW(menu, flags, i + 1, menu_text(items[i].text).c_str());
  }
  POINT at{};
  GetCursorPos(&at);
  SetForegroundWindow(window);
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  auto chosen = static_cast<UINT>(TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align,
                                                    at.x, at.y, window, nullptr));
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen == 0 || chosen > items.size()) return;
  auto handler = t.spec.on_menu_item;
  if (handler) handler(items[chosen - 1].id);
}

namespace {

// The menu item "quit" of the first icon that has one, as if chosen.
void choose_quit(TrayState& state) {
  for (auto& [id, t] : state.trays) {
    const auto& items = t->spec.menu.items;
    bool has_quit = std::any_of(items.begin(), items.end(), [](const auto& item) { return item.id == "quit"; });
    if (has_quit && t->spec.on_menu_item) {
      auto handler = t->spec.on_menu_item;  // the handler may change the tray
      handler("quit");
      return;
    }
  }
}

LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<TrayState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (state != nullptr) {
    if (msg == kTrayCallback) {
      Tray* t = state->by_uid(static_cast<UINT>(wparam));
      const UINT mouse = LOWORD(lparam);
      if (t != nullptr && (mouse == WM_RBUTTONUP || (mouse == WM_LBUTTONUP && t->spec.menu_on_left_click))) {
        state->show_menu(*t);
      }
      return 0;
    }
    if (msg == state->taskbar_created && msg != 0) {
      // The shell started again and forgot our icons.
      bool missing = false;
      for (auto& [id, t] : state->trays) missing = !state->add(*t) || missing;
      if (missing) state->retry_later();
      return 0;
    }
    if (msg == kTrayQuitRequest) {
      // After the message is answered: the sender may wait for the answer.
      PostMessageW(hwnd, kTrayQuitRequest + 1, 0, 0);
      return 0;
    }
    if (msg == kTrayQuitRequest + 1 || msg == WM_CLOSE) {
      choose_quit(*state);
      return 0;
    }
    if (msg == WM_QUERYENDSESSION) return TRUE;
    if (msg == WM_ENDSESSION) {
      // The quit saves the stores before this returns.
      if (wparam != FALSE) choose_quit(*state);
      return 0;
    }
    if (msg == WM_TIMER && wparam == kRetryTimer) {
      state->retry_now();
      return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Area-averaged scaling of straight RGBA, weighted by alpha so that the
// colour of transparent pixels does not bleed into the edges.
std::vector<uint8_t> scale_rgba(const Image& image, int size) {
  std::vector<uint8_t> out(static_cast<size_t>(size) * size * 4, 0);
  const double sx = static_cast<double>(image.width) / size;
  const double sy = static_cast<double>(image.height) / size;
  for (int y = 0; y < size; ++y) {
    const int y0 = static_cast<int>(y * sy);
    const int y1 = std::max(y0 + 1, static_cast<int>(std::ceil((y + 1) * sy)));
    for (int x = 0; x < size; ++x) {
      const int x0 = static_cast<int>(x * sx);
      const int x1 = std::max(x0 + 1, static_cast<int>(std::ceil((x + 1) * sx)));
      double r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int yy = y0; yy < y1 && yy < static_cast<int>(image.height); ++yy) {
        for (int xx = x0; xx < x1 && xx < static_cast<int>(image.width); ++xx) {
          const uint8_t* p = &image.rgba[(static_cast<size_t>(yy) * image.width + xx) * 4];
          const double alpha = p[3];
          r += p[0] * alpha;
          g += p[1] * alpha;
          b += p[2] * alpha;
          a += alpha;
          n += 1;
        }
      }
      uint8_t* q = &out[(static_cast<size_t>(y) * size + x) * 4];
      if (a > 0) {
        q[0] = static_cast<uint8_t>(std::lround(r / a));
        q[1] = static_cast<uint8_t>(std::lround(g / a));
        q[2] = static_cast<uint8_t>(std::lround(b / a));
      }
      q[3] = static_cast<uint8_t>(std::lround(n > 0 ? a / n : 0));
    }
  }
  return out;
}

Result<HICON> make_icon(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail("tray icon has no pixels");
  }
  const UINT dpi = static_cast<UINT>(std::lround(primary_scale() * 96));
  int size = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
  if (size <= 0) size = 16;
  std::vector<uint8_t> pixels = scale_rgba(image, size);

  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // top-down rows, as the image has them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) return fail("cannot make the tray icon: " + error_text(GetLastError()));
  auto* bgra = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    bgra[i + 0] = pixels[i + 2];
    bgra[i + 1] = pixels[i + 1];
    bgra[i + 2] = pixels[i + 0];
    bgra[i + 3] = pixels[i + 3];
  }
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = CreateIconIndirect(&info);
  DWORD error = GetLastError();
  DeleteObject(color);
  if (mask != nullptr) DeleteObject(mask);
  if (icon == nullptr) return fail("cannot make the tray icon: " + error_text(error));
  return icon;
}

Status make_tray_window(TrayState& state) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = tray_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kTrayClass;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  // Top-level but never shown; a tool window so it has no taskbar button.
  // Its title, the program's file name without ".exe", lets an installer
  // find this program's window among others of the class.
  auto exe = executable_path();
  const std::wstring title = exe ? exe->stem().wstring() : std::wstring();
  state.window = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
  if (state.window == nullptr) return fail("cannot create the tray window: " + error_text(GetLastError()));
  SetWindowLongPtrW(state.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
  state.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // Also when the program runs elevated and the shell does not.
  if (state.taskbar_created != 0) ChangeWindowMessageFilterEx(state.window, state.taskbar_created, MSGFLT_ALLOW, nullptr);
  return ok();
}

}  // namespace

Status WinBackend::create_tray(TraySpec spec) {
  if (!tray_) {
    auto state = ServicePtr<TrayState>(new TrayState);
    if (auto st = make_tray_window(*state); !st) return st;
    tray_ = std::move(state);
  }
  if (tray_->trays.contains(spec.id)) return fail("a tray icon with id " + spec.id + " already exists");
  auto tray = std::make_unique<Tray>();
  tray->spec = std::move(spec);
  auto icon = make_icon(tray->spec.icon);
  if (!icon) return fail(icon.error());
  tray->icon = *icon;
  tray->uid = tray_->next_uid++;
  if (!tray_->add(*tray)) {
    // Early at log-on the shell may not be up yet.
    warn("tray: the notification area refused the icon for now; trying again");
    tray_->retry_later();
  }
  tray_->trays.emplace(tray->spec.id, std::move(tray));
  return ok();
}

Status WinBackend::set_tray_title(const std::string& id, const std::optional<std::string>& title) {
  if (!tray_ || !tray_->trays.contains(id)) return fail("tray icon not found: " + id);
  tray_->trays.at(id)->title = title;
  return ok();
}

Status WinBackend::set_tray_icon(const std::string& id, const std::optional<Image>& icon) {
  if (!tray_ || !tray_->trays.contains(id)) return fail("tray icon not found: " + id);
  Tray& tray = *tray_->trays.at(id);
  auto made = make_icon(icon ? *icon : tray.spec.icon);
  if (!made) return fail(made.error());
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray_->window;
  nid.uID = tray.uid;
  nid.uFlags = NIF_ICON;
  nid.hIcon = *made;
  Shell_NotifyIconW(NIM_MODIFY, &nid);  // fails while the shell is away; re-adding uses the new icon
  destroy_icon(tray.icon);
  tray.icon = *made;
  return ok();
}

}  // namespace kiln::platform::win
