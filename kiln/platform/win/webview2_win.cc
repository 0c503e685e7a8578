// The web view of each window: a WebView2 controller in the window's HWND.
//
// One environment serves the whole program; it is created on the first
// window's request and each window's controller follows once it is there.
// The application origin (http://kiln.localhost) is answered by our page
// server through a WebResourceRequested filter; other hosts are left to the
// runtime. Pages post to us with chrome.webview.postMessage; a message counts
// only when its sender's address is one of our pages. Scripts for a page wait
// in order while it loads.
//
// Implements: creation, bounds, visibility, eval, the page server, the
// transport and the bridge in the top frame of our pages only, every
// navigation of the page and its frames put to the owner first (a refused one
// is cancelled), transparency, settings (scripts, context menu and developer
// tools in debug builds only, zoom keys), refused new windows, reloading
// after a crashed page and restarting after a crashed browser (at most three
// times a minute: a runtime that keeps crashing ends the program with the
// runtime dialog, which offers Microsoft's download page), the keyboard
// focus moved into the page when its window gets it, and the window's moves
// told to the runtime (it places drop-down lists and IME windows by them).
// A window that must never take the foreground keeps its web view visible
// throughout: the runtime activates an inactive window whose web view turns
// from hidden to visible. Hiding the window hides the web view with it.
// Does not implement: the user agent.

#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>

#include "text_win.h"
#include "webview2_abi.h"
#include "webview2_loader_win.h"
#include "webview_win.h"
#include "win_backend.h"

namespace kiln::platform::win {

using namespace wv2;

namespace {

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

constexpr wchar_t kDeferClass[] = L"KilnWebViewDefer";
constexpr UINT kDeferMessage = WM_APP + 40;
constexpr int kMoveFocusProgrammatic = 0;  // COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC

// Holds one reference to a COM object.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr& o) {
    ComPtr copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~ComPtr() { reset(); }
  // Takes over a reference that is already counted (an out parameter's).
  static ComPtr adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  static ComPtr share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A handler object for one of the runtime's callback interfaces (IUnknown and
// an Invoke of two arguments). Like any COM object it is freed by Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Iface, class A, class B>
class Handler final : public Iface {
 public:
  Handler(const GUID& iid, std::function<HRESULT(A, B)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_ ? fn_(a, b) : S_OK; }

 private:
  ~Handler() = default;  // only Release frees it
  GUID iid_;
  std::function<HRESULT(A, B)> fn_;
  ULONG refs_ = 1;
};
#pragma GCC diagnostic pop

template <class Iface, class A, class B>
ComPtr<Iface> make_handler(HRESULT (STDMETHODCALLTYPE Iface::*)(A, B), const GUID& iid,
                           std::type_identity_t<std::function<HRESULT(A, B)>> fn) {
  return ComPtr<Iface>::adopt(new Handler<Iface, A, B>(iid, std::move(fn)));
}

// Takes a string the runtime allocated.
std::string take(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = to_utf8(text);
  CoTaskMemFree(text);
  return out;
}

// Defines the page side of the transport; the bridge script comes after it.
// The runtime runs document scripts in every top-level document and frame:
// only the top frame of a page of origin gets the transport.
std::string transport_script(const std::string& origin) {
  return R"JS((function (origin) {
  if (window.__KILN_TRANSPORT__) return;
  var here = window.location;
  if (window.top !== window || here.protocol + "//" + here.host !== origin) return;
  var webview = window.chrome && window.chrome.webview;
  if (!webview || typeof webview.postMessage !== "function") return;
  Object.defineProperty(window, "__KILN_TRANSPORT__", {
    value: Object.freeze({
      post: function (text) { webview.postMessage(String(text)); },
    }),
    writable: false,
    configurable: false,
  });
})()JS" + Json(origin).dump() + ");";
}

