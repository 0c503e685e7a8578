// Global hot keys: passive key grabs on the X11 root window.
//
// Implements: register_hotkey / unregister_hotkey / set_hotkey_handler. Each
// combination is grabbed four times (with and without Caps Lock and Num Lock
// held) on a connection of our own, whose socket the GLib loop watches, so
// presses and releases arrive on the loop thread. Detectable auto-repeat
// turns a held key into one press and one release.
// Does not implement: Wayland (X11 only; under Wayland only keys typed into
// Xwayland programs would reach the grab, so in practice nothing fires).

#include <set>

#include "linux_backend.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#undef Status  // Xlib's macro would hide kiln::Status

namespace kiln::platform::linux_backend {

namespace {

struct Grab {
  Shortcut shortcut;
  unsigned keycode = 0;
  unsigned mods = 0;
};

// Set while a grab is being checked; other connections' errors go on to the
// handler that was there before.
Display* g_trap_display = nullptr;
int g_trap_error = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_errors(Display* display, XErrorEvent* event) {
  if (display == g_trap_display) {
    if (g_trap_error == 0) g_trap_error = event->error_code;
    return 0;
  }
  return g_previous_handler != nullptr ? g_previous_handler(display, event) : 0;
}

unsigned x_modifiers(uint32_t mods) {
  unsigned m = 0;
  if (mods & modifier::Alt) m |= Mod1Mask;
  if (mods & modifier::Control) m |= ControlMask;
  if (mods & modifier::Shift) m |= ShiftMask;
  if (mods & modifier::Super) m |= Mod4Mask;
  return m;
}

}  // namespace

unsigned long keysym_for_key(KeyCode key) {
  auto k = static_cast<unsigned>(key);
  if (key >= KeyCode::KeyA && key <= KeyCode::KeyZ) return XK_a + (k - static_cast<unsigned>(KeyCode::KeyA));
  if (key >= KeyCode::Digit0 && key <= KeyCode::Digit9) {
    return XK_0 + (k - static_cast<unsigned>(KeyCode::Digit0));
  }
  if (key == KeyCode::Space) return XK_space;
  if (key == KeyCode::Enter) return XK_Return;
  return XK_F1 + (k - static_cast<unsigned>(KeyCode::F1));
}

struct HotkeyState {
  Display* display = nullptr;
  Window root = 0;
  guint watch = 0;
  GIOChannel* channel = nullptr;
  unsigned num_lock = 0;
  bool detectable_repeat = false;
  std::map<uint32_t, Grab> grabs;
  std::set<uint32_t> held;
  std::function<void(uint32_t, ShortcutState)>* handler = nullptr;

  ~HotkeyState() {
    if (watch != 0) g_source_remove(watch);
    if (channel != nullptr) g_io_channel_unref(channel);
    if (display != nullptr) {
      for (auto& [id, g] : grabs) ungrab(g);
      XCloseDisplay(display);
    }
  }

  std::vector<unsigned> variants(unsigned mods) const {
    return {mods, mods | LockMask, mods | num_lock, mods | LockMask | num_lock};
  }

  void ungrab(const Grab& g) {
    for (unsigned m : variants(g.mods)) XUngrabKey(display, static_cast<int>(g.keycode), m, root);
    XSync(display, False);
  }

  // Xlib may have read events while we waited on a reply: hand them out now.
  void drain();
  void deliver(uint32_t id, ShortcutState state) {
    if (handler != nullptr && *handler) (*handler)(id, state);
  }
};

template <>
void ServiceDeleter<HotkeyState>::operator()(HotkeyState* p) const {
  delete p;
}

namespace {

unsigned find_num_lock_mask(Display* display) {
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  ::KeyCode num = XKeysymToKeycode(display, XK_Num_Lock);
  if (map != nullptr && num != 0) {
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[mod * map->max_keypermod + k] == num) mask = 1u << mod;
      }
    }
  }
  if (map != nullptr) XFreeModifiermap(map);
  return mask != 0 ? mask : Mod2Mask;
}

