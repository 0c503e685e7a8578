// Windows and web views: one top-level HWND per window definition, holding the
// window's web view (webview_win.h).
//
// Implements: create_window (size and minimum/maximum size in logical pixels
// at the monitor's scale, resizable, decorations, minimize/maximize/close
// boxes, always on top, skip taskbar as a tool window, focusable, focus on
// show, visibility, title, position or centring, maximized, fullscreen on the
// primary monitor, transparency prepared for the web view), show/hide/focus,
// set_window_position, primary_monitor, eval_script, close requests asked of
// the owner, DPI changes, and the program's icon (resource 1) as each
// window's big and small icon at the window's DPI. The keyboard focus the
// window gets goes on to its web view. A window that is not focusable never
// takes the foreground: WS_EX_NOACTIVATE, no activation by a click, shown
// without activation.
// Does not implement: always on bottom, visible on all workspaces, content
// protection, shadows, themes and the other macOS-only settings.

#include <windows.h>
#include <dwmapi.h>
#include <shellscalingapi.h>
#include <shlobj.h>

#include <cmath>

#include "text_win.h"
#include "webview_win.h"
#include "win_backend.h"

namespace kiln::platform::win {

namespace {

constexpr wchar_t kWindowClass[] = L"KilnWindow";

struct Window {
  WindowDefinition def;
  WindowsState* state = nullptr;
  HWND hwnd = nullptr;
  WebViewHostPtr view;
  std::function<bool()> on_close_requested;
  HICON big_icon = nullptr;    // the taskbar's and Alt+Tab's
  HICON small_icon = nullptr;  // the title bar's
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (big_icon != nullptr) DestroyIcon(big_icon);
    if (small_icon != nullptr) DestroyIcon(small_icon);
  }
};

}  // namespace

struct WindowsState {
  WinBackend* backend = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  bool tearing_down = false;

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  ~WindowsState() {
    tearing_down = true;
    for (auto& [label, w] : windows) {
      w->view.reset();
      if (w->hwnd != nullptr) {
        SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, 0);
        DestroyWindow(w->hwnd);
      }
    }
    windows.clear();
  }
};

template <>
void ServiceDeleter<WindowsState>::operator()(WindowsState* p) const {
  delete p;
}

double primary_scale() {
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  UINT dpi_x = 96, dpi_y = 96;
  if (monitor == nullptr || FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) || dpi_x == 0) {
    return 1.0;
  }
  return dpi_x / 96.0;
}