// Exactly the origin, or the origin followed by "/", "?" or "#":
// "http://kiln.localhost.example.net" must not pass for "http://kiln.localhost".
bool is_our_page(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

struct WebViewHost {
  uint64_t id = 0;
  HWND hwnd = nullptr;
  WindowDefinition def;
  WebViewSetup setup;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  bool creating = false;
  RECT bounds{};
  bool visible = false;
  bool focus_pending = false;       // the window got the focus before the controller was there
  bool loading = true;              // until the page's navigation completes
  size_t scripts_to_install = 0;     // document scripts not yet confirmed
  std::deque<std::string> pending;  // scripts waiting for the page
};

namespace {

struct Runtime {
  enum class State { Unknown, Starting, Ready, Failed } state = State::Unknown;
  std::optional<WebView2Runtime> found;
  std::string error;  // why there are no pages, once Failed
  std::filesystem::path user_data_dir;
  ComPtr<ICoreWebView2Environment> env;
  uint64_t generation = 0;  // one per environment started
  std::deque<std::chrono::steady_clock::time_point> restarts;  // within the last minute
  std::map<uint64_t, WebViewHost*> hosts;
  uint64_t next_id = 1;
  HWND defer_window = nullptr;
  std::deque<std::function<void()>> deferred;
};

// Loop thread only. Never freed: the runtime may call back after the windows are gone.
Runtime& runtime() {
  static Runtime* rt = new Runtime;
  return *rt;
}

WebViewHost* find_host(uint64_t id) {
  auto& hosts = runtime().hosts;
  auto it = hosts.find(id);
  return it == hosts.end() ? nullptr : it->second;
}

LRESULT CALLBACK defer_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kDeferMessage) {
    Runtime& rt = runtime();
    while (!rt.deferred.empty()) {
      auto fn = std::move(rt.deferred.front());
      rt.deferred.pop_front();
      if (fn) fn();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Runs fn from the message loop, after the runtime's callback that asked for
// it has returned: page commands may open modal dialogs, which must not run
// inside the runtime's event handlers.
void defer(std::function<void()> fn) {
  Runtime& rt = runtime();
  if (rt.defer_window == nullptr) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = defer_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kDeferClass;
    RegisterClassExW(&wc);
    rt.defer_window = CreateWindowExW(0, kDeferClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
  }
  bool was_empty = rt.deferred.empty();
  rt.deferred.push_back(std::move(fn));
  if (was_empty && (rt.defer_window == nullptr || !PostMessageW(rt.defer_window, kDeferMessage, 0, 0))) {
    // No window to post to: run now rather than never.
    defer_proc(nullptr, kDeferMessage, 0, 0);
  }
}

constexpr size_t kRestartsPerMinute = 3;

// Why there are no pages, with the runtime's download address; the address
// opens when the user says yes.
void show_runtime_dialog(const std::string& text) {
  const std::string shown = text + "\n\nThe WebView2 Runtime can be downloaded from Microsoft at " +
                            kRuntimeDownloadAddress + "\n\nOpen this address now?";
  int answer = MessageBoxW(nullptr, to_utf16(shown).c_str(), to_utf16(kMissingRuntimeTitle).c_str(),
                           MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND);
  if (answer == IDYES) {
    ShellExecuteW(nullptr, L"open", to_utf16(kRuntimeDownloadAddress).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
}

// Without an environment no window can ever show its page.
std::string describe_environment_failure(HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return kMissingRuntimeText;
  return "The WebView2 runtime could not start: " + hresult_text(hr);
}

void execute(WebViewHost& host, const std::string& script) {
  static const auto done = make_handler(&ICoreWebView2ExecuteScriptCompletedHandler::Invoke,
                                        IID_ICoreWebView2ExecuteScriptCompletedHandler,
                                        [](HRESULT, LPCWSTR) { return S_OK; });
  HRESULT hr = host.view->ExecuteScript(to_utf16(script).c_str(), done.get());
  if (FAILED(hr)) warn("webview " + host.def.label + ": a script did not run: " + hresult_text(hr));
}

void flush(WebViewHost& host) {
  while (host.view && !host.loading && !host.pending.empty()) {
    std::string script = std::move(host.pending.front());
    host.pending.pop_front();
    execute(host, script);
  }
}

void navigate(WebViewHost& host) {
  host.loading = true;
  HRESULT hr = host.view->Navigate(to_utf16(host.setup.start_url).c_str());
  if (FAILED(hr)) warn("webview " + host.def.label + ": cannot load " + host.setup.start_url + ": " + hresult_text(hr));
}

HRESULT serve_request(WebViewHost& host, ICoreWebView2WebResourceRequestedEventArgs* args) {
  Runtime& rt = runtime();
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw = nullptr;
  if (FAILED(request->get_Uri(&raw))) return S_OK;
  std::string url = take(raw);
  // The filter names our origin only; this keeps a look-alike host out all the same.
  if (!is_our_page(url, host.setup.origin) || !rt.env) return S_OK;

  int status = 200;
  std::wstring reason = L"OK";
  std::string content_type;
  std::vector<uint8_t> body;
  Result<ServedAsset> served = host.setup.serve ? host.setup.serve(url) : fail("no page server for this address");
  if (served) {
    content_type = served->content_type;
    body = std::move(served->bytes);
  } else {
    status = 404;
    reason = L"Not Found";
    content_type = "text/plain; charset=utf-8";
    body.assign(served.error().begin(), served.error().end());
  }
  // The stream keeps a copy of the bytes.
  IStream* raw_stream = SHCreateMemStream(body.empty() ? nullptr : body.data(), static_cast<UINT>(body.size()));
  ComPtr<IStream> stream = ComPtr<IStream>::adopt(raw_stream);
  if (!stream) {
    warn("webview " + host.def.label + ": no memory for the answer to " + url);
    return S_OK;
  }
  std::wstring headers;
  if (!content_type.empty()) headers = L"Content-Type: " + to_utf16(content_type);
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT hr = rt.env->CreateWebResourceResponse(stream.get(), status, reason.c_str(), headers.c_str(), response.put());
  if (FAILED(hr) || !response) {
    warn("webview " + host.def.label + ": cannot answer " + url + ": " + hresult_text(hr));
    return S_OK;
  }
  args->put_Response(response.get());
  return S_OK;
}

HRESULT receive_message(WebViewHost& host, ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Source(&raw))) return S_OK;
  std::string source = take(raw);
  if (!is_our_page(source, host.setup.origin)) {
    warn("webview " + host.def.label + ": dropped a message that did not come from the page");
    return S_OK;
  }
  raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw))) return S_OK;  // the transport posts text only
  PageMessage message;
  message.window_label = host.def.label;
  message.webview_label = host.def.label;
  message.page_url = source;
  message.body = take(raw);
  defer([id = host.id, message = std::move(message)] {
    WebViewHost* h = find_host(id);
    if (h != nullptr && h->setup.on_message) h->setup.on_message(message);
  });
  return S_OK;
}