gboolean on_x_readable(GIOChannel*, GIOCondition, gpointer data) {
  static_cast<HotkeyState*>(data)->drain();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void HotkeyState::drain() {
  constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != KeyPress && event.type != KeyRelease) continue;
    unsigned keycode = event.xkey.keycode;
    if (event.type == KeyPress) {
      unsigned mods = event.xkey.state & kRelevant;
      for (auto& [id, g] : grabs) {
        if (g.keycode != keycode || g.mods != mods) continue;
        if (held.contains(id)) break;  // auto-repeat of a held combination
        held.insert(id);
        uint32_t fired = id;
        deliver(fired, ShortcutState::Pressed);
        break;
      }
      continue;
    }
    // Without detectable auto-repeat the server sends release+press pairs
    // with one timestamp while the key is held: swallow both.
    if (!detectable_repeat && XPending(display) > 0) {
      XEvent next;
      XPeekEvent(display, &next);
      if (next.type == KeyPress && next.xkey.keycode == keycode && next.xkey.time == event.xkey.time) {
        XNextEvent(display, &next);
        continue;
      }
    }
    for (auto it = held.begin(); it != held.end(); ++it) {
      auto g = grabs.find(*it);
      if (g == grabs.end() || g->second.keycode != keycode) continue;
      uint32_t fired = *it;
      held.erase(it);
      deliver(fired, ShortcutState::Released);
      break;
    }
  }
}

HotkeyState& LinuxBackend::hotkeys() {
  if (!hotkeys_) {
    hotkeys_.reset(new HotkeyState);
    hotkeys_->handler = &hotkey_handler_;
  }
  return *hotkeys_;
}

void LinuxBackend::set_hotkey_handler(std::function<void(uint32_t id, ShortcutState)> handler) {
  hotkey_handler_ = std::move(handler);
  hotkeys();
}

Status LinuxBackend::register_hotkey(const Shortcut& shortcut) {
  HotkeyState& hk = hotkeys();
  std::string name = shortcut_display(shortcut);
  if (hk.display == nullptr) {
    GdkDisplay* gdk = gdk_display_get_default();
    const char* display_name = gdk != nullptr ? gdk_display_get_name(gdk) : nullptr;
    hk.display = XOpenDisplay(display_name);
    if (hk.display == nullptr) return fail("failed to register shortcut " + name + ": cannot open the X display");
    hk.root = DefaultRootWindow(hk.display);
    hk.num_lock = find_num_lock_mask(hk.display);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(hk.display, True, &supported);
    hk.detectable_repeat = supported != False;
    hk.channel = g_io_channel_unix_new(ConnectionNumber(hk.display));
    hk.watch = g_io_add_watch(hk.channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              on_x_readable, &hk);
  }
  if (hk.grabs.contains(shortcut.id)) {
    return fail("failed to register shortcut " + name + ": it is already registered");
  }
  ::KeyCode keycode = XKeysymToKeycode(hk.display, keysym_for_key(shortcut.key));
  if (keycode == 0) return fail("failed to register shortcut " + name + ": the key is not on this keyboard");
  Grab g{shortcut, keycode, x_modifiers(shortcut.modifiers)};

  XSync(hk.display, False);
  g_trap_display = hk.display;
  g_trap_error = 0;
  g_previous_handler = XSetErrorHandler(trap_errors);
  for (unsigned m : hk.variants(g.mods)) {
    XGrabKey(hk.display, static_cast<int>(keycode), m, hk.root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(hk.display, False);
  int error = g_trap_error;
  XSetErrorHandler(g_previous_handler);
  g_trap_display = nullptr;
  if (error != 0) {
    hk.ungrab(g);  // any variant that did succeed
    hk.drain();
    if (error == BadAccess) {
      return fail("failed to register shortcut " + name +
                  ": the combination is already taken by another program");
    }
    return fail("failed to register shortcut " + name + ": X error " + std::to_string(error));
  }
  hk.grabs.emplace(shortcut.id, g);
  hk.drain();
  return ok();
}

Status LinuxBackend::unregister_hotkey(const Shortcut& shortcut) {
  if (!hotkeys_) return fail("failed to unregister shortcut " + shortcut_display(shortcut) + ": it is not registered");
  HotkeyState& hk = *hotkeys_;
  auto it = hk.grabs.find(shortcut.id);
  if (it == hk.grabs.end()) {
    return fail("failed to unregister shortcut " + shortcut_display(shortcut) + ": it is not registered");
  }
  hk.ungrab(it->second);
  hk.held.erase(shortcut.id);
  hk.grabs.erase(it);
  hk.drain();
  return ok();
}

}  // namespace kiln::platform::linux_backend
