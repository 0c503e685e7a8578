// Windows and web views: GTK 3 top-level windows, each holding one WebKitGTK
// 4.1 web view.
//
// Implements: create_window (size, minimum/maximum size, resizable,
// decorations, always on top, skip taskbar, focus, visibility, transparency,
// title, position or centring), show/hide/focus/move, primary_monitor,
// eval_script, the page server on the custom scheme of origin(), the page
// transport over the script message handler "kiln" and the scripts in the
// origin's pages only, and every navigation and new window put to the owner
// first (decide-policy).
// Does not implement: fullscreen toggling after creation, shadows, content
// protection, drag and drop settings (WebKit's defaults hold).
//
// Setting: KILN_WEBKIT_SANDBOX=0 turns WebKit's process sandbox (bubblewrap)
// off; it is on otherwise, also as root, where it works on Debian 12.

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>

#include "linux_backend.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status  // Xlib's macro would hide kiln::Status

namespace kiln::platform::linux_backend {

namespace {

constexpr const char* kScheme = "kiln";

// Defines the page side of the transport; the bridge script comes after it.
// Each message starts with the window's token, then the sending document's
// address and a line break: frames and pages of other origins can reach the
// message handler too, but never get this script (it is injected into the
// top frame of the origin's pages only), so they cannot pass for it. WebKit
// does not tell which frame posted; the address comes from the document that
// holds the token, not from the view, which may be on its way elsewhere.
std::string transport_script(const std::string& token) {
  return R"JS((function (token) {
  if (window.__KILN_TRANSPORT__) return;
  var handler = window.webkit.messageHandlers.kiln;
  var post = handler.postMessage.bind(handler);
  var here = window.location;
  Object.defineProperty(window, "__KILN_TRANSPORT__", {
    value: Object.freeze({
      post: function (text) {
        post(token + here.href + "\n" + String(text));
      },
    }),
    writable: false,
    configurable: false,
  });
})(")JS" + token + R"JS(");)JS";
}

std::string random_token() {
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  unsigned char bytes[16] = {};
  urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (!urandom) {
    std::random_device rd;  // the system's source in libstdc++
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

struct Window {
  WindowDefinition def;
  WebViewSetup setup;
  WindowsState* state = nullptr;
  std::string token;  // what the page's messages start with
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;

  ~Window() {
    if (content != nullptr) {
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
    }
  }
};

}  // namespace

struct WindowsState {
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  LinuxBackend* backend = nullptr;
  guint trim_source = 0;  // the heap trim due after the last page load

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* find_view(WebKitWebView* view) {
    for (auto& [label, w] : windows) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }

  ~WindowsState() {
    for (auto& [label, w] : windows) {
      if (w->view != nullptr) g_signal_handlers_disconnect_by_data(w->view, w.get());
      if (w->window != nullptr) {
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        gtk_widget_destroy(w->window);
      }
    }
    windows.clear();
    if (trim_source != 0) g_source_remove(trim_source);
    if (context != nullptr) g_object_unref(context);
  }
};

template <>
void ServiceDeleter<WindowsState>::operator()(WindowsState* p) const {
  delete p;
}

namespace {

bool sandbox_wanted() {
  const char* v = std::getenv("KILN_WEBKIT_SANDBOX");
  return v == nullptr || std::string_view(v) != "0";
}

void finish_with_text(WebKitURISchemeRequest* request, int status, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<WindowsState*>(data);
  Window* w = state->find_view(webkit_uri_scheme_request_get_web_view(request));
  if (w == nullptr && !state->windows.empty()) w = state->windows.begin()->second.get();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (w == nullptr || !w->setup.serve) {
    finish_with_text(request, 404, "no page server for this address");
    return;
  }
  Result<ServedAsset> served = w->setup.serve(uri != nullptr ? uri : "");
  if (!served) {
    finish_with_text(request, 404, served.error());
    return;
  }
  auto* holder = new std::vector<uint8_t>(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      holder->data(), holder->size(),
      [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  if (!served->content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value) || !w->setup.on_message) return;
  char* text = jsc_value_to_string(value);
  std::string_view body = text != nullptr ? text : "";
  if (!body.starts_with(w->token)) {
    g_free(text);
    warn("webview " + w->def.label + ": dropped a message that did not come from the page");
    return;
  }
  body.remove_prefix(w->token.size());
  const size_t line_end = body.find('\n');
  if (line_end == std::string_view::npos) {
    g_free(text);
    return;
  }
  PageMessage message;
  message.window_label = w->def.label;
  message.webview_label = w->def.label;
  message.page_url = std::string(body.substr(0, line_end));
  message.body = std::string(body.substr(line_end + 1));
  g_free(text);
  w->setup.on_message(message);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->setup.on_close_requested && w->setup.on_close_requested()) return TRUE;  // kept
  return FALSE;
}

// A window the owner let close is gone: forget it, so later calls fail cleanly.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->window = nullptr;
  w->view = nullptr;
  w->state->windows.erase(w->def.label);  // frees w
}

// A crashed web process leaves a blank window: say so and load the page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  warn("webview " + w->def.label + ": the web process ended (" +
       (reason == WEBKIT_WEB_PROCESS_CRASHED ? std::string("crashed") : std::string("out of memory or ended")) +
       "); reloading");
  webkit_web_view_load_uri(view, w->setup.start_url.c_str());
}