// Every navigation of the page and its frames is put to the owner first; a
// refused one is cancelled, and the page stays as it is.
HRESULT on_navigation_starting(WebViewHost& host, ICoreWebView2NavigationStartingEventArgs* args, bool top) {
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw))) return S_OK;
  NavigationRequest request;
  request.url = take(raw);
  BOOL user = FALSE;
  request.user_click = SUCCEEDED(args->get_IsUserInitiated(&user)) && user;
  const bool goes_on = host.setup.on_navigation ? host.setup.on_navigation(request)
                                                : is_our_page(request.url, host.setup.origin);
  if (!goes_on) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  if (top) host.loading = true;
  return S_OK;
}

// No window is ever made for a page; the owner hears of the request, and a
// clicked link may open outside.
HRESULT on_new_window(WebViewHost& host, ICoreWebView2NewWindowRequestedEventArgs* args) {
  args->put_Handled(TRUE);
  LPWSTR raw = nullptr;
  if (!host.setup.on_navigation || FAILED(args->get_Uri(&raw))) return S_OK;
  NavigationRequest request;
  request.url = take(raw);
  request.new_window = true;
  BOOL user = FALSE;
  request.user_click = SUCCEEDED(args->get_IsUserInitiated(&user)) && user;
  host.setup.on_navigation(request);
  return S_OK;
}

void restart_environment();

