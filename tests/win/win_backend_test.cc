// The Win32 backend under Wine on a private desktop (Xvfb and PulseAudio,
// started by run-win-desktop.sh). Each test runs the backend's loop on the test
// thread and drives it from a worker thread with bounded waits. Keys and
// clicks are made with SendInput from inside: presses from X tools reach Wine
// only while one of its windows has the X focus.

#include <windows.h>
#include <richedit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiln/app.h"
#include "kiln/keyboard.h"
#include "kiln/platform/backend.h"
#include "../support/backend_scenario.h"
#include "kiln/shortcut.h"

namespace {

using namespace std::chrono_literals;
using kiln::platform::Backend;
using kiln::testing::on_loop;
using kiln::testing::run_scenario;
using kiln::testing::wait_until;
using kiln::platform::KeyEvent;

constexpr wchar_t kHolderReady[] = L"kiln-test-hotkey-holder-ready";
constexpr wchar_t kHolderDone[] = L"kiln-test-hotkey-holder-done";

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring window_text(HWND hwnd) {
  // WM_GETTEXT through SendMessage: the window belongs to the loop thread.
  auto n = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  SendMessageW(hwnd, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(n));
  return text;
}

void send_keys(std::initializer_list<std::pair<WORD, bool>> keys) {
  std::vector<INPUT> in;
  for (auto [vk, down] : keys) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    i.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    in.push_back(i);
  }
  ASSERT_EQ(SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT)), in.size());
}

void click_at(POINT p) {
  const double sx = 65535.0 / (GetSystemMetrics(SM_CXSCREEN) - 1);
  const double sy = 65535.0 / (GetSystemMetrics(SM_CYSCREEN) - 1);
  INPUT in[3]{};
  in[0].type = INPUT_MOUSE;
  in[0].mi.dx = static_cast<LONG>(std::lround(p.x * sx));
  in[0].mi.dy = static_cast<LONG>(std::lround(p.y * sy));
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].type = INPUT_MOUSE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[2].type = INPUT_MOUSE;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  ASSERT_EQ(SendInput(3, in, sizeof(INPUT)), 3u);
}

std::wstring env(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

POINT centre(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// ---- a window with an EDIT control that has the keyboard focus ----
struct EditWindow {
  HWND top = nullptr;
  HWND edit = nullptr;
};

EditWindow make_edit_window() {
  EditWindow w;
  w.top = CreateWindowExW(0, L"STATIC", L"kiln-test-typing", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 640, 300,
                          nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  w.edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL,
                           0, 0, 620, 260, w.top, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(w.top);
  SetFocus(w.edit);
  return w;
}

std::vector<KeyEvent> unicode_events(const std::u16string& text) {
  std::vector<KeyEvent> events;
  for (char16_t u : text) {
    events.push_back({KeyEvent::Kind::Unicode, static_cast<uint16_t>(u), true});
    events.push_back({KeyEvent::Kind::Unicode, static_cast<uint16_t>(u), false});
  }
  return events;
}

void append_key(std::vector<KeyEvent>& events, KeyEvent::Kind kind) {
  events.push_back({kind, 0, true});
  events.push_back({kind, 0, false});
}

// ---------------------------------------------------------------------------

kiln::Image square(uint8_t r, uint8_t g, uint8_t b, uint32_t size) {
  kiln::Image img{size, size, {}};
  for (uint32_t i = 0; i < size * size; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, 255});
  return img;
}

// Wine shows notification icons in a window of its own, each icon a child.
HWND wine_tray_icon() {
  HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
  return tray != nullptr ? FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr) : nullptr;
}

TEST(WinBackend, TrayMenuOpensOnClickAndReportsTheChosenItem) {
  auto backend = kiln::default_backend();
  std::mutex m;
  std::vector<std::string> chosen;
  int code = run_scenario(*backend, nullptr, [&] {
    on_loop(*backend, [&] {
      kiln::platform::TraySpec spec;
      spec.id = "main";
      spec.menu.items = {{"show", "Show Settings", true, std::nullopt},
                         {"off", "Greyed & out", false, std::nullopt},
                         {"quit", "Quit", true, std::nullopt}};
      spec.icon = square(200, 0, 0, 512);
      spec.on_menu_item = [&](const std::string& id) {
        EXPECT_TRUE(backend->on_loop_thread());
        std::lock_guard lock(m);
        chosen.push_back(id);
      };
      EXPECT_TRUE(backend->create_tray(spec));
      EXPECT_FALSE(backend->create_tray(spec));
      EXPECT_TRUE(backend->set_tray_icon("main", square(0, 200, 0, 64)));
      EXPECT_TRUE(backend->set_tray_icon("main", std::nullopt));
      EXPECT_TRUE(backend->set_tray_title("main", " REC"));
      EXPECT_TRUE(backend->set_tray_title("main", std::nullopt));
      EXPECT_FALSE(backend->set_tray_title("other", " REC"));
      EXPECT_FALSE(backend->set_tray_icon("other", std::nullopt));
    });
    HWND icon = nullptr;
    ASSERT_TRUE(wait_until([&] { return (icon = wine_tray_icon()) != nullptr; }, 30s)) << "no tray icon appeared";

    // Left click (on release) opens the menu; pick items by clicking them.
    for (const char* item : {"quit", "show"}) {
      RECT r{};
      GetWindowRect(icon, &r);
      click_at(centre(r));
      HWND menu = nullptr;
      ASSERT_TRUE(wait_until([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); }, 30s))
          << "the menu did not open";
      auto hmenu = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
      ASSERT_NE(hmenu, nullptr);
      ASSERT_EQ(GetMenuItemCount(hmenu), 3);
      wchar_t text[64] = {};
      GetMenuStringW(hmenu, 0, text, 64, MF_BYPOSITION);
      EXPECT_STREQ(text, L"Show Settings");
      GetMenuStringW(hmenu, 1, text, 64, MF_BYPOSITION);
      EXPECT_STREQ(text, L"Greyed && out");  // shown with a plain '&'
      EXPECT_TRUE(GetMenuState(hmenu, 1, MF_BYPOSITION) & MF_GRAYED);
      const int index = std::string(item) == "show" ? 0 : 2;
      RECT ir{};
      ASSERT_TRUE(GetMenuItemRect(nullptr, hmenu, static_cast<UINT>(index), &ir));
      click_at(centre(ir));
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return !chosen.empty() && chosen.back() == item;
      }, 30s)) << item;
      ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(FindWindowW(L"#32768", nullptr)); }, 30s));
    }
    std::lock_guard lock(m);
    EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "show"}));
  });
  EXPECT_EQ(code, 0);
}