// Only into the top frame of the origin's own pages.
void add_user_script(WebKitUserContentManager* content, const std::string& source, const std::string& origin) {
  const std::string pattern = origin + "/*";
  const gchar* const allowed[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

int to_px(double logical) { return static_cast<int>(logical + 0.5); }

// Without an icon of its own the window shows the desktop's generic one in
// the taskbar and the window switcher. GTK writes it to _NET_WM_ICON.
void set_window_icon(GtkWindow* window, const std::optional<ImageView>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0) return;
  if (icon->rgba.size() != size_t{icon->width} * icon->height * 4) {
    warn("window icon: " + std::to_string(icon->rgba.size()) + " bytes do not make " +
         std::to_string(icon->width) + " x " + std::to_string(icon->height) + " pixels");
    return;
  }
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// The web views keep their data (storage, cookies) and cache in folders named
// by the application's identifier, not in WebKit's per-program default.
WebKitWebContext* new_web_context(const std::string& identifier) {
  if (identifier.empty()) return webkit_web_context_new();
  gchar* data = g_build_filename(g_get_user_data_dir(), identifier.c_str(), "webview", nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

WebKitWebContext* make_context(WindowsState* state, const std::string& identifier) {
  WebKitWebContext* context = new_web_context(identifier);
  webkit_web_context_set_sandbox_enabled(context, sandbox_wanted() ? TRUE : FALSE);
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, so module scripts, fetch and storage work on it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

}  // namespace

namespace {

// Serving a page frees its decoded files once the view has read them, but
// the freed pages stay in the heap. An idle process holds on to them for
// good, so once the loads are over (no load has finished for two seconds)
// they go back to the system.
gboolean trim_heap(gpointer data) {
  static_cast<WindowsState*>(data)->trim_source = 0;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

// Every navigation of every frame, and every new window, is asked for first:
// the owner keeps the view on its own pages.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's own choice
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest request;
  request.url = uri != nullptr ? uri : "";
  request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  request.user_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_is_user_gesture(action);
  const bool goes_on = w->setup.on_navigation
                           ? w->setup.on_navigation(request)
                           : !request.new_window && request.url.starts_with(w->setup.origin + "/");
  if (goes_on) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* state = static_cast<Window*>(data)->state;
  if (state->trim_source != 0) g_source_remove(state->trim_source);
  state->trim_source = g_timeout_add_seconds(2, trim_heap, state);
}

}  // namespace

Status LinuxBackend::create_window(const WindowDefinition& def, WebViewSetup setup) {
  if (!windows_) {
    windows_.reset(new WindowsState);
    windows_->backend = this;
  }
  WindowsState& state = *windows_;
  if (state.find(def.label) != nullptr) return fail("a window labelled " + def.label + " already exists");

  auto w = std::make_unique<Window>();
  w->state = &state;
  w->def = def;
  w->setup = std::move(setup);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = win;
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, def.title.c_str());
  set_window_icon(gw, w->setup.icon);
  gtk_window_set_default_size(gw, to_px(def.width), to_px(def.height));
  gtk_window_set_resizable(gw, def.resizable ? TRUE : FALSE);
  // A window that cannot be resized takes the size of what it holds; this
  // one may be shown before its web view is in it.
  if (!def.resizable) gtk_widget_set_size_request(win, to_px(def.width), to_px(def.height));
  GdkGeometry hints{};
  int hint_mask = 0;
  if (def.min_width || def.min_height) {
    hints.min_width = to_px(def.min_width.value_or(0));
    hints.min_height = to_px(def.min_height.value_or(0));
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (def.max_width || def.max_height) {
    hints.max_width = to_px(def.max_width.value_or(G_MAXSHORT));
    hints.max_height = to_px(def.max_height.value_or(G_MAXSHORT));
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  if (hint_mask != 0) gtk_window_set_geometry_hints(gw, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
  gtk_window_set_decorated(gw, def.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(gw, def.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(gw, def.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gw, def.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(gw, def.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(gw, def.focusable ? TRUE : FALSE);
  // A window that is not focused when created must not take the focus when
  // shown later either: the indicator appears while the user types elsewhere.
  gtk_window_set_focus_on_map(gw, def.focus ? TRUE : FALSE);
  if (def.visible_on_all_workspaces) gtk_window_stick(gw);
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  if (def.x && def.y) {
    gtk_window_move(gw, to_px(*def.x), to_px(*def.y));
  } else if (def.center) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  if (def.maximized) gtk_window_maximize(gw);
  if (def.fullscreen) gtk_window_fullscreen(gw);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());

  // A shown window maps first: starting the web engine and its processes
  // takes longer than everything else before it, and the window need not
  // wait for that. The flush sends the map now, not when the loop next runs.
  if (def.visible) {
    gtk_widget_show(win);
    if (def.focus) gtk_window_present(gw);
    gdk_display_flush(gtk_widget_get_display(win));
  }

  if (state.context == nullptr) state.context = make_context(&state, w->setup.identifier);
  w->content = webkit_user_content_manager_new();
  w->token = random_token();
  add_user_script(w->content, transport_script(w->token), w->setup.origin);
  for (const auto& script : w->setup.init_scripts) add_user_script(w->content, script, w->setup.origin);
  g_signal_connect(w->content, "script-message-received::kiln", G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler(w->content, "kiln");

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context,
                                         "user-content-manager", w->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, def.devtools.value_or(false) ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(settings, def.javascript_disabled ? FALSE : TRUE);
  if (def.user_agent) webkit_settings_set_user_agent(settings, def.user_agent->c_str());
  if (def.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
    // Left to WebKit's accelerated painting: painted without it, a transparent
    // view lays each update over the frames before it, so whatever the new
    // frame leaves transparent, or paints only partly opaque, still shows
    // them.
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  gtk_widget_show(GTK_WIDGET(w->view));
  // Keys typed into the window go to the page. A window shown before its
  // view was in it has no focus widget yet; a hidden one picks the view
  // when it is first shown.
  if (def.visible) gtk_widget_grab_focus(GTK_WIDGET(w->view));
  webkit_web_view_load_uri(w->view, w->setup.start_url.c_str());
  // Realised but unmapped: the page loads and subscribes before the first show.
  if (!def.visible) gtk_widget_realize(win);
  state.windows.emplace(def.label, std::move(w));
  return ok();
}

Status LinuxBackend::show_window(const std::string& label) {
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr) return fail("window not found: " + label);
  gtk_widget_show(w->window);
  return ok();
}

Status LinuxBackend::hide_window(const std::string& label) {
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr) return fail("window not found: " + label);
  gtk_widget_hide(w->window);
  return ok();
}

Status LinuxBackend::focus_window(const std::string& label) {
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr) return fail("window not found: " + label);
  // GTK stamps a present with the last input this program saw; the X server
  // ignores it once another window took the focus after that (the tray's
  // "Show Settings" while the user types elsewhere). Stamp it with now.
  GdkWindow* gdk_window = gtk_widget_get_window(w->window);
  const guint32 now = gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window) ? gdk_x11_get_server_time(gdk_window)
                                                                              : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(w->window), now);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return ok();
}

Status LinuxBackend::set_window_position(const std::string& label, LogicalPosition pos) {
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr) return fail("window not found: " + label);
  gtk_window_move(GTK_WINDOW(w->window), to_px(pos.x), to_px(pos.y));
  return ok();
}

// The X input focus, asked on the loop's own connection: a keyboard's
// connection of its own takes a round of connection set-up first.
uint64_t LinuxBackend::foreground_window() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(GDK_DISPLAY_XDISPLAY(display), &focus, &revert);
  return focus == PointerRoot ? 0 : focus;  // focus under the pointer names no window
}

Result<std::optional<Monitor>> LinuxBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return std::optional<Monitor>{};
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor m;
  m.physical_width = static_cast<uint32_t>(geometry.width * scale);
  m.physical_height = static_cast<uint32_t>(geometry.height * scale);
  m.scale_factor = scale;
  return std::optional<Monitor>(m);
}

void LinuxBackend::eval_script(const std::string& label, const std::string& script) {
  if (!on_loop_thread()) {
    // Answers and events may come from task threads; the view is the loop's.
    post([this, label, script] { eval_script(label, script); });
    return;
  }
  Window* w = windows_ ? windows_->find(label) : nullptr;
  if (w == nullptr) return;
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kiln::platform::linux_backend