HRESULT on_process_failed(WebViewHost& host, ICoreWebView2ProcessFailedEventArgs* args) {
  ProcessFailedKind kind = -1;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  if (kind == kBrowserProcessExited) {
    warn("webview " + host.def.label + ": the WebView2 browser process ended; starting it again");
    defer([] { restart_environment(); });
  } else if (kind == kRenderProcessExited || kind == kRenderProcessUnresponsive) {
    // A crashed or hung page leaves a blank window: load it again.
    warn("webview " + host.def.label + ": the page's process " +
         (kind == kRenderProcessExited ? std::string("ended") : std::string("stopped answering")) + "; reloading");
    navigate(host);
  }
  return S_OK;
}

void install_document_scripts(WebViewHost& host) {
  std::vector<std::string> scripts;
  scripts.push_back(transport_script(host.setup.origin));
  for (const auto& s : host.setup.init_scripts) scripts.push_back(s);
  host.scripts_to_install = scripts.size();
  // The page loads once the runtime has taken every script, so even the
  // first document gets all of them, in order.
  auto installed = make_handler(&ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::Invoke,
                                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                [id = host.id, view = host.view.get()](HRESULT hr, LPCWSTR) {
                                  WebViewHost* h = find_host(id);
                                  // A late answer from a web view that a restart replaced counts for nothing.
                                  if (h == nullptr || h->view.get() != view || h->scripts_to_install == 0) return S_OK;
                                  if (FAILED(hr)) warn("webview " + h->def.label + ": a page script was refused: " + hresult_text(hr));
                                  if (--h->scripts_to_install == 0) navigate(*h);
                                  return S_OK;
                                });
  for (const auto& s : scripts) {
    HRESULT hr = host.view->AddScriptToExecuteOnDocumentCreated(to_utf16(s).c_str(), installed.get());
    if (FAILED(hr)) {
      warn("webview " + host.def.label + ": a page script was refused: " + hresult_text(hr));
      if (--host.scripts_to_install == 0) navigate(host);
    }
  }
}

void attach(WebViewHost& host, ICoreWebView2Controller* controller) {
  host.creating = false;
  host.controller = ComPtr<ICoreWebView2Controller>::share(controller);
  const std::string& label = host.def.label;
  if (host.def.transparent) {
    ComPtr<ICoreWebView2Controller2> c2;
    if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(c2.put()))) && c2) {
      c2->put_DefaultBackgroundColor(Color{0, 0, 0, 0});
    } else {
      warn("webview " + label + ": this WebView2 runtime cannot make the background transparent");
    }
  }
  controller->put_Bounds(host.bounds);
  controller->put_IsVisible(host.visible ? TRUE : FALSE);
  if (host.focus_pending) {
    host.focus_pending = false;
    controller->MoveFocus(kMoveFocusProgrammatic);
  }
  if (FAILED(controller->get_CoreWebView2(host.view.put())) || !host.view) {
    warn("webview " + label + ": the controller has no web view");
    return;
  }
  ICoreWebView2* view = host.view.get();

  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    bool dev = host.def.devtools.value_or(kDebugBuild);
    settings->put_IsScriptEnabled(host.def.javascript_disabled ? FALSE : TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(dev ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(dev ? TRUE : FALSE);
    settings->put_IsZoomControlEnabled(host.def.zoom_hotkeys_enabled ? TRUE : FALSE);
  }

  uint64_t id = host.id;
  EventToken token{};
  view->add_WebResourceRequested(
      make_handler(&ICoreWebView2WebResourceRequestedEventHandler::Invoke,
                   IID_ICoreWebView2WebResourceRequestedEventHandler,
                   [id](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                     WebViewHost* h = find_host(id);
                     return h != nullptr && args != nullptr ? serve_request(*h, args) : S_OK;
                   })
          .get(),
      &token);
  view->AddWebResourceRequestedFilter(to_utf16(host.setup.origin + "/*").c_str(), kWebResourceContextAll);
  view->add_WebMessageReceived(make_handler(&ICoreWebView2WebMessageReceivedEventHandler::Invoke,
                                            IID_ICoreWebView2WebMessageReceivedEventHandler,
                                            [id](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                              WebViewHost* h = find_host(id);
                                              return h != nullptr && args != nullptr ? receive_message(*h, args)
                                                                                     : S_OK;
                                            })
                                   .get(),
                               &token);
  for (bool top : {true, false}) {
    auto starting = make_handler(&ICoreWebView2NavigationStartingEventHandler::Invoke,
                                 IID_ICoreWebView2NavigationStartingEventHandler,
                                 [id, top](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                   WebViewHost* h = find_host(id);
                                   return h != nullptr && args != nullptr ? on_navigation_starting(*h, args, top)
                                                                          : S_OK;
                                 });
    if (top) view->add_NavigationStarting(starting.get(), &token);
    else view->add_FrameNavigationStarting(starting.get(), &token);
  }
  view->add_NavigationCompleted(make_handler(&ICoreWebView2NavigationCompletedEventHandler::Invoke,
                                             IID_ICoreWebView2NavigationCompletedEventHandler,
                                             [id](ICoreWebView2*, IUnknown*) {
                                               if (WebViewHost* h = find_host(id)) {
                                                 h->loading = false;
                                                 flush(*h);
                                               }
                                               return S_OK;
                                             })
                                    .get(),
                                &token);
  view->add_ProcessFailed(make_handler(&ICoreWebView2ProcessFailedEventHandler::Invoke,
                                       IID_ICoreWebView2ProcessFailedEventHandler,
                                       [id](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                         WebViewHost* h = find_host(id);
                                         return h != nullptr && args != nullptr ? on_process_failed(*h, args) : S_OK;
                                       })
                              .get(),
                          &token);
  view->add_NewWindowRequested(make_handler(&ICoreWebView2NewWindowRequestedEventHandler::Invoke,
                                            IID_ICoreWebView2NewWindowRequestedEventHandler,
                                            [id](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                              if (args == nullptr) return S_OK;
                                              WebViewHost* h = find_host(id);
                                              if (h == nullptr) {
                                                args->put_Handled(TRUE);
                                                return S_OK;
                                              }
                                              return on_new_window(*h, args);
                                            })
                                   .get(),
                               &token);
  install_document_scripts(host);
}