namespace {

int to_px(double logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

UINT window_dpi(HWND hwnd) {
  UINT dpi = GetDpiForWindow(hwnd);
  return dpi != 0 ? dpi : 96;
}

// The outer size that gives a client area of the logical size.
SIZE outer_size(double width, double height, double scale, DWORD style, DWORD ex_style) {
  RECT r{0, 0, to_px(width, scale), to_px(height, scale)};
  AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, static_cast<UINT>(std::lround(scale * 96)));
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// The program's icon at the sizes the shell asks for at the window's DPI; the
// class icon alone is one size, scaled (and blurred) on other monitors.
void set_icons(Window& w) {
  const UINT dpi = window_dpi(w.hwnd);
  auto load = [&](int metric) {
    const int size = GetSystemMetricsForDpi(metric, dpi);
    return static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  };
  HICON big = load(SM_CXICON);
  HICON small = load(SM_CXSMICON);
  if (big == nullptr || small == nullptr) {  // a program without an icon keeps the system's
    if (big != nullptr) DestroyIcon(big);
    if (small != nullptr) DestroyIcon(small);
    return;
  }
  SendMessageW(w.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(w.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  if (w.big_icon != nullptr) DestroyIcon(w.big_icon);
  if (w.small_icon != nullptr) DestroyIcon(w.small_icon);
  w.big_icon = big;
  w.small_icon = small;
}

void resize_view(Window& w) {
  if (!w.view) return;
  RECT client{};
  GetClientRect(w.hwnd, &client);
  webview_resize(*w.view, client);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* w = static_cast<Window*>(create->lpCreateParams);
    w->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (w == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  switch (msg) {
    case WM_SIZE:
      resize_view(*w);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const double scale = window_dpi(hwnd) / 96.0;
      const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
      const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
      const WindowDefinition& d = w->def;
      if (d.min_width || d.min_height) {
        SIZE s = outer_size(d.min_width.value_or(0), d.min_height.value_or(0), scale, style, ex_style);
        if (d.min_width) info->ptMinTrackSize.x = s.cx;
        if (d.min_height) info->ptMinTrackSize.y = s.cy;
      }
      if (d.max_width || d.max_height) {
        SIZE s = outer_size(d.max_width.value_or(0), d.max_height.value_or(0), scale, style, ex_style);
        if (d.max_width) info->ptMaxTrackSize.x = s.cx;
        if (d.max_height) info->ptMaxTrackSize.y = s.cy;
      }
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      set_icons(*w);
      return 0;
    }
    case WM_MOUSEACTIVATE:
      if (!w->def.focusable) return MA_NOACTIVATE;
      break;
    case WM_SETFOCUS:
      // Activation (Alt+Tab, a click on the frame, SetForegroundWindow) gives
      // the focus to this window; the keys belong to the page inside it.
      if (w->view) webview_take_focus(*w->view);
      return 0;
    case WM_MOVE:
      if (w->view) webview_parent_moved(*w->view);
      break;
    case WM_ERASEBKGND:
      // A transparent window leaves its pixels to the web view.
      if (w->def.transparent) return 1;
      break;
    case WM_CLOSE:
      if (w->on_close_requested && w->on_close_requested()) return 0;  // kept
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // The web view goes while its parent still exists.
      w->view.reset();
      return 0;
    case WM_NCDESTROY: {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      WindowsState* state = w->state;
      // A window its owner let close is forgotten, so later calls fail cleanly.
      if (!state->tearing_down) state->windows.erase(w->def.label);  // frees w
      break;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void register_window_class() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The program's icon from its resources, when it has one.
  wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
}

// Where the web view keeps its profile: the definition's folder, else one
// named by the application's identifier (the program's name without one)
// under the local application-data folder.
std::filesystem::path web_view_data_dir(const WindowDefinition& def, const std::string& identifier) {
  if (def.data_directory) return std::filesystem::path(to_utf16(*def.data_directory));
  std::filesystem::path name;
  if (!identifier.empty()) {
    name = std::filesystem::path(to_utf16(identifier));
  } else {
    auto exe = executable_path();
    name = exe ? exe->stem() : std::filesystem::path(L"kiln");
  }
  PWSTR local = nullptr;
  std::filesystem::path base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local)) && local != nullptr) {
    base = local;
  }
  if (local != nullptr) CoTaskMemFree(local);
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 2];
    DWORD t = GetTempPathW(MAX_PATH + 2, temp);
    base = std::filesystem::path(std::wstring(temp, t <= MAX_PATH + 1 ? t : 0));
  }
  return base / name / L"EBWebView";
}

// Lets the window's alpha through, so a transparent page shows what is behind it.
void prepare_transparency(HWND hwnd) {
  DWM_BLURBEHIND blur{};
  blur.dwFlags = DWM_BB_ENABLE | DWM_BB_BLURREGION;
  blur.fEnable = TRUE;
  HRGN region = CreateRectRgn(0, 0, -1, -1);  // empty: no blur, only alpha
  blur.hRgnBlur = region;
  DwmEnableBlurBehindWindow(hwnd, &blur);  // fails without composition; the window stays opaque
  if (region != nullptr) DeleteObject(region);
}

int show_command(const WindowDefinition& def) {
  if (def.maximized) return SW_SHOWMAXIMIZED;
  return def.focus && def.focusable ? SW_SHOW : SW_SHOWNOACTIVATE;
}

}  // namespace

