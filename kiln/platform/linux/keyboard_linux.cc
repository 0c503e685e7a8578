// Keyboard simulation with XTest: text typed into the window with the focus.
//
// Implements: new_keyboard, KeyboardImpl::wait_released, send, foreground,
// is_own_window and activate. The release
// wait polls the keyboard as the server sees it (XQueryKeymap): while a key of
// a grabbed combination is down the grab takes all keyboard input, synthetic
// keys included. Modifiers still held are lifted with key-ups for the typing
// and pressed again after it, but only those the key-ups did lift: the server
// ignores XTest releasing a key that another device holds, and pressing such a
// key again would leave it stuck down. UTF-16 units are joined
// into characters; each character is typed with the key the current keymap
// has for it (Shift for the second level).
//
// Characters missing from the keymap are bound to spare keycodes (those with
// no symbol). A client reads a key event with the keymap it fetches after the
// change notices queued before that event, whenever it gets to them; so a
// keycode bound once is typed at once, but changing it again may turn a key
// the client has not read yet into another character or none. Bindings are
// therefore kept for later batches (shared by every keyboard of the backend)
// and put back only when the backend goes; a bound keycode is taken for
// another character only when no spare one is left, and only once it has not
// been typed for a while.
// Control characters are not typed as characters; line breaks and tabs come
// as the Return and Tab keys.
//
// The foreground is the X input focus. Whether a window is this process's and
// bringing one to the front go through a connection of their own (XCB), whose
// errors come back as answers: the window asked about may be gone, and Xlib
// would hand such an error to the process-wide handler. With a window manager
// the window is asked for with _NET_ACTIVE_WINDOW; without one it is raised
// and given the input focus directly.

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "linux_backend.h"

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#undef Status  // Xlib's macro would hide kiln::Status

namespace kiln::platform::linux_backend {

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// How long a client may take to read a key before its keycode changes again.
constexpr auto kSettle = 1s;
// Empty keycodes left to other typing tools.
constexpr size_t kLeaveFree = 4;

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

}  // namespace

struct SpareKeys {
  struct Binding {
    unsigned keycode = 0;
    KeySym keysym = NoSymbol;
    Clock::time_point last_typed{};
    bool unsynced = false;  // typed since the last XSync
  };
  std::mutex typing;  // one batch at a time
  std::vector<Binding> bindings;

  ~SpareKeys();
};

// Puts the bound keycodes back to empty once the last keys on them had time to be read.
SpareKeys::~SpareKeys() {
  if (bindings.empty()) return;
  Clock::time_point last{};
  for (const Binding& b : bindings) last = std::max(last, b.last_typed);
  std::this_thread::sleep_until(std::min(last + kSettle, Clock::now() + kSettle));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  for (const Binding& b : bindings) {
    int per = 0;
    KeySym* now = XGetKeyboardMapping(display, static_cast<::KeyCode>(b.keycode), 1, &per);
    // Only what is still ours: a new layout may have taken the keycode.
    const bool ours = now != nullptr && per >= 1 && now[0] == b.keysym;
    if (now != nullptr) XFree(now);
    if (!ours) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display, static_cast<int>(b.keycode), 2, none, 1);
  }
  XSync(display, False);
  XCloseDisplay(display);
}

namespace {

class XTestKeyboard final : public KeyboardImpl {
 public:
  XTestKeyboard(Display* display, std::shared_ptr<SpareKeys> spare) : display_(display), spare_(std::move(spare)) {}
  ~XTestKeyboard() override {
    if (xcb_ != nullptr) xcb_disconnect(xcb_);
    XCloseDisplay(display_);
  }

  uint32_t wait_released(const Shortcut& shortcut, std::chrono::milliseconds bound) override;
  size_t send(const std::vector<KeyEvent>& events, uint32_t lift_modifiers) override;
  uint64_t foreground() override;
  bool is_own_window(uint64_t window) override;
  Status activate(uint64_t window) override;

 private:
  xcb_connection_t* xcb();
  xcb_atom_t atom(const char* name);
  // The property's first 32-bit value; none when the window lacks it or is gone.
  std::optional<uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);

  xcb_connection_t* xcb_ = nullptr;
  std::vector<Tap> to_taps(const std::vector<KeyEvent>& events) const;
  void tap(const KeyPlace& place);
  size_t type(const std::vector<KeyEvent>& events, const std::function<void()>& after_keys);
  KeyBits query_keys();
  // The keycodes the modifier map gives each kiln::modifier bit.
  std::vector<std::pair<uint32_t, std::vector<unsigned>>> modifier_keys(uint32_t modifiers);
  uint32_t held_modifiers(const KeyBits& bits,
                          const std::vector<std::pair<uint32_t, std::vector<unsigned>>>& keys) const;