void create_controller(WebViewHost& host) {
  Runtime& rt = runtime();
  if (!rt.env || host.creating || host.controller) return;
  host.creating = true;
  auto done = make_handler(&ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::Invoke,
                           IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                           [id = host.id, gen = rt.generation](HRESULT hr, ICoreWebView2Controller* controller) {
                             WebViewHost* h = find_host(id);
                             if (h == nullptr || gen != runtime().generation) {
                               // The window went away, or a new browser replaced this one.
                               if (SUCCEEDED(hr) && controller != nullptr) controller->Close();
                               return S_OK;
                             }
                             if (FAILED(hr) || controller == nullptr) {
                               h->creating = false;
                               warn("webview " + h->def.label + ": no web view for this window: " + hresult_text(hr));
                               return S_OK;
                             }
                             attach(*h, controller);
                             return S_OK;
                           });
  HRESULT hr = rt.env->CreateCoreWebView2Controller(host.hwnd, done.get());
  if (FAILED(hr)) {
    host.creating = false;
    warn("webview " + host.def.label + ": no web view for this window: " + hresult_text(hr));
  }
}

// An environment that fails once the windows exist leaves nothing to show:
// say so and end, the same way as a missing runtime.
void fail_for_good(const std::string& text) {
  Runtime& rt = runtime();
  rt.state = Runtime::State::Failed;
  rt.error = text;
  warn("webview: " + text);
  defer([text] {
    show_runtime_dialog(text);
    ExitProcess(1);
  });
}

HRESULT start_environment() {
  Runtime& rt = runtime();
  uint64_t gen = ++rt.generation;
  rt.state = Runtime::State::Starting;
  auto done = make_handler(&ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::Invoke,
                           IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                           [gen](HRESULT hr, ICoreWebView2Environment* env) {
                             Runtime& r = runtime();
                             if (gen != r.generation) return S_OK;
                             if (FAILED(hr) || env == nullptr) {
                               fail_for_good(describe_environment_failure(FAILED(hr) ? hr : E_POINTER));
                               return S_OK;
                             }
                             r.env = ComPtr<ICoreWebView2Environment>::share(env);
                             r.state = Runtime::State::Ready;
                             for (auto& [id, h] : r.hosts) create_controller(*h);
                             return S_OK;
                           });
  return start_webview2_environment(*rt.found, rt.user_data_dir, done.get());
}

