// Desktop helpers for the whole-program test under Wine, one per sub-command.
// Every wait is bounded; a failure prints one line and exits non-zero.
//
//   entry <file>                   a window titled "kiln-focus-entry" holding
//                                  an EDIT control with the focus; its text is
//                                  written to <file> (UTF-8) on every change;
//                                  <file>.ready appears once it is up
//   press <window title> <combo>   brings the window to the front, then
//                                  presses and releases combo (e.g. alt+q)
//                                  with SendInput; title "-": the foreground
//                                  stays where it is
//   foreground <title> <secs>      exit 0 once the window in front has this
//                                  title, 1 when it has not within secs
//   indicator shown|hidden <secs>  exit 0 once a window of class KilnWindow
//                                  that cannot be activated is shown (or none
//                                  is), 1 when not within secs
//   taken <combo>                  exit 0 when another program holds the hot
//                                  key, 1 when it is free
//   hold <combo> <file> <secs>     holds the hot key for secs as another
//                                  program would; <file> appears once it does
//   close <title> <secs>           sends the window the close request of its
//                                  title bar; exit 0 once it is hidden
//   dialog <title> <file> <secs> [ok|yes|no]
//                                  waits for a message box with this title,
//                                  writes its text to <file> and presses the
//                                  button (OK unless named)
//   menu <window class> <number> <secs>
//                                  sends a left click to the notification-area
//                                  icon of the window of that class (through
//                                  the icon's callback, as the shell does),
//                                  then picks item <number> (from 1) in the
//                                  menu that opens
//   stuck <title>                  a hidden window of the tray's class with
//                                  this title that takes every request to
//                                  quit and does not (ten minutes at most)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring widen(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  return out;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int die(const std::string& text) {
  std::fprintf(stderr, "desktop_tool: %s\n", text.c_str());
  return 1;
}

template <class F>
bool within(double seconds, F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// ---- entry ----
std::wstring g_file;
HWND g_edit = nullptr;

void save_text() {
  int n = GetWindowTextLengthW(g_edit);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(g_edit, text.data(), n + 1);
  text.resize(static_cast<size_t>(n));
  std::wstring tmp = g_file + L".tmp";
  {
    std::ofstream out(std::filesystem::path(tmp), std::ios::binary | std::ios::trunc);
    out << narrow(text);
  }
  MoveFileExW(tmp.c_str(), g_file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

LRESULT CALLBACK entry_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_COMMAND:
      if (HIWORD(wparam) == EN_CHANGE) save_text();
      return 0;
    case WM_SETFOCUS:
      SetFocus(g_edit);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

int entry(const std::wstring& file) {
  g_file = file;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = entry_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KilnFocusEntry";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"kiln-focus-entry", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 300,
                              500, 300, nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) return die("cannot create the entry window: error " + std::to_string(GetLastError()));
  g_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 0,
                           0, 480, 260, hwnd, nullptr, wc.hInstance, nullptr);
  SendMessageW(g_edit, EM_SETLIMITTEXT, 0, 0);
  SetForegroundWindow(hwnd);
  SetFocus(g_edit);
  save_text();
  std::ofstream(std::filesystem::path(file + L".ready")) << "ready\n";
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

// ---- keys ----
struct Combo {
  UINT modifiers = 0;  // MOD_* for RegisterHotKey
  std::vector<WORD> held;
  WORD key = 0;
};

bool parse_combo(const std::string& text, Combo& c) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    for (auto& ch : part) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (part == "alt") {
      c.modifiers |= MOD_ALT;
      c.held.push_back(VK_MENU);
    } else if (part == "ctrl" || part == "control") {
      c.modifiers |= MOD_CONTROL;
      c.held.push_back(VK_CONTROL);
    } else if (part == "shift") {
      c.modifiers |= MOD_SHIFT;
      c.held.push_back(VK_SHIFT);
    } else if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) {
      c.key = static_cast<WORD>(std::toupper(static_cast<unsigned char>(part[0])));
    } else {
      return false;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return c.key != 0;
}

INPUT key_input(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  return in;
}

int press(const std::wstring& title, const std::string& combo_text) {
  Combo c;
  if (!parse_combo(combo_text, c)) return die("cannot read the keys " + combo_text);
  if (title != L"-") {
    HWND target = nullptr;
    if (!within(10, [&] { return (target = FindWindowW(nullptr, title.c_str())) != nullptr; }))
      return die("no window titled " + narrow(title));
    SetForegroundWindow(target);
    within(5, [&] { return GetForegroundWindow() == target; });
  }
  std::vector<INPUT> inputs;
  for (WORD m : c.held) inputs.push_back(key_input(m, true));
  inputs.push_back(key_input(c.key, true));
  inputs.push_back(key_input(c.key, false));
  for (auto it = c.held.rbegin(); it != c.held.rend(); ++it) inputs.push_back(key_input(*it, false));
  UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) return die("SendInput took " + std::to_string(sent) + " of " + std::to_string(inputs.size()));
  return 0;
}

int taken(const std::string& combo_text) {
  Combo c;
  if (!parse_combo(combo_text, c)) return die("cannot read the keys " + combo_text);
  if (RegisterHotKey(nullptr, 1, c.modifiers | MOD_NOREPEAT, c.key)) {
    UnregisterHotKey(nullptr, 1);
    return 1;
  }
  return GetLastError() == ERROR_HOTKEY_ALREADY_REGISTERED ? 0 : die("RegisterHotKey: " + std::to_string(GetLastError()));
}