// Windows and Restart Manager (which Windows Installer uses to free the files
// it replaces) ask a program to end with WM_QUERYENDSESSION, WM_ENDSESSION and
// WM_CLOSE to its top-level windows: each is the tray's "quit", the session's
// end before its answer, as the process may end once it has answered; the
// window stays (destroyed, the program would run on without its icon).
TEST(WinBackend, SessionEndAndCloseRequestsQuitAsTheTrayMenuDoes) {
  struct Case {
    const char* name;
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
    bool quits;  // before the answer (sent) or soon after (posted)
  };
  const Case cases[] = {
      {"Restart Manager's end of session", WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, true},
      {"log-off", WM_ENDSESSION, TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF), true},
      {"a session end called off", WM_ENDSESSION, FALSE, ENDSESSION_CLOSEAPP, false},
      {"close", WM_CLOSE, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = kiln::default_backend();
    std::atomic<int> quits{0};
    int code = run_scenario(*backend, nullptr, [&] {
      on_loop(*backend, [&] {
        kiln::platform::TraySpec spec;
        spec.id = "main";
        spec.menu.items = {{"show", "Show Settings", true, std::nullopt}, {"quit", "Quit", true, std::nullopt}};
        spec.icon = square(200, 0, 0, 32);
        spec.on_menu_item = [&](const std::string& id) {
          if (id == "quit") ++quits;
        };
        EXPECT_TRUE(backend->create_tray(spec));
      });
      HWND tray = FindWindowW(L"KilnTrayWindow", nullptr);
      ASSERT_NE(tray, nullptr);
      DWORD_PTR granted = 0;
      ASSERT_TRUE(SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, c.lparam, SMTO_BLOCK, 5000, &granted));
      EXPECT_EQ(granted, static_cast<DWORD_PTR>(TRUE));
      EXPECT_EQ(quits, 0) << "quit at the question already";
      ASSERT_TRUE(SendMessageTimeoutW(tray, c.msg, c.wparam, c.lparam, SMTO_BLOCK, 5000, nullptr));
      if (c.msg == WM_ENDSESSION) {
        EXPECT_EQ(quits, c.quits ? 1 : 0);
      } else {
        EXPECT_TRUE(wait_until([&] { return quits == 1; }, 10s));
      }
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(quits, c.quits ? 1 : 0);
      EXPECT_TRUE(IsWindow(tray)) << "the tray window is gone";
    });
    EXPECT_EQ(code, 0);
  }
}

// ---------------------------------------------------------------------------

// The second process: holds Ctrl+Alt+K until told to let go (or a minute passes).
int hold_hotkey() {
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, kHolderReady);
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, kHolderDone);
  if (ready == nullptr || done == nullptr) return 2;
  if (!RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'K')) return 3;
  SetEvent(ready);
  WaitForSingleObject(done, 60000);
  UnregisterHotKey(nullptr, 1);
  return 0;
}