  // XSync, then the keys typed on bound keycodes count as delivered now.
  void sync();

  Display* display_;
  std::shared_ptr<SpareKeys> spare_;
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

void XTestKeyboard::sync() {
  XSync(display_, False);
  const auto now = Clock::now();
  for (SpareKeys::Binding& b : spare_->bindings) {
    if (b.unsynced) b.last_typed = now;
    b.unsynced = false;
  }
}

size_t XTestKeyboard::type(const std::vector<KeyEvent>& events, const std::function<void()>& after_keys) {
  std::vector<Tap> taps = to_taps(events);
  std::lock_guard lock(spare_->typing);
  auto& bindings = spare_->bindings;

  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(display_, &min_kc, &max_kc);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display_, static_cast<::KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (map == nullptr || per < 1) {
    if (map != nullptr) XFree(map);
    after_keys();
    return 0;
  }
  auto syms_of = [&](unsigned kc) { return map + static_cast<ptrdiff_t>(kc - static_cast<unsigned>(min_kc)) * per; };
  // Forget bindings someone else changed since (a new layout, another tool).
  std::erase_if(bindings, [&](const SpareKeys::Binding& b) {
    return b.keycode < static_cast<unsigned>(min_kc) || b.keycode > static_cast<unsigned>(max_kc) ||
           syms_of(b.keycode)[0] != b.keysym;
  });
  auto bound_at = [&](unsigned kc) {
    return std::find_if(bindings.begin(), bindings.end(), [&](const auto& b) { return b.keycode == kc; });
  };
  std::unordered_map<KeySym, KeyPlace> places;
  std::vector<unsigned> empty;
  for (int kc = min_kc; kc <= max_kc; ++kc) {
    if (bound_at(static_cast<unsigned>(kc)) != bindings.end()) continue;
    KeySym* syms = syms_of(static_cast<unsigned>(kc));
    if (std::all_of(syms, syms + per, [](KeySym k) { return k == NoSymbol; })) {
      empty.push_back(static_cast<unsigned>(kc));
      continue;
    }
    for (int level = 0; level < std::min(per, 2); ++level) {
      if (syms[level] != NoSymbol && !places.contains(syms[level])) {
        places[syms[level]] = {static_cast<unsigned>(kc), level == 1};
      }
    }
  }
  XFree(map);
  // A key of the layout wins over a binding of ours for the same symbol.
  for (const SpareKeys::Binding& b : bindings) places.try_emplace(b.keysym, KeyPlace{b.keycode, false});
  shift_keycode_ = XKeysymToKeycode(display_, XK_Shift_L);
  // Leave a few empty keycodes of all those we could hold to other tools.
  const size_t spare_total = empty.size() + bindings.size();
  const size_t ours_at_most = spare_total - std::min(kLeaveFree, spare_total / 2);
  empty.resize(ours_at_most > bindings.size() ? std::min(empty.size(), ours_at_most - bindings.size()) : 0);

  auto lookup = [&](KeySym ks) -> KeySym {
    if (ks == 0x010020ac && !places.contains(ks) && places.contains(XK_EuroSign)) return XK_EuroSign;
    return ks;
  };
  auto bind = [&](unsigned kc, KeySym ks) {
    KeySym pair[2] = {ks, ks};
    XChangeKeyboardMapping(display_, static_cast<int>(kc), 2, pair, 1);
  };

  // Every missing symbol of the batch that an empty keycode can take, bound at once.
  for (const Tap& t : taps) {
    if (empty.empty()) break;
    KeySym ks = lookup(t.keysym);
    if (ks == 0 || places.contains(ks)) continue;
    unsigned kc = empty.front();
    empty.erase(empty.begin());
    bind(kc, ks);
    bindings.push_back({kc, ks, Clock::time_point{}, false});  // nothing typed on it yet
    places[ks] = {kc, false};
  }
  sync();

  // The binding to give up when nothing is free: the one that is safe to change
  // soonest; among those safe now, one the rest of the batch needs last or not at all.
  auto victim = [&](size_t from) {
    const auto now = Clock::now();
    auto best = bindings.end();
    Clock::duration best_wait{};
    size_t best_next = 0;
    for (auto it = bindings.begin(); it != bindings.end(); ++it) {
      const Clock::duration wait = std::max(Clock::duration::zero(), it->last_typed + kSettle - now);
      size_t next = std::numeric_limits<size_t>::max();
      for (size_t t = from; t < taps.size(); ++t) {
        if (lookup(taps[t].keysym) == it->keysym) {
          next = t;
          break;
        }
      }
      if (best == bindings.end() || wait < best_wait || (wait == best_wait && next > best_next)) {
        best = it;
        best_wait = wait;
        best_next = next;
      }
    }
    return best;
  };

  size_t sent = 0;
  for (size_t t = 0; t < taps.size(); ++t) {
    KeySym ks = lookup(taps[t].keysym);
    if (ks != 0) {
      auto place = places.find(ks);
      if (place == places.end()) {
        sync();  // the keys typed so far count for the choice
        auto it = victim(t);
        if (it == bindings.end()) break;  // no spare keycode at all
        std::this_thread::sleep_until(it->last_typed + kSettle);
        if (auto old = places.find(it->keysym); old != places.end() && old->second.keycode == it->keycode) {
          places.erase(old);
        }
        bind(it->keycode, ks);
        XSync(display_, False);
        it->keysym = ks;
        place = places.emplace(ks, KeyPlace{it->keycode, false}).first;
      }
      tap(place->second);
      if (auto b = bound_at(place->second.keycode); b != bindings.end()) b->unsynced = true;
    }
    sent += taps[t].events;
  }
  sync();
  after_keys();
  return sent;
}

}  // namespace

