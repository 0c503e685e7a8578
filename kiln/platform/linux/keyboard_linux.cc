// Keyboard simulation with XTest: text typed into the window with the focus.
//
// Implements: new_keyboard, KeyboardImpl::wait_released and send. The release
// wait polls the keyboard as the server sees it (XQueryKeymap): while a key of
// a grabbed combination is down the grab takes all keyboard input, synthetic
// keys included. Modifiers still held are lifted with key-ups for the typing
// and pressed again after it, but only those the key-ups did lift: the server
// ignores XTest releasing a key that another device holds, and pressing such a
// key again would leave it stuck down. UTF-16 units are joined
// into characters; each character is typed with the key the current keymap
// has for it (Shift for the second level). Characters missing from the
// keymap are typed through spare keycodes (those with no symbol): all missing
// symbols of a chunk are bound at once, then the chunk is typed. Clients reload
// their keymap when it changes, so we wait after binding and after typing a
// chunk, and restore the spare keycodes well after the last key; remapping per
// character races that reload and corrupts text.
// Control characters other than Return and Tab are not typed; the key events
// for line feed and tab precede their Unicode events, which are skipped.

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <algorithm>
#include <set>
#include <thread>
#include <unordered_map>

#include "linux_backend.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro would hide kiln::Status

namespace kiln::platform::linux_backend {

namespace {

using namespace std::chrono_literals;

constexpr auto kAfterRebind = 80ms;   // let clients reload the keymap
constexpr auto kAfterChunk = 80ms;    // let clients read the keys with this map
constexpr auto kBeforeRestore = 300ms;
constexpr size_t kMaxSpare = 24;

struct Tap {
  KeySym keysym = NoSymbol;
  size_t events = 0;  // input events this tap stands for
};

struct KeyPlace {
  unsigned keycode = 0;
  bool shift = false;
};

KeySym keysym_for_code_point(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000 | cp;
}

constexpr auto kReleasePoll = 5ms;

using KeyBits = std::array<char, 32>;  // XQueryKeymap's answer, a bit per keycode

bool key_down(const KeyBits& bits, unsigned keycode) {
  return keycode < 256 && (bits[keycode / 8] & (1 << (keycode % 8))) != 0;
}

class XTestKeyboard final : public KeyboardImpl {
 public:
  explicit XTestKeyboard(Display* display) : display_(display) {}
  ~XTestKeyboard() override { XCloseDisplay(display_); }

  uint32_t wait_released(const Shortcut& shortcut, std::chrono::milliseconds bound) override;
  size_t send(const std::vector<KeyEvent>& events, uint32_t lift_modifiers) override;

 private:
  std::vector<Tap> to_taps(const std::vector<KeyEvent>& events) const;
  void tap(const KeyPlace& place);
  size_t type(const std::vector<KeyEvent>& events, const std::function<void()>& after_keys);
  KeyBits query_keys();
  // The keycodes the modifier map gives each kiln::modifier bit.
  std::vector<std::pair<uint32_t, std::vector<unsigned>>> modifier_keys(uint32_t modifiers);
  uint32_t held_modifiers(const KeyBits& bits,
                          const std::vector<std::pair<uint32_t, std::vector<unsigned>>>& keys) const;