struct HotkeyHolder {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kHolderReady);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, kHolderDone);
  PROCESS_INFORMATION pi{};

  bool start() {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --hold-hotkey";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    HANDLE waits[2] = {ready, pi.hProcess};
    return WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
  }
  ~HotkeyHolder() {
    SetEvent(done);
    if (pi.hProcess != nullptr) {
      WaitForSingleObject(pi.hProcess, 30000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    CloseHandle(ready);
    CloseHandle(done);
  }
};

TEST(WinBackend, HotKeysFireOncePerPressAndRelease) {
  auto backend = kiln::default_backend();
  const auto alt_q = kiln::make_shortcut(kiln::modifier::Alt, kiln::KeyCode::KeyQ);
  const auto sentinel = kiln::make_shortcut(kiln::modifier::Control | kiln::modifier::Shift, kiln::KeyCode::F8);
  const auto ctrl_alt_k = kiln::make_shortcut(kiln::modifier::Alt | kiln::modifier::Control, kiln::KeyCode::KeyK);
  std::mutex m;
  std::vector<std::pair<uint32_t, kiln::ShortcutState>> seen;
  auto count = [&](uint32_t id, kiln::ShortcutState s) {
    std::lock_guard lock(m);
    return std::count(seen.begin(), seen.end(), std::make_pair(id, s));
  };
  using kiln::ShortcutState;

  HotkeyHolder holder;
  ASSERT_TRUE(holder.start()) << "the second process did not take Ctrl+Alt+K";

  int code = run_scenario(*backend, [&] {
    backend->set_hotkey_handler([&](uint32_t id, ShortcutState state) {
      EXPECT_TRUE(backend->on_loop_thread());
      std::lock_guard lock(m);
      seen.emplace_back(id, state);
    });
    ASSERT_TRUE(backend->register_hotkey(alt_q));
    ASSERT_TRUE(backend->register_hotkey(sentinel));
  }, [&] {
    auto again = on_loop(*backend, [&] { return backend->register_hotkey(alt_q); });
    EXPECT_FALSE(again);
    // Taken by the other process: the same text as on other systems, so a second copy ends the same way.
    auto taken = on_loop(*backend, [&] { return backend->register_hotkey(ctrl_alt_k); });
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "failed to register shortcut " + kiln::shortcut_display(ctrl_alt_k) +
                                 ": the combination is already taken by another program");

    // A press and release; then the key held with repeats: still one press.
    send_keys({{VK_MENU, true}, {'Q', true}, {'Q', false}, {VK_MENU, false}});
    EXPECT_TRUE(wait_until([&] { return count(alt_q.id, ShortcutState::Released) == 1; }, 30s));
    send_keys({{VK_MENU, true}, {'Q', true}, {'Q', true}, {'Q', true}});
    EXPECT_TRUE(wait_until([&] { return count(alt_q.id, ShortcutState::Pressed) == 2; }, 30s));
    send_keys({{'Q', true}, {'Q', false}, {VK_MENU, false}});
    EXPECT_TRUE(wait_until([&] { return count(alt_q.id, ShortcutState::Released) == 2; }, 30s));
    // The sentinel's press comes after anything the keys above still caused.
    send_keys({{VK_CONTROL, true}, {VK_SHIFT, true}, {VK_F8, true}, {VK_F8, false}, {VK_SHIFT, false}, {VK_CONTROL, false}});
    EXPECT_TRUE(wait_until([&] { return count(sentinel.id, ShortcutState::Released) == 1; }, 30s));
    EXPECT_EQ(count(alt_q.id, ShortcutState::Pressed), 2);
    EXPECT_EQ(count(alt_q.id, ShortcutState::Released), 2);
    {
      std::lock_guard lock(m);
      ASSERT_GE(seen.size(), 4u);
      EXPECT_EQ(seen[0], std::make_pair(alt_q.id, ShortcutState::Pressed));
      EXPECT_EQ(seen[1], std::make_pair(alt_q.id, ShortcutState::Released));
    }

    // Unregistered: the press goes nowhere.
    EXPECT_TRUE(on_loop(*backend, [&] { return backend->unregister_hotkey(alt_q); }));
    EXPECT_FALSE(on_loop(*backend, [&] { return backend->unregister_hotkey(alt_q); }));
    send_keys({{VK_MENU, true}, {'Q', true}, {'Q', false}, {VK_MENU, false}});
    send_keys({{VK_CONTROL, true}, {VK_SHIFT, true}, {VK_F8, true}, {VK_F8, false}, {VK_SHIFT, false}, {VK_CONTROL, false}});
    EXPECT_TRUE(wait_until([&] { return count(sentinel.id, ShortcutState::Released) == 2; }, 30s));
    EXPECT_EQ(count(alt_q.id, ShortcutState::Pressed), 2);

    // Freed by the other process: now it is ours.
    SetEvent(holder.done);
    WaitForSingleObject(holder.pi.hProcess, 30000);
    EXPECT_TRUE(on_loop(*backend, [&] { return backend->register_hotkey(ctrl_alt_k); }));
  });
  EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------------------

TEST(WinBackend, TypesUnicodeTextIntoTheFocusedEditControl) {
  auto backend = kiln::default_backend();
  int code = run_scenario(*backend, nullptr, [&] {
    EditWindow w = on_loop(*backend, [] { return make_edit_window(); });
    ASSERT_NE(w.edit, nullptr);
    ASSERT_TRUE(wait_until([&] { return on_loop(*backend, [&] { return GetFocus() == w.edit; }); }, 30s));

    auto keyboard = backend->new_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    // Umlauts, ß, €, a character outside the BMP (two units), Return as the
    // line break (CRLF in the control) and Tab.
    std::vector<KeyEvent> events = unicode_events(u"Grüße aus Köln: 5 € für 😀 ÄÖÜ ñ!");
    append_key(events, KeyEvent::Kind::Return);
    auto second = unicode_events(u"Zweite");
    events.insert(events.end(), second.begin(), second.end());
    append_key(events, KeyEvent::Kind::Tab);
    auto third = unicode_events(u"Zeile 🎉");
    events.insert(events.end(), third.begin(), third.end());
    EXPECT_EQ((*keyboard)->send(events, 0), events.size());

    const std::wstring expected = wide("Grüße aus Köln: 5 € für 😀 ÄÖÜ ñ!\r\nZweite\tZeile 🎉");
    EXPECT_TRUE(wait_until([&] { return window_text(w.edit) == expected; }, 30s)) << narrow(window_text(w.edit));
    on_loop(*backend, [&] { DestroyWindow(w.top); });
  });
  EXPECT_EQ(code, 0);
}

// What a multi-line control holds after simulate_text: each line break (LF,
// CR LF or a lone CR) exactly one break, each tab one tab, everything else as
// sent. The EDIT keeps a break as CR LF, the RichEdit as CR.
struct TypingTarget {
  HWND top = nullptr;
  HWND control = nullptr;
};

TypingTarget make_typing_window(const wchar_t* control_class, const wchar_t* title, int y = 100) {
  TypingTarget w;
  w.top = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, y, 640, 300, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  w.control = CreateWindowExW(0, control_class, L"",
                              WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL, 0, 0, 620, 260,
                              w.top, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(w.top);
  SetFocus(w.control);
  return w;
}

// The control's whole text as it stores it.
std::wstring control_text(HWND control, bool rich) {
  if (!rich) return window_text(control);
  GETTEXTLENGTHEX length{GTL_DEFAULT | GTL_NUMCHARS, 1200};
  auto n = SendMessageW(control, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&length), 0);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  GETTEXTEX get{static_cast<DWORD>(text.size() * sizeof(wchar_t)), GT_DEFAULT, 1200, nullptr, nullptr};
  n = SendMessageW(control, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(n));
  return text;
}

// The text with each line break in the control's own form.
std::wstring with_breaks(const std::string& sent, const wchar_t* line_break) {
  std::wstring in = wide(sent), out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == L'\r' || in[i] == L'\n') {
      if (in[i] == L'\r' && i + 1 < in.size() && in[i + 1] == L'\n') ++i;
      out += line_break;
    } else {
      out += in[i];
    }
  }
  return out;
}