int hold(const std::string& combo_text, const std::wstring& file, double seconds) {
  Combo c;
  if (!parse_combo(combo_text, c)) return die("cannot read the keys " + combo_text);
  if (!RegisterHotKey(nullptr, 1, c.modifiers | MOD_NOREPEAT, c.key))
    return die("RegisterHotKey: " + std::to_string(GetLastError()));
  std::ofstream(std::filesystem::path(file)) << "held\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  UnregisterHotKey(nullptr, 1);
  return 0;
}

int close_window(const std::wstring& title, double seconds) {
  HWND window = nullptr;
  if (!within(seconds, [&] { return (window = FindWindowW(nullptr, title.c_str())) != nullptr; }))
    return die("no window titled " + narrow(title));
  PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  return within(seconds, [&] { return !IsWindowVisible(window); }) ? 0 : die(narrow(title) + " stays visible");
}

// ---- which window is where ----
std::wstring title_of(HWND hwnd) {
  wchar_t text[512] = {};
  if (hwnd != nullptr) GetWindowTextW(hwnd, text, 512);
  return text;
}

int foreground(const std::wstring& title, double seconds) {
  if (within(seconds, [&] { return title_of(GetForegroundWindow()) == title; })) return 0;
  std::fprintf(stderr, "desktop_tool: in front: \"%s\"\n", narrow(title_of(GetForegroundWindow())).c_str());
  return 1;
}

BOOL CALLBACK find_indicator(HWND hwnd, LPARAM found) {
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  const auto ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  if (std::wstring(cls) == L"KilnWindow" && (ex & WS_EX_NOACTIVATE) != 0 && IsWindowVisible(hwnd)) {
    *reinterpret_cast<bool*>(found) = true;
  }
  return TRUE;
}

int indicator(const std::string& state, double seconds) {
  const bool want = state == "shown";
  auto shown = [] {
    bool found = false;
    EnumWindows(find_indicator, reinterpret_cast<LPARAM>(&found));
    return found;
  };
  return within(seconds, [&] { return shown() == want; }) ? 0 : 1;
}

// ---- dialogs ----
int dialog(const std::wstring& title, const std::wstring& file, double seconds, const std::string& button) {
  HWND box = nullptr;
  if (!within(seconds, [&] { return (box = FindWindowW(L"#32770", title.c_str())) != nullptr; }))
    return die("no dialog titled " + narrow(title));
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
  {
    std::ofstream out(std::filesystem::path(file), std::ios::binary | std::ios::trunc);
    out << narrow(text);
  }
  const int id = button == "yes" ? IDYES : button == "no" ? IDNO : IDOK;
  PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(id), 0);
  return 0;
}

// ---- the notification-area menu ----
// The icon's owner gets the shell's callback for a left click; in the menu
// that opens, item <number> is chosen with the keyboard. (Under Wine another
// process cannot read a menu's texts, so the item goes by its place.)
int menu(const std::wstring& window_class, int number, double seconds) {
  constexpr UINT kTrayCallback = WM_APP + 10;  // the Win32 backend's, for icon 1
  HWND owner = nullptr;
  if (!within(seconds, [&] { return (owner = FindWindowW(window_class.c_str(), nullptr)) != nullptr; }))
    return die("no window of class " + narrow(window_class));
  PostMessageW(owner, kTrayCallback, 1, WM_LBUTTONUP);
  HWND popup = nullptr;
  if (!within(seconds, [&] { return (popup = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(popup); }))
    return die("no menu opened");
  for (int i = 0; i < number; ++i) PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  return 0;
}

// ---- a copy of the program that does not quit ----
int stuck(const std::wstring& title) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KilnTrayWindow";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, L"KilnTrayWindow", title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  if (w == nullptr) return die("cannot create the window");
  SetTimer(nullptr, 0, 10 * 60 * 1000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) break;
    DispatchMessageW(&msg);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv, argv + argc);
  if (argc == 3 && a[1] == "entry") return entry(widen(argv[2]));
  if (argc == 4 && a[1] == "press") return press(widen(argv[2]), a[3]);
  if (argc == 3 && a[1] == "taken") return taken(a[2]);
  if (argc == 5 && a[1] == "hold") return hold(a[2], widen(argv[3]), std::atof(argv[4]));
  if (argc == 4 && a[1] == "close") return close_window(widen(argv[2]), std::atof(argv[3]));
  if (argc == 4 && a[1] == "foreground") return foreground(widen(argv[2]), std::atof(argv[3]));
  if (argc == 4 && a[1] == "indicator") return indicator(a[2], std::atof(argv[3]));
  if ((argc == 5 || argc == 6) && a[1] == "dialog")
    return dialog(widen(argv[2]), widen(argv[3]), std::atof(argv[4]), argc == 6 ? a[5] : "ok");
  if (argc == 5 && a[1] == "menu") return menu(widen(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  if (argc == 3 && a[1] == "stuck") return stuck(widen(argv[2]));
  std::fprintf(stderr, "usage: desktop_tool entry|press|taken|hold|close|foreground|indicator|dialog|menu|stuck ...\n");
  return 2;
}