  Display* display_;
  unsigned shift_keycode_ = 0;
};

std::vector<Tap> XTestKeyboard::to_taps(const std::vector<KeyEvent>& events) const {
  std::vector<Tap> taps;
  char16_t high = 0;
  for (const KeyEvent& e : events) {
    if (e.kind == KeyEvent::Kind::Return || e.kind == KeyEvent::Kind::Tab) {
      if (e.down) {
        taps.push_back({static_cast<KeySym>(e.kind == KeyEvent::Kind::Return ? XK_Return : XK_Tab), 1});
      } else if (!taps.empty()) {
        taps.back().events += 1;
      }
      continue;
    }
    auto unit = static_cast<char16_t>(e.unit);
    if (!e.down) {
      if (!taps.empty()) taps.back().events += 1;
      continue;
    }
    if (unit >= 0xd800 && unit <= 0xdbff) {
      high = unit;
      taps.push_back({NoSymbol, 1});  // completed by the low surrogate
      continue;
    }
    char32_t cp = unit;
    if (unit >= 0xdc00 && unit <= 0xdfff && high != 0 && !taps.empty() && taps.back().keysym == NoSymbol) {
      cp = 0x10000 + ((static_cast<char32_t>(high) - 0xd800) << 10) + (unit - 0xdc00);
      high = 0;
      taps.back().keysym = keysym_for_code_point(cp);
      taps.back().events += 1;
      continue;
    }
    high = 0;
    // Line feed and tab were typed as keys just before; other controls have no key.
    KeySym ks = (cp < 0x20 || cp == 0x7f) ? 0 : keysym_for_code_point(cp);
    taps.push_back({ks, 1});
  }
  return taps;
}

void XTestKeyboard::tap(const KeyPlace& place) {
  if (place.shift && shift_keycode_ != 0) XTestFakeKeyEvent(display_, shift_keycode_, True, CurrentTime);
  XTestFakeKeyEvent(display_, place.keycode, True, CurrentTime);
  XTestFakeKeyEvent(display_, place.keycode, False, CurrentTime);
  if (place.shift && shift_keycode_ != 0) XTestFakeKeyEvent(display_, shift_keycode_, False, CurrentTime);
}

KeyBits XTestKeyboard::query_keys() {
  KeyBits bits{};
  XQueryKeymap(display_, bits.data());
  return bits;
}

std::vector<std::pair<uint32_t, std::vector<unsigned>>> XTestKeyboard::modifier_keys(uint32_t modifiers) {
  std::vector<std::pair<uint32_t, std::vector<unsigned>>> out;
  XModifierKeymap* map = XGetModifierMapping(display_);
  if (map == nullptr) return out;
  // The rows the hot-key grabs use for these bits.
  const std::pair<uint32_t, int> rows[] = {{modifier::Alt, Mod1MapIndex},
                                           {modifier::Control, ControlMapIndex},
                                           {modifier::Shift, ShiftMapIndex},
                                           {modifier::Super, Mod4MapIndex}};
  for (auto [bit, row] : rows) {
    if ((modifiers & bit) == 0) continue;
    std::vector<unsigned> codes;
    for (int k = 0; k < map->max_keypermod; ++k) {
      ::KeyCode kc = map->modifiermap[row * map->max_keypermod + k];
      if (kc != 0) codes.push_back(kc);
    }
    out.emplace_back(bit, std::move(codes));
  }
  XFreeModifiermap(map);
  return out;
}

uint32_t XTestKeyboard::held_modifiers(const KeyBits& bits,
                                       const std::vector<std::pair<uint32_t, std::vector<unsigned>>>& keys) const {
  uint32_t held = 0;
  for (const auto& [bit, codes] : keys) {
    for (unsigned kc : codes) {
      if (key_down(bits, kc)) held |= bit;
    }
  }
  return held;
}

uint32_t XTestKeyboard::wait_released(const Shortcut& shortcut, std::chrono::milliseconds bound) {
  const auto keys = modifier_keys(shortcut.modifiers);
  const unsigned key = XKeysymToKeycode(display_, keysym_for_key(shortcut.key));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    KeyBits bits = query_keys();
    uint32_t held = held_modifiers(bits, keys);
    bool key_held = key != 0 && key_down(bits, key);
    if (held == 0 && !key_held) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return held;
    std::this_thread::sleep_for(kReleasePoll);
  }
}

size_t XTestKeyboard::send(const std::vector<KeyEvent>& events, uint32_t lift_modifiers) {
  std::vector<unsigned> lifted;
  if (lift_modifiers != 0) {
    KeyBits before = query_keys();
    std::vector<unsigned> down;
    for (const auto& [bit, codes] : modifier_keys(lift_modifiers)) {
      for (unsigned kc : codes) {
        if (key_down(before, kc) && std::find(down.begin(), down.end(), kc) == down.end()) down.push_back(kc);
      }
    }
    for (unsigned kc : down) XTestFakeKeyEvent(display_, kc, False, CurrentTime);
    XSync(display_, False);
    KeyBits after = query_keys();
    for (unsigned kc : down) {
      if (!key_down(after, kc)) lifted.push_back(kc);
    }
  }
  // Put back right after the last key, not after the keymap's restore.
  return type(events, [&] {
    if (lifted.empty()) return;
    for (unsigned kc : lifted) XTestFakeKeyEvent(display_, kc, True, CurrentTime);
    XSync(display_, False);
  });
}

size_t XTestKeyboard::type(const std::vector<KeyEvent>& events, const std::function<void()>& after_keys) {
  std::vector<Tap> taps = to_taps(events);

  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(display_, &min_kc, &max_kc);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display_, static_cast<::KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (map == nullptr || per < 1) {
    after_keys();
    return 0;
  }
  std::unordered_map<KeySym, KeyPlace> places;
  std::vector<unsigned> spare;
  for (int kc = min_kc; kc <= max_kc; ++kc) {
    KeySym* syms = map + static_cast<ptrdiff_t>(kc - min_kc) * per;
    bool empty = true;
    for (int level = 0; level < per; ++level) {
      if (syms[level] != NoSymbol) empty = false;
    }
    if (empty) {
      if (spare.size() < kMaxSpare) spare.push_back(static_cast<unsigned>(kc));
      continue;
    }
    for (int level = 0; level < std::min(per, 2); ++level) {
      if (syms[level] != NoSymbol && !places.contains(syms[level])) {
        places[syms[level]] = {static_cast<unsigned>(kc), level == 1};
      }
    }
  }
  XFree(map);
  shift_keycode_ = XKeysymToKeycode(display_, XK_Shift_L);

  auto known = [&](KeySym ks) -> const KeyPlace* {
    auto it = places.find(ks);
    if (it == places.end() && ks == 0x010020ac) it = places.find(XK_EuroSign);
    return it == places.end() ? nullptr : &it->second;
  };

  size_t sent = 0;
  bool remapped = false;
  size_t i = 0;
  while (i < taps.size()) {
    // The chunk: as many taps as the spare keycodes can carry the missing symbols of.
    std::vector<KeySym> missing;
    size_t end = i;
    for (; end < taps.size(); ++end) {
      KeySym ks = taps[end].keysym;
      if (ks == 0 || known(ks) != nullptr) continue;
      if (std::find(missing.begin(), missing.end(), ks) != missing.end()) continue;
      if (missing.size() == spare.size()) break;
      missing.push_back(ks);
    }
    if (end == i) break;  // no spare keycode at all for this character
    std::unordered_map<KeySym, KeyPlace> bound;
    if (!missing.empty()) {
      for (size_t m = 0; m < missing.size(); ++m) {
        KeySym pair[2] = {missing[m], missing[m]};
        XChangeKeyboardMapping(display_, static_cast<int>(spare[m]), 2, pair, 1);
        bound[missing[m]] = {spare[m], false};
      }
      XSync(display_, False);
      remapped = true;
      std::this_thread::sleep_for(kAfterRebind);
    }
    for (size_t t = i; t < end; ++t) {
      KeySym ks = taps[t].keysym;
      if (ks != 0) {
        const KeyPlace* place = known(ks);
        if (place == nullptr) place = &bound.at(ks);
        tap(*place);
      }
      sent += taps[t].events;
    }
    XSync(display_, False);
    if (!missing.empty()) std::this_thread::sleep_for(kAfterChunk);
    i = end;
  }
  after_keys();
  if (remapped) {
    std::this_thread::sleep_for(kBeforeRestore);
    for (unsigned kc : spare) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, static_cast<int>(kc), 2, none, 1);
    }
    XSync(display_, False);
  }
  return sent;
}

}  // namespace

Result<std::unique_ptr<KeyboardImpl>> LinuxBackend::new_keyboard() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("cannot open the X display for typing");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return fail("the X server has no XTest extension");
  }
  return std::unique_ptr<KeyboardImpl>(new XTestKeyboard(display));
}

}  // namespace kiln::platform::linux_backend