void restart_environment() {
  Runtime& rt = runtime();
  if (rt.state != Runtime::State::Ready) return;  // each window reports the same crash
  const auto now = std::chrono::steady_clock::now();
  while (!rt.restarts.empty() && now - rt.restarts.front() > std::chrono::minutes(1)) rt.restarts.pop_front();
  if (rt.restarts.size() >= kRestartsPerMinute) {
    fail_for_good("The WebView2 runtime's browser process ended " + std::to_string(kRestartsPerMinute + 1) +
                  " times within a minute; the runtime may be damaged.");
    return;
  }
  rt.restarts.push_back(now);
  for (auto& [id, h] : rt.hosts) {
    if (h->controller) h->controller->Close();
    h->controller.reset();
    h->view.reset();
    h->creating = false;
    h->loading = true;
    h->scripts_to_install = 0;
  }
  rt.env.reset();
  HRESULT hr = start_environment();
  if (FAILED(hr)) fail_for_good(describe_environment_failure(hr));
}

Status ensure_environment(const std::filesystem::path& user_data_dir) {
  Runtime& rt = runtime();
  if (rt.state == Runtime::State::Failed) return fail(rt.error);
  if (rt.state != Runtime::State::Unknown) return ok();
  auto exe = executable_path();
  auto found = find_webview2_runtime(exe ? exe->parent_path() : std::filesystem::path());
  if (!found) {
    rt.state = Runtime::State::Failed;
    rt.error = std::string(kMissingRuntimeTitle) + ": " + found.error();
    show_runtime_dialog(kMissingRuntimeText);
    return fail(rt.error);
  }
  rt.found = *found;
  rt.user_data_dir = user_data_dir;
  if (!user_data_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(user_data_dir, ec);
  }
  HRESULT hr = start_environment();
  if (FAILED(hr)) {
    std::string text = describe_environment_failure(hr);
    rt.state = Runtime::State::Failed;
    rt.error = text;
    show_runtime_dialog(text);
    return fail(text);
  }
  return ok();
}

}  // namespace

bool webview_runtime_failed() { return runtime().state == Runtime::State::Failed; }

void WebViewHostDeleter::operator()(WebViewHost* host) const {
  if (host == nullptr) return;
  runtime().hosts.erase(host->id);
  if (host->controller) host->controller->Close();
  delete host;
}

Result<WebViewHostPtr> webview_create(HWND hwnd, const WindowDefinition& def, WebViewSetup setup,
                                      const std::filesystem::path& user_data_dir) {
  if (auto st = ensure_environment(user_data_dir); !st) return fail(st.error());
  Runtime& rt = runtime();
  WebViewHostPtr host(new WebViewHost);
  host->id = rt.next_id++;
  host->hwnd = hwnd;
  host->def = def;
  host->setup = std::move(setup);
  // Hidden only with its window (see the head of this file).
  host->visible = def.visible || !def.focusable;
  GetClientRect(hwnd, &host->bounds);
  rt.hosts[host->id] = host.get();
  if (rt.state == Runtime::State::Ready) create_controller(*host);
  return host;
}

void webview_resize(WebViewHost& host, const RECT& client) {
  host.bounds = client;
  if (host.controller) host.controller->put_Bounds(client);
}

void webview_set_visible(WebViewHost& host, bool visible) {
  if (!host.def.focusable) return;
  host.visible = visible;
  if (host.controller) host.controller->put_IsVisible(visible ? TRUE : FALSE);
}

void webview_take_focus(WebViewHost& host) {
  if (!host.controller) {
    host.focus_pending = true;  // the controller takes it once it is there
    return;
  }
  host.controller->MoveFocus(kMoveFocusProgrammatic);
}

void webview_parent_moved(WebViewHost& host) {
  if (host.controller) host.controller->NotifyParentWindowPositionChanged();
}

void webview_eval(WebViewHost& host, const std::string& script) {
  host.pending.push_back(script);
  flush(host);
}

}  // namespace kiln::platform::win