TEST(WinBackend, TypedTextArrivesExactlyInEditAndRichEditControls) {
  ASSERT_NE(LoadLibraryW(L"msftedit.dll"), nullptr);
  const std::string text =
      "Erste Zeile\tmit Tab\nzweite (LF)\r\ndritte (CR LF)\rvierte (CR)\n\nnach der Leerzeile:\r\n\r\n"
      "Grüße, Öl, Maß, 5 € für 😀\t\tzwei Tabs\n";
  // Many batches, with breaks and pairs across their boundaries.
  std::string long_text;
  for (int i = 0; long_text.size() < 300; ++i) long_text += "Satz " + std::to_string(i) + ": Ärger über 😀\tja\n";
  struct Case {
    const char* name;
    const wchar_t* control_class;
    bool rich;
    const wchar_t* line_break;
  };
  for (const Case& c : {Case{"EDIT", L"EDIT", false, L"\r\n"}, Case{"RichEdit", L"RICHEDIT50W", true, L"\r"}}) {
    SCOPED_TRACE(c.name);
    for (const std::string* sent : std::initializer_list<const std::string*>{&text, &long_text}) {
      auto backend = kiln::default_backend();
      int code = run_scenario(*backend, nullptr, [&] {
        TypingTarget w = on_loop(*backend, [&] { return make_typing_window(c.control_class, L"kiln-test-typing"); });
        ASSERT_NE(w.control, nullptr);
        ASSERT_TRUE(wait_until([&] { return on_loop(*backend, [&] { return GetFocus() == w.control; }); }, 30s));
        auto keyboard = backend->new_keyboard();
        ASSERT_TRUE(keyboard) << keyboard.error();
        kiln::KeyboardSimulator simulator(std::move(*keyboard));
        auto typed = kiln::simulate_text(simulator, *sent);
        EXPECT_TRUE(typed) << typed.error();
        const std::wstring expected = with_breaks(*sent, c.line_break);
        EXPECT_TRUE(wait_until([&] { return control_text(w.control, c.rich) == expected; }, 30s))
            << "sent " << sent->size() << " bytes; the control holds:\n" << narrow(control_text(w.control, c.rich));
        on_loop(*backend, [&] { DestroyWindow(w.top); });
      });
      EXPECT_EQ(code, 0);
    }
  }
}