Status WinBackend::create_window(const WindowDefinition& def, WebViewSetup setup) {
  if (!windows_) {
    windows_.reset(new WindowsState);
    windows_->backend = this;
  }
  WindowsState& state = *windows_;
  if (state.find(def.label) != nullptr) return fail("a window labelled " + def.label + " already exists");
  register_window_class();

  DWORD style = WS_CLIPCHILDREN;
  DWORD ex_style = 0;
  if (def.decorations && !def.fullscreen) {
    style |= WS_OVERLAPPEDWINDOW;
    if (!def.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (!def.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
    if (!def.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  } else {
    style |= WS_POPUP;
  }
  if (def.always_on_top) ex_style |= WS_EX_TOPMOST;
  // A tool window has no taskbar button and no place in Alt+Tab.
  if (def.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;
  if (!def.focusable) ex_style |= WS_EX_NOACTIVATE;

  const double scale = primary_scale();
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT, width = 0, height = 0;
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  bool have_monitor = primary != nullptr && GetMonitorInfoW(primary, &info);
  if (def.fullscreen && have_monitor) {
    x = info.rcMonitor.left;
    y = info.rcMonitor.top;
    width = info.rcMonitor.right - info.rcMonitor.left;
    height = info.rcMonitor.bottom - info.rcMonitor.top;
  } else {
    SIZE outer = outer_size(def.width, def.height, scale, style, ex_style);
    width = outer.cx;
    height = outer.cy;
    if (def.x && def.y) {
      x = to_px(*def.x, scale);
      y = to_px(*def.y, scale);
    } else if (def.center && have_monitor) {
      const RECT& work = info.rcWork;
      x = work.left + (work.right - work.left - width) / 2;
      y = work.top + (work.bottom - work.top - height) / 2;
    }
  }

  auto w = std::make_unique<Window>();
  w->def = def;
  w->state = &state;
  w->on_close_requested = setup.on_close_requested;
  Window* raw = w.get();
  state.windows.emplace(def.label, std::move(w));
  HWND hwnd = CreateWindowExW(ex_style, kWindowClass, to_utf16(def.title).c_str(), style, x, y, width, height,
                              nullptr, nullptr, GetModuleHandleW(nullptr), raw);
  if (hwnd == nullptr) {
    DWORD error = GetLastError();
    state.windows.erase(def.label);
    return fail("cannot create the window " + def.label + ": " + error_text(error));
  }
  set_icons(*raw);
  if (!def.closable) EnableMenuItem(GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  if (def.transparent) prepare_transparency(hwnd);

  const auto data_dir = web_view_data_dir(def, setup.identifier);
  auto view = webview_create(hwnd, def, std::move(setup), data_dir);
  if (!view) {
    DestroyWindow(hwnd);  // forgets the window as well
    return fail("cannot create the web view of " + def.label + ": " + view.error());
  }
  raw->view = std::move(*view);
  resize_view(*raw);
  webview_set_visible(*raw->view, def.visible);
  if (def.visible) {
    ShowWindow(hwnd, show_command(def));
    if (def.focus && def.focusable) SetForegroundWindow(hwnd);
  }
  return ok();
}

Status WinBackend::show_window(const std::string& label) {
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr) return fail("window not found: " + label);
  // A window that must not take the focus keeps it where the user types.
  int command = w->def.focus && w->def.focusable ? SW_SHOW : SW_SHOWNOACTIVATE;
  if (IsIconic(w->hwnd) && w->def.focusable) command = SW_RESTORE;  // restoring activates
  ShowWindow(w->hwnd, command);
  if (w->view) webview_set_visible(*w->view, true);
  return ok();
}

Status WinBackend::hide_window(const std::string& label) {
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr) return fail("window not found: " + label);
  ShowWindow(w->hwnd, SW_HIDE);
  if (w->view) webview_set_visible(*w->view, false);
  return ok();
}

Status WinBackend::focus_window(const std::string& label) {
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr) return fail("window not found: " + label);
  if (IsIconic(w->hwnd)) ShowWindow(w->hwnd, SW_RESTORE);
  // The system may refuse the foreground to a program the user is not using;
  // the window then flashes in the taskbar instead, which is what we want.
  BringWindowToTop(w->hwnd);
  SetForegroundWindow(w->hwnd);
  return ok();
}

Status WinBackend::set_window_position(const std::string& label, LogicalPosition pos) {
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr) return fail("window not found: " + label);
  const double scale = window_dpi(w->hwnd) / 96.0;
  if (!SetWindowPos(w->hwnd, nullptr, to_px(pos.x, scale), to_px(pos.y, scale), 0, 0,
                    SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    return fail("cannot move the window " + label + ": " + error_text(GetLastError()));
  }
  return ok();
}

uint64_t WinBackend::foreground_window() { return reinterpret_cast<uintptr_t>(GetForegroundWindow()); }

Result<std::optional<Monitor>> WinBackend::primary_monitor() {
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return std::optional<Monitor>{};
  Monitor m;
  m.physical_width = static_cast<uint32_t>(info.rcMonitor.right - info.rcMonitor.left);
  m.physical_height = static_cast<uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top);
  m.scale_factor = primary_scale();
  return std::optional<Monitor>(m);
}

void WinBackend::eval_script(const std::string& label, const std::string& script) {
  if (!on_loop_thread()) {
    // Answers and events may come from task threads; the view is the loop's.
    post([this, label, script] { eval_script(label, script); });
    return;
  }
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr || !w->view) return;
  webview_eval(*w->view, script);
}

}  // namespace kiln::platform::win