uint64_t XTestKeyboard::foreground() {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus == PointerRoot ? 0 : focus;  // focus under the pointer names no window
}

xcb_connection_t* XTestKeyboard::xcb() {
  if (xcb_ == nullptr) {
    xcb_ = xcb_connect(DisplayString(display_), nullptr);
    if (xcb_connection_has_error(xcb_) != 0) {
      xcb_disconnect(xcb_);
      xcb_ = nullptr;
    }
  }
  return xcb_;
}

xcb_atom_t XTestKeyboard::atom(const char* name) {
  auto* reply = xcb_intern_atom_reply(xcb_, xcb_intern_atom(xcb_, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                      nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

std::optional<uint32_t> XTestKeyboard::cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_get_property_reply(xcb_, xcb_get_property(xcb_, 0, window, property, type, 0, 1), &error);
  std::free(error);
  if (reply == nullptr) return std::nullopt;
  std::optional<uint32_t> value;
  if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
    value = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return value;
}

bool XTestKeyboard::is_own_window(uint64_t window) {
  if (window == 0 || window > 0xffffffffu || xcb() == nullptr) return false;
  const xcb_atom_t pid_atom = atom("_NET_WM_PID");
  // The focus may be on a child of the top-level window that carries the pid.
  auto w = static_cast<xcb_window_t>(window);
  for (int depth = 0; depth < 16 && w != XCB_WINDOW_NONE; ++depth) {
    if (auto pid = cardinal(w, pid_atom, XCB_ATOM_CARDINAL)) return *pid == static_cast<uint32_t>(getpid());
    auto* tree = xcb_query_tree_reply(xcb_, xcb_query_tree(xcb_, w), nullptr);
    if (tree == nullptr) return false;
    const xcb_window_t parent = tree->parent, root = tree->root;
    std::free(tree);
    if (parent == root) return false;
    w = parent;
  }
  return false;
}

Status XTestKeyboard::activate(uint64_t window) {
  if (window == 0 || window > 0xffffffffu || xcb() == nullptr) return fail("the window to type into is gone");
  const auto w = static_cast<xcb_window_t>(window);
  auto* attributes = xcb_get_window_attributes_reply(xcb_, xcb_get_window_attributes(xcb_, w), nullptr);
  if (attributes == nullptr) return fail("the window to type into is gone");
  const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attributes);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb_)).data->root;
  const bool managed = cardinal(root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).has_value();
  if (managed) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;  // asked for by the user's tool, not by an application
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(xcb_, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(xcb_);
    return ok();
  }
  if (!viewable) return fail("the window to type into did not come to the front");
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(xcb_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_generic_error_t* error =
      xcb_request_check(xcb_, xcb_set_input_focus_checked(xcb_, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME));
  if (error != nullptr) {
    std::free(error);
    return fail("the window to type into did not come to the front");
  }
  return ok();
}

Result<std::unique_ptr<KeyboardImpl>> LinuxBackend::new_keyboard() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("cannot open the X display for typing");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return fail("the X server has no XTest extension");
  }
  std::shared_ptr<SpareKeys> spare;
  {
    std::lock_guard lock(keyboard_mutex_);
    if (!spare_keys_) spare_keys_ = std::make_shared<SpareKeys>();
    spare = spare_keys_;
  }
  return std::unique_ptr<KeyboardImpl>(new XTestKeyboard(display, std::move(spare)));
}

}  // namespace kiln::platform::linux_backend