// What a window with the focus sees of typed keys, and when the system took
// them: each typed character comes alone, the pause after the one before, and
// with no modifier that the user holds (a held Ctrl would make a Return
// Ctrl+Enter, which sends half a message in many programs).
struct KeySeen {
  UINT message;
  WPARAM key;
  bool control, shift, alt;
};
std::mutex keys_mu;
std::vector<KeySeen> keys_seen;
std::vector<std::chrono::steady_clock::time_point> typed_at;  // each injected key-down of a typed character

LRESULT CALLBACK recording_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // The modifiers' own presses, as they are put back after each character, are not typed keys.
  const bool modifier = (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) &&
                        (wparam == VK_CONTROL || wparam == VK_SHIFT || wparam == VK_MENU || wparam == VK_LWIN ||
                         wparam == VK_RWIN || wparam == 0xE8);
  if (!modifier && (msg == WM_KEYDOWN || msg == WM_CHAR || msg == WM_SYSKEYDOWN || msg == WM_SYSCHAR)) {
    std::lock_guard lock(keys_mu);
    keys_seen.push_back({msg, wparam, GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_SHIFT) < 0,
                         GetKeyState(VK_MENU) < 0});
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK typed_hook(int code, WPARAM wparam, LPARAM lparam) {
  const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  if (code == HC_ACTION && (k->flags & LLKHF_INJECTED) != 0 && wparam == WM_KEYDOWN &&
      (k->vkCode == VK_PACKET || k->vkCode == VK_RETURN || k->vkCode == VK_TAB)) {
    std::lock_guard lock(keys_mu);
    typed_at.push_back(std::chrono::steady_clock::now());
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(WinBackend, TypingPacesEachCharacterAndLiftsEveryHeldModifier) {
  auto backend = kiln::default_backend();
  auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
  int code = run_scenario(*backend, nullptr, [&] {
    struct Target {
      HWND window;
      HHOOK hook;
    };
    Target t = on_loop(*backend, [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = recording_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"kiln-test-keys";
      RegisterClassW(&wc);
      HWND w = CreateWindowExW(0, L"kiln-test-keys", L"kiln-test-keys", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100,
                               400, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      SetForegroundWindow(w);
      SetFocus(w);
      return Target{w, SetWindowsHookExW(WH_KEYBOARD_LL, typed_hook, GetModuleHandleW(nullptr), 0)};
    });
    ASSERT_NE(t.hook, nullptr);
    ASSERT_TRUE(wait_until([&] { return on_loop(*backend, [&] { return GetFocus() == t.window; }); }, 30s));
    auto keyboard = backend->new_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    kiln::KeyboardSimulator simulator(std::move(*keyboard));
    const kiln::platform::TypingPace pace = simulator.impl().typing_pace();
    EXPECT_EQ(pace.characters, 1u);
    EXPECT_GE(pace.pause, 5ms);

    // Held by the user, neither of them a shortcut's: no shortcut was pressed.
    send_keys({{VK_CONTROL, true}, {VK_SHIFT, true}});
    ASSERT_TRUE(wait_until([&] { return down(VK_CONTROL) && down(VK_SHIFT); }, 30s));
    {
      std::lock_guard lock(keys_mu);
      keys_seen.clear();
      typed_at.clear();
    }
    const std::string text = "ab\ncd\te";
    auto typed = kiln::simulate_text(simulator, text);
    EXPECT_TRUE(typed) << typed.error();
    auto seen_chars = [&] {
      std::lock_guard lock(keys_mu);
      return std::count_if(keys_seen.begin(), keys_seen.end(), [](const KeySeen& k) { return k.message == WM_CHAR; });
    };
    EXPECT_TRUE(wait_until([&] { return seen_chars() >= 7; }, 30s)) << seen_chars() << " characters arrived";
    EXPECT_TRUE(wait_until([&] { return down(VK_CONTROL) && down(VK_SHIFT); }, 30s)) << "not held again after";
    send_keys({{VK_SHIFT, false}, {VK_CONTROL, false}});
    on_loop(*backend, [&] {
      UnhookWindowsHookEx(t.hook);
      DestroyWindow(t.window);
    });

    std::lock_guard lock(keys_mu);
    std::wstring chars;
    for (const KeySeen& k : keys_seen) {
      if (k.message == WM_CHAR) chars += static_cast<wchar_t>(k.key);
      EXPECT_FALSE(k.control || k.shift || k.alt)
          << "message " << k.message << " key " << k.key << " with Ctrl " << k.control << " Shift " << k.shift
          << " Alt " << k.alt;
      EXPECT_NE(k.message, WM_SYSKEYDOWN);
    }
    EXPECT_EQ(chars, L"ab\rcd\te");
    ASSERT_EQ(typed_at.size(), 7u);
    for (size_t i = 1; i < typed_at.size(); ++i) {
      EXPECT_GE(typed_at[i] - typed_at[i - 1], pace.pause - 1ms) << "character " << i << " came too soon";
    }
  });
  EXPECT_EQ(code, 0);
}

// Another window that comes to the front while a long text is typed gets
// nothing more: the typing stops at the next chunk and says how far it got.
TEST(WinBackend, ForegroundChangeStopsALongText) {
  auto backend = kiln::default_backend();
  std::string text;
  while (text.size() < 600) text += "abcdefghij";
  int code = run_scenario(*backend, nullptr, [&] {
    // A top-level EDIT: activated, it holds the focus itself, so no key lands
    // in a frame between its activation and its focus.
    TypingTarget other = on_loop(*backend, [] {
      HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN,
                                  100, 450, 640, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      return TypingTarget{edit, edit};
    });
    TypingTarget w = on_loop(*backend, [] { return make_typing_window(L"EDIT", L"kiln-test-typing"); });
    ASSERT_TRUE(wait_until([&] { return on_loop(*backend, [&] { return GetFocus() == w.control; }); }, 30s));
    auto keyboard = backend->new_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    kiln::KeyboardSimulator simulator(std::move(*keyboard));
    std::thread user([&] {
      wait_until([&] { return window_text(w.control).size() >= 100; }, 30s, 1ms);
      on_loop(*backend, [&] { SetForegroundWindow(other.top); });
    });
    auto typed = kiln::simulate_text(simulator, text);
    user.join();
    ASSERT_FALSE(typed);
    const std::string prefix = "Simulate(\"another window came to the front after ";
    ASSERT_EQ(typed.error().rfind(prefix, 0), 0u) << typed.error();
    const size_t reported = std::stoul(typed.error().substr(prefix.size()));
    EXPECT_NE(typed.error().find(" of 600 characters; the rest was not typed"), std::string::npos) << typed.error();
    EXPECT_GE(reported, 100u);
    EXPECT_LT(reported, 600u);
    EXPECT_EQ(reported % simulator.impl().typing_pace().characters, 0u);
    // Everything reported typed arrived, in order, across the two windows
    // (a chunk on its way while the foreground changed may end in the other);
    // nothing after it was typed.
    // The keys already sent may still be on their way through the queue.
    wait_until([&] { return window_text(w.control).size() + window_text(other.control).size() >= reported; }, 30s);
    std::this_thread::sleep_for(300ms);
    const std::wstring first = window_text(w.control), second = window_text(other.control);
    EXPECT_EQ(narrow(first + second), text.substr(0, reported))
        << "first window " << first.size() << ", other " << second.size();
    on_loop(*backend, [&] {
      DestroyWindow(w.top);
      DestroyWindow(other.top);
    });
  });
  EXPECT_EQ(code, 0);
}

// Typing waits for the shortcut's keys; what is still held at the bound is
// lifted for the typing, so the text does not turn into Alt commands, and
// held again after it.
TEST(WinBackend, TypingWaitsForTheShortcutsKeysToBeReleased) {
  auto backend = kiln::default_backend();
  const auto alt_q = kiln::make_shortcut(kiln::modifier::Alt, kiln::KeyCode::KeyQ);
  auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
  int code = run_scenario(*backend, nullptr, [&] {
    auto keyboard = backend->new_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();

    // Nothing held: no wait.
    EXPECT_EQ((*keyboard)->wait_released(alt_q, 5s), 0u);

    // Released while waiting: the wait ends only after the release. No
    // window comes or goes meanwhile: when one takes the X focus, Wine lets
    // go of modifiers that only it holds.
    send_keys({{VK_MENU, true}, {'Q', true}});
    ASSERT_TRUE(wait_until([&] { return down(VK_MENU) && down('Q'); }, 30s));
    std::atomic<bool> released{false};
    std::thread user([&] {
      std::this_thread::sleep_for(300ms);
      released = true;
      send_keys({{'Q', false}, {VK_MENU, false}});
    });
    uint32_t held = (*keyboard)->wait_released(alt_q, 10s);
    bool after_release = released.load();
    user.join();
    EXPECT_EQ(held, 0u);
    EXPECT_TRUE(after_release) << "the wait ended while the keys were still down";

    // Still held at the bound: answered.
    send_keys({{VK_MENU, true}, {'Q', true}, {'Q', false}});
    ASSERT_TRUE(wait_until([&] { return down(VK_MENU) && !down('Q'); }, 30s));
    EXPECT_EQ((*keyboard)->wait_released(alt_q, 200ms), kiln::modifier::Alt);
    send_keys({{VK_MENU, false}});
    ASSERT_TRUE(wait_until([&] { return !down(VK_MENU); }, 30s));

    // Lifted for the typing into a window that has the focus.
    EditWindow w = on_loop(*backend, [] { return make_edit_window(); });
    ASSERT_TRUE(wait_until([&] { return on_loop(*backend, [&] { return GetFocus() == w.edit; }); }, 30s));
    send_keys({{VK_MENU, true}});
    ASSERT_TRUE(wait_until([&] { return down(VK_MENU); }, 30s));
    auto events = unicode_events(u"fäst");
    EXPECT_EQ((*keyboard)->send(events, kiln::modifier::Alt), events.size());
    EXPECT_TRUE(wait_until([&] { return window_text(w.edit) == L"f\u00e4st"; }, 30s)) << narrow(window_text(w.edit));
    // Held again as the user holds it; the menu bar did not take the keys.
    EXPECT_TRUE(wait_until([&] { return down(VK_MENU); }, 30s));
    send_keys({{VK_MENU, false}});
    EXPECT_TRUE(wait_until([&] { return !down(VK_MENU); }, 30s));
    on_loop(*backend, [&] { DestroyWindow(w.top); });
  });
  EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------------------

std::optional<std::wstring> clipboard_text() {
  std::optional<std::wstring> out;
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) std::this_thread::sleep_for(20ms);
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = std::wstring(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

TEST(WinBackend, ClipboardDialogsAndPaths) {
  auto backend = kiln::default_backend();
  std::atomic<int> answered{-1};
  int code = run_scenario(*backend, nullptr, [&] {
    // From a worker thread; read back as any program would.
    const std::string text = "Grüße 😀 € ß\r\nzweite Zeile";
    EXPECT_TRUE(backend->write_clipboard_text(text));
    EXPECT_EQ(clipboard_text(), wide(text));
    EXPECT_TRUE(backend->write_clipboard_text("again"));
    EXPECT_EQ(clipboard_text(), std::wstring(L"again"));

    kiln::platform::DialogRequest ask;
    ask.kind = kiln::platform::DialogRequest::Kind::Ask;
    ask.title = "kiln-test-dialog Äö";
    ask.message = "Konto löschen?";
    ask.level = "warning";
    ask.yes_label = "Konto löschen";
    ask.no_label = "Abbrechen";
    std::atomic<bool> loop_alive{false};
    backend->show_dialog(ask, [&](bool yes) {
      EXPECT_TRUE(backend->on_loop_thread());
      answered = yes ? 1 : 0;
    });
    HWND box = nullptr;
    ASSERT_TRUE(wait_until([&] { return (box = FindWindowW(nullptr, wide(ask.title).c_str())) != nullptr; }, 30s));
    // The loop goes on while the dialog waits for the user.
    on_loop(*backend, [&] { loop_alive = true; });
    EXPECT_TRUE(loop_alive);
    HWND yes = GetDlgItem(box, IDYES);
    HWND no = GetDlgItem(box, IDNO);
    ASSERT_NE(yes, nullptr);
    ASSERT_NE(no, nullptr);
    EXPECT_TRUE(wait_until([&] { return window_text(yes) == wide("Konto löschen"); }, 30s)) << narrow(window_text(yes));
    EXPECT_EQ(window_text(no), L"Abbrechen");
    // A warning's question defaults to no: Return, as a user presses it,
    // must not delete the account.
    PostMessageW(box, WM_KEYDOWN, VK_RETURN, 1);
    PostMessageW(box, WM_KEYUP, VK_RETURN, 1 | (1u << 30) | (1u << 31));
    EXPECT_TRUE(wait_until([&] { return answered.load() == 0; }, 30s)) << "answered " << answered.load();

    // A dialog still open when the loop ends is answered no.
    kiln::platform::DialogRequest confirm;
    confirm.kind = kiln::platform::DialogRequest::Kind::Confirm;
    confirm.title = "kiln-test-confirm";
    confirm.message = "left open";
    backend->show_dialog(confirm, [](bool) {});
    ASSERT_TRUE(wait_until([&] { return FindWindowW(nullptr, L"kiln-test-confirm") != nullptr; }, 30s));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(FindWindowW(nullptr, L"kiln-test-confirm"), nullptr);

  auto exe = backend->executable_dir();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(std::filesystem::exists(*exe / "kiln_win_backend_test.exe"));
  auto tmp = backend->temp_dir();
  ASSERT_TRUE(tmp) << tmp.error();
  EXPECT_TRUE(std::filesystem::is_directory(*tmp));
  auto data = backend->roaming_data_dir();
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(std::filesystem::is_directory(*data));
  EXPECT_EQ(data->filename(), L"Roaming");
  EXPECT_EQ(backend->origin(), "http://kiln.localhost");
}

// A folder named with umlauts and an emoji, as user names often give them.
TEST(WinBackend, PathsWithUmlautsAndEmoji) {
  auto backend = kiln::default_backend();
  auto tmp = backend->temp_dir();
  ASSERT_TRUE(tmp);
  const auto dir = *tmp / std::filesystem::path(wide("Jürgen Müßig 😀"));
  std::filesystem::create_directories(dir);
  // The system takes the temporary folder from the profile's TMP.
  const std::wstring old_tmp = env(L"TMP");
  SetEnvironmentVariableW(L"TMP", dir.c_str());
  auto moved = backend->temp_dir();
  SetEnvironmentVariableW(L"TMP", old_tmp.empty() ? nullptr : old_tmp.c_str());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, dir);
  {
    std::ofstream f(*moved / "murvel_rec.wav", std::ios::binary);
    f << "RIFF";
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "murvel_rec.wav"));
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------

std::vector<char> read_bytes(const std::wstring& path) {
  std::ifstream f(std::filesystem::path(path), std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(WinBackend, CapturesSpeechFromThePipeSource) {
  const std::wstring fifo = env(L"KILN_TEST_MIC_FIFO_WIN");
  const std::wstring speech_file = env(L"KILN_TEST_SPEECH_WIN");
  ASSERT_FALSE(fifo.empty()) << "run through run-win-desktop.sh";
  ASSERT_FALSE(speech_file.empty());
  const std::vector<char> speech = read_bytes(speech_file);  // s16le, 16 kHz, mono
  ASSERT_GT(speech.size(), 16000u);

  auto backend = kiln::default_backend();
  auto devices = backend->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::optional<kiln::AudioDevice> mic;
  std::string names;
  for (auto& d : *devices) {
    std::string name = d.impl().name().value_or("?");
    names += name + "; ";
    if (name == "kiln-test-microphone") mic = d;
  }
  ASSERT_TRUE(mic) << "endpoints: " << names;
  // Wine's default endpoint follows the server's default under a name of its own.
  auto def = backend->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_NE(names.find(def->impl().name().value_or("?") + ";"), std::string::npos) << names;
  auto config = mic->impl().default_capture_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_GE(config->channels, 1);
  EXPECT_GT(config->sample_rate, 0u);
  auto ranges = mic->impl().supported_input_configs();
  ASSERT_TRUE(ranges) << ranges.error();
  ASSERT_FALSE(ranges->empty());
  EXPECT_EQ((*ranges)[0].channels, 1);
  EXPECT_LE((*ranges)[0].min_sample_rate, 16000u);
  EXPECT_GE((*ranges)[0].max_sample_rate, 16000u);
  EXPECT_EQ((*ranges)[0].format, kiln::SampleFormat::F32);

  std::mutex m;
  std::vector<float> samples;
  std::atomic<int> calls{0};
  std::atomic<bool> wrong_thread{false};
  const auto test_thread = std::this_thread::get_id();
  auto stream = mic->impl().open(1, 16000, [&](std::span<const float> data) {
    if (std::this_thread::get_id() == test_thread) wrong_thread = true;
    std::lock_guard lock(m);
    samples.insert(samples.end(), data.begin(), data.end());
    ++calls;
  }, [](const std::string& e) { ADD_FAILURE() << "stream error: " << e; });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());

  // Written as a microphone delivers it, 20 ms at a time: the pipe source
  // passes on whatever arrives at once, and a burst would overrun the
  // capture buffer.
  HANDLE pipe = CreateFileW(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  constexpr size_t kChunk = 640;  // 20 ms of s16le at 16 kHz
  const auto begin = std::chrono::steady_clock::now();
  for (size_t at = 0, n = 0; at < speech.size(); at += kChunk, ++n) {
    std::this_thread::sleep_until(begin + n * 20ms);
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min(kChunk, speech.size() - at));
    ASSERT_TRUE(WriteFile(pipe, speech.data() + at, size, &written, nullptr));
    ASSERT_EQ(written, size);
  }
  CloseHandle(pipe);

  const size_t speech_samples = speech.size() / 2;
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return samples.size() >= speech_samples * 9 / 10;
  }, 60s));
  stream->reset();  // stops and joins the capture thread
  const int after = calls.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), after);
  EXPECT_FALSE(wrong_thread.load());

  // The speech is in what was captured: its loudness and its peak.
  double speech_sum = 0;
  for (size_t i = 0; i + 1 < speech.size(); i += 2) {
    const int16_t s = static_cast<int16_t>(static_cast<uint8_t>(speech[i]) | static_cast<uint8_t>(speech[i + 1]) << 8);
    speech_sum += (s / 32768.0) * (s / 32768.0);
  }
  const double speech_rms = std::sqrt(speech_sum / speech_samples);
  std::lock_guard lock(m);
  double sum = 0, peak = 0;
  for (float s : samples) {
    sum += double(s) * s;
    peak = std::max(peak, std::fabs(double(s)));
  }
  const double rms = std::sqrt(sum / std::max<size_t>(samples.size(), 1));
  EXPECT_GT(speech_rms, 0.01);
  EXPECT_GT(rms, speech_rms * 0.3) << "captured " << samples.size() << " samples";
  EXPECT_GT(peak, 0.1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--hold-hotkey") return hold_hotkey();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
