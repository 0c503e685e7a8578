// A stand-in for the WebView2 runtime, built as WebView2Loader.dll (and
// usable as an installed runtime's EmbeddedBrowserWebView.dll) for the tests
// under Wine. It implements the environment, controller, web view and event
// argument objects far enough to record what the host calls and to drive it:
// resource requests, page messages from a chosen address, crashed processes
// and new-window requests.
//
// Its vtables are filled slot by slot from the documented method numbers and
// the IIDs are spelled here again, independently of the host's declarations:
// a host that calls a wrong slot lands on a recorder of unexpected calls, and
// a handler with a wrong IID fails the QueryInterface the stand-in makes.
//
// Everything the host does is logged as JSON lines, readable through
// standin_log() and, when WEBVIEW2_STANDIN_DIR is set, appended to log.jsonl
// there. In that folder, *.cmd files (one JSON object each) drive the stand-in
// from outside the process; each is carried out and deleted.
#include <windows.h>
#include <objidl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

// ---- interfaces: documented slot numbers (IUnknown is 0, 1, 2) ----
enum Iface : int {
  // Each enumerator is an index into kIfaceNames, kSlots and kIidOf and picks the vtable that
  // build() makes, so an added interface needs an entry at the same position in all of them,
  // placed before kIfaceCount.
  kEnvironment,
  kController,
  kWebView,
  kSettings,
  kResourceRequestedArgs,
  kResourceRequest,
  kResourceResponse,
  kMessageArgs,
  kProcessFailedArgs,
  kNewWindowArgs,
  kNavigationStartingArgs,
  kNavigationCompletedArgs,
  // Sizes the parallel arrays and bounds the loop in table() that builds every vtable.
  kIfaceCount
};
// These names are used only in log entries, chiefly the "unexpected" records, so they must stay in
// enumerator order.
constexpr const char* kIfaceNames[kIfaceCount] = {
    "ICoreWebView2Environment",  "ICoreWebView2Controller2",
    "ICoreWebView2",             "ICoreWebView2Settings",
    "ICoreWebView2WebResourceRequestedEventArgs", "ICoreWebView2WebResourceRequest",
    "ICoreWebView2WebResourceResponse",            "ICoreWebView2WebMessageReceivedEventArgs",
    "ICoreWebView2ProcessFailedEventArgs",         "ICoreWebView2NewWindowRequestedEventArgs",
    "ICoreWebView2NavigationStartingEventArgs",    "ICoreWebView2NavigationCompletedEventArgs"};
// Slots per interface, IUnknown's three included.
constexpr size_t kSlots[kIfaceCount] = {8, 28, 61, 21, 8, 10, 10, 6, 4, 11, 10, 6};

// Runs during dynamic initialization of the namespace-scope GUID constants below, so every
// constant is filled in before the library's exported functions can be reached.
GUID guid(const wchar_t* text) {
  GUID g{};
  IIDFromString(text, &g);
  return g;
}

// Handlers the host registers, by the IID it must answer to.
const GUID kEnvironmentCompleted = guid(L"{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}");
const GUID kControllerCompleted = guid(L"{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}");
const GUID kScriptAdded = guid(L"{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}");
const GUID kScriptExecuted = guid(L"{49511172-CC67-4BCA-9923-137112F4C4CC}");
const GUID kResourceRequestedHandler = guid(L"{AB00B74C-15F1-4646-80E8-E76341D25D71}");
const GUID kMessageHandler = guid(L"{57213F19-00E6-49FA-8E07-898EA01ECBD2}");
const GUID kProcessFailedHandler = guid(L"{79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}");
const GUID kNewWindowHandler = guid(L"{D4C185FE-C81C-4989-97AF-2D3FA7AB5651}");
// Both the NavigationStarting and the FrameNavigationStarting registrations are checked against
// this one IID.
const GUID kNavigationStartingHandler = guid(L"{9ADBE429-F36D-432B-9DDC-F8881FBD76E3}");
const GUID kNavigationCompletedHandler = guid(L"{D33A35BF-1C49-4F98-93AB-006E0533FE1C}");
// Objects the stand-in hands out.
const GUID kIidOf[kIfaceCount] = {
    guid(L"{B96D755E-0319-4E92-A296-23436F46A1FC}"), guid(L"{4D00C0D1-9434-4EB6-8078-8697A560334F}"),
    guid(L"{76ECEACB-0462-4D94-AC83-423A6793775E}"), guid(L"{E562E4F0-D7FA-43AC-8D71-C05150499F00}"),
    guid(L"{453E667F-12C7-49D4-BE6D-DDBE7956F57A}"), guid(L"{97055CD4-512C-4264-8B5F-E3F446CEA6A5}"),
    guid(L"{AAFCC94F-FA27-48FD-97DF-830EF75AAEC9}"), guid(L"{0F99A40C-E962-4207-9E92-E3D542EFF849}"),
    guid(L"{8155A9A4-1474-4A86-8CAE-151B0FA6B8CA}"), guid(L"{34ACB11C-FC37-4418-9132-F9C21D1EAFB9}"),
    guid(L"{5B495469-E119-438A-9B18-7604F25F2E49}"), guid(L"{30D68B7D-20D9-4752-A9CA-EC8448FBB5C1}")};
// obj_query accepts this IID only for controller objects, alongside the controller's own kIidOf
// entry, so one controller object serves both interfaces.
const GUID kController2 = guid(L"{C979903E-D4CA-4228-92EB-47EE3FA96EAB}");
// The IUnknown IID, which obj_query accepts for every object.
const GUID kUnknown = guid(L"{00000000-0000-0000-C000-000000000046}");

// Converts a null-terminated wide string to UTF-8, and gives an empty string for null or empty
// input. With length -1 the count includes the terminator: L"ab" gives n = 3, a 2-character
// string, and the second call writes its 3rd byte into the terminator slot that std::string always
// keeps.
std::string narrow(const wchar_t* w) {
  if (w == nullptr) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The explicit length counts no terminator, so n is exactly the number of wide characters that are
// written.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Uses CoTaskMemAlloc because COM out-strings are freed by the caller with CoTaskMemFree. The copy
// takes size + 1 characters so the terminator comes along, and nothing is copied when the
// allocation returns null.
LPWSTR co_string(const std::wstring& s) {
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p != nullptr) std::copy(s.c_str(), s.c_str() + s.size() + 1, p);
  return p;
}

// ---- the log ----
struct Log {
  // Guards both lines and file; record, ensure_window, standin_log and standin_clear_log take it.
  std::mutex mu;
  // Every recorded line since the last standin_clear_log, in call order.
  std::vector<std::string> lines;
  // Stays empty until ensure_window finds WEBVIEW2_STANDIN_DIR; after that, record also appends
  // each line to it.
  std::filesystem::path file;
};
// Allocated once and never deleted, so logging still works whatever order static objects are
// destroyed in.
Log& log() {
  static Log* l = new Log;
  return *l;
}
// An indent of -1 gives one compact line, ensure_ascii false keeps UTF-8 as it is, and the replace
// handler swaps invalid UTF-8 for U+FFFD so that a bad string from the host cannot throw. The file
// is opened for each line in append mode, so every line is flushed and closed before record
// returns.
void record(Json entry) {
  std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
  Log& l = log();
  std::lock_guard lock(l.mu);
  l.lines.push_back(line);
  if (!l.file.empty()) {
    std::ofstream out(l.file, std::ios::binary | std::ios::app);
    out << line << "\n";
  }
}

void note_unexpected(int iface, int slot) {
  record({{"event", "unexpected"}, {"interface", kIfaceNames[iface]}, {"slot", slot}});
}

// ---- calling the host's objects by slot ----
void** vtbl_of(void* obj) { return *static_cast<void***>(obj); }
// The host's handlers are reached only as raw pointers, so AddRef and Release are called through
// vtable slots 1 and 2.
ULONG add_ref(void* obj) { return reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(vtbl_of(obj)[1])(obj); }
ULONG release(void* obj) { return reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(vtbl_of(obj)[2])(obj); }
// Slot 3 is Invoke on every event handler, which takes the sender web view and then the event's
// arguments object.
HRESULT invoke(void* handler, void* a, void* b) {
  return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, void*, void*)>(vtbl_of(handler)[3])(handler, a, b);
}
// Completion handlers' Invoke takes an HRESULT first and then the result, such as the environment,
// the controller or a string.
HRESULT invoke_result(void* handler, HRESULT hr, const void* b) {
  return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, HRESULT, const void*)>(vtbl_of(handler)[3])(handler, hr,
                                                                                                          b);
}
// The host's handler must answer to the IID of its interface.
bool answers_to(void* handler, const GUID& iid, const char* what) {
  void* out = nullptr;
  HRESULT hr = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, const GUID*, void**)>(vtbl_of(handler)[0])(
      handler, &iid, &out);
  if (FAILED(hr) || out == nullptr) {
    record({{"event", "unexpected"}, {"interface", what}, {"detail", "handler does not answer to its IID"}});
    return false;
  }
  release(out);
  return true;
}

// ---- our objects ----
// The vtable pointer must be the first word, so no C++ virtual functions here.
struct Object {
  // Must stay the first member so that an Object* works as a COM interface pointer; it points into
  // a vector from table(), which all objects of one interface share.
  void** vtbl;
  // Starts at 1 in make, and that reference belongs to whoever make's result goes to.
  ULONG refs;
  // Selects the IID that obj_query accepts, and lets rargs_put_response check what kind of object
  // it was given.
  int iface;
  bool owned;                  // freed at the last Release
  void (*destroy)(Object*);    // deletes as the right type
};

// One instantiation per interface and slot, so the log names exactly which unimplemented method
// the host called.
template <int I, int S>
HRESULT STDMETHODCALLTYPE unexpected_slot(void*) {
  note_unexpected(I, S);
  return E_NOTIMPL;
}

// Declared ahead so that base_table can take its address before the derived structs are defined.
HRESULT STDMETHODCALLTYPE obj_query(void* self, const GUID* iid, void** out);
ULONG STDMETHODCALLTYPE obj_add_ref(void* self) { return ++static_cast<Object*>(self)->refs; }
// Only owned objects are destroyed at zero. The environment, views, controllers and settings are
// made unowned and stay alive even after the host's last Release.
ULONG STDMETHODCALLTYPE obj_release(void* self) {
  auto* o = static_cast<Object*>(self);
  ULONG left = --o->refs;
  // Goes through the function that make stored, so the derived destructor runs, for example
  // Response releasing its stream.
  if (left == 0 && o->owned) o->destroy(o);
  return left;
}

// Expands the index sequence into one unexpected_slot per slot index, 0 to n - 1.
template <int I, size_t... S>
std::vector<void*> unexpected_table(std::index_sequence<S...>) {
  return {reinterpret_cast<void*>(&unexpected_slot<I, static_cast<int>(S)>)...};
}

// A vtable whose every slot records an unexpected call, IUnknown apart.
template <int I>
std::vector<void*> base_table() {
  // For kSettings, n is 21, giving slots 0 to 20; the implemented setters are put in later by
  // build().
  constexpr size_t n = kSlots[I];
  auto t = unexpected_table<I>(std::make_index_sequence<n>());
  // Slots 0 to 2 are IUnknown on every interface, so they are replaced with the shared
  // implementations.
  t[0] = reinterpret_cast<void*>(&obj_query);
  t[1] = reinterpret_cast<void*>(&obj_add_ref);
  t[2] = reinterpret_cast<void*>(&obj_release);
  return t;
}

// Turns a function pointer into a vtable entry; nothing checks that its signature matches the slot
// it is put in.
template <class F>
void* fn(F* f) {
  return reinterpret_cast<void*>(f);
}

struct View;

struct Environment : Object {
  // The user data folder from the most recent start call; each call overwrites it, because all
  // callers share one environment.
  std::string user_data;
};
struct Controller : Object {
  // Back pointer that lets the controller's methods log and act under the view's index.
  View* view = nullptr;
  // The window passed to CreateCoreWebView2Controller, kept only so that standin_parent can report
  // it.
  HWND parent = nullptr;
  // Set by Close. Queued navigation tasks and file commands check it and do nothing for a closed
  // view.
  bool closed = false;
};
struct Settings : Object {
  // Used only to tag the settings' log entries with the view's index.
  View* view = nullptr;
};
// Pairs the token given to the host with its handler, on which add_to has taken a reference that
// view_remove or Close gives back.
struct Registration {
  int64_t token;
  void* handler;
};
struct View : Object {
  // The view's position in World::views, which tests and command files use to address it.
  int index = 0;
  Controller* controller = nullptr;
  Settings* settings = nullptr;
  // The target of the last navigation that was not cancelled, and what get_Source returns.
  std::wstring source;
  // Glob patterns from AddWebResourceRequestedFilter. request_on calls the WebResourceRequested
  // handlers only for a URL that one of these matches.
  std::vector<std::string> filters;
  std::vector<Registration> requested, messages, starting, frame_starting, completed, failed, new_window;
  // Counts scripts added to this view, for the ids "script-1", "script-2" and so on.
  int scripts = 0;
};
struct Request : Object {
  std::wstring uri;
};
struct Response : Object {
  // Holds its own reference to the stream, taken in env_create_response and released by the
  // destructor.
  IStream* content = nullptr;
  int status = 0;
  std::wstring reason, headers;
  ~Response() {
    if (content != nullptr) content->Release();
  }
};
struct ResourceArgs : Object {
  Request* request = nullptr;
  Response* response = nullptr;
  // Gives back the references to the request and the response; the host's own references, if any,
  // keep them alive.
  ~ResourceArgs() {
    if (request != nullptr) obj_release(request);
    if (response != nullptr) obj_release(response);
  }
};
struct MessageArgs : Object {
  std::wstring source, text;
  // True when text is a plain string message; false means text is already JSON and is handed over
  // unchanged.
  bool is_string = true;
};
struct FailedArgs : Object {
  int kind = 0;
};
struct NewWindowArgs : Object {
  std::wstring uri;
  bool user = false;
  // Written by the host through put_Handled and read back after all handlers have run.
  bool handled = false;
};
struct StartingArgs : Object {
  std::wstring uri;
  bool user = false;
  // Written by the host through put_Cancel. It is read once after every handler has run, so the
  // last value written decides the outcome.
  bool cancel = false;
};

HRESULT STDMETHODCALLTYPE obj_query(void* self, const GUID* iid, void** out) {
  auto* o = static_cast<Object*>(self);
  if (out == nullptr) return E_POINTER;
  // Hands back the same pointer with a new reference for IUnknown or the object's own IID, and for
  // a controller also for kController2.
  if (IsEqualGUID(*iid, kUnknown) || IsEqualGUID(*iid, kIidOf[o->iface]) ||
      (o->iface == kController && IsEqualGUID(*iid, kController2))) {
    *out = self;
    obj_add_ref(self);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// Sets up the shared vtable and the header fields for any Object type. The capture-less lambda
// converts to the plain function pointer that destroy needs.
template <class T>
T* make(int iface, const std::vector<void*>& table, bool owned) {
  auto* o = new T;
  // The tables are never written after build(), and the cast only fits the vtbl field's type.
  o->vtbl = const_cast<void**>(table.data());
  o->refs = 1;
  o->iface = iface;
  o->owned = owned;
  o->destroy = [](Object* p) { delete static_cast<T*>(p); };
  return o;
}

// ---- the stand-in's own message loop work ----
struct World {
  // The message-only window made by ensure_window, to which later() posts.
  HWND window = nullptr;
  // Work queued by later(), run first in, first out by world_proc.
  std::deque<std::function<void()>> tasks;
  std::vector<View*> views;
  std::filesystem::path command_dir;
  // Starts at 1 and is shared by every view and list, so no token repeats within the process and
  // none is zero.
  int64_t next_token = 1;
  // The body of the response to the last filtered request; every filtered request clears it first.
  std::string last_body;
};
World& world() {
  static World* w = new World;
  return *w;
}

constexpr UINT kRunTasks = WM_APP + 7;
constexpr UINT_PTR kCommandTimer = 1;
void poll_commands();

// Drains the whole queue on one message. A task is moved out before it runs, so it can queue
// further tasks, and those run in the same pass. The extra messages that later() posted then find
// the queue empty.
LRESULT CALLBACK world_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kRunTasks) {
    World& w = world();
    while (!w.tasks.empty()) {
      auto task = std::move(w.tasks.front());
      w.tasks.pop_front();
      task();
    }
    return 0;
  }
  // Fires every 50 ms, but only once ensure_window has found a command folder.
  if (msg == WM_TIMER && wparam == kCommandTimer) {
    poll_commands();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Does its work once; start calls it before any task can be queued.
void ensure_window() {
  World& w = world();
  if (w.window != nullptr) return;
  // Registered under this library's own instance: a second copy loaded in
  // the same process (as an installed runtime) gets a class of its own.
  HMODULE self = nullptr;
  // Finds the module that contains world_proc, so the window class belongs to whichever copy of
  // this library is running.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&world_proc), &self);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = world_proc;
  wc.hInstance = self;
  wc.lpszClassName = L"WebView2StandIn";
  RegisterClassExW(&wc);
  // HWND_MESSAGE makes a message-only window, which is never shown and only receives posted
  // messages and timers.
  w.window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  wchar_t dir[MAX_PATH] = {};
  // A return of 0 means the variable is unset, in which case there is no log file and no command
  // polling.
  if (GetEnvironmentVariableW(L"WEBVIEW2_STANDIN_DIR", dir, MAX_PATH) > 0) {
    w.command_dir = dir;
    std::error_code ec;
    // The error_code overload does not throw, so a folder that cannot be made leaves the log file
    // unwritable without stopping start.
    std::filesystem::create_directories(w.command_dir, ec);
    // record reads file under this mutex, so setting it here takes the mutex too.
    std::lock_guard lock(log().mu);
    log().file = w.command_dir / "log.jsonl";
    SetTimer(w.window, kCommandTimer, 50, nullptr);
  }
}

// Later, from the message loop, as the runtime's callbacks come.
void later(std::function<void()> task) {
  // Each call posts its own message. The first one drains the queue, so tasks still run once each
  // and in the order they were queued.
  World& w = world();
  w.tasks.push_back(std::move(task));
  PostMessageW(w.window, kRunTasks, 0, 0);
}

// ---- tables ----
const std::vector<void*>& table(int iface);

// Environment
HRESULT STDMETHODCALLTYPE env_create_controller(void* self, HWND parent, void* handler);
// Returns an owned response whose reference goes to the host. The stream gets its own AddRef
// because the Response destructor releases it, and a null reason or null headers are stored as
// empty strings.
HRESULT STDMETHODCALLTYPE env_create_response(void*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                              void** out) {
  auto* r = make<Response>(kResourceResponse, table(kResourceResponse), true);
  if (content != nullptr) content->AddRef();
  r->content = content;
  r->status = status;
  r->reason = reason != nullptr ? reason : L"";
  r->headers = headers != nullptr ? headers : L"";
  *out = r;
  return S_OK;
}

// Controller
HRESULT STDMETHODCALLTYPE ctl_put_visible(void* self, BOOL v) {
  auto* c = static_cast<Controller*>(self);
  // Only records the call; visibility changes nothing else in the view.
  record({{"event", "put_IsVisible"}, {"view", c->view->index}, {"value", v != FALSE}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_put_bounds(void* self, RECT r) {
  auto* c = static_cast<Controller*>(self);
  // Logged as an array in the order left, top, right, bottom.
  record({{"event", "put_Bounds"}, {"view", c->view->index}, {"value", {r.left, r.top, r.right, r.bottom}}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_move_focus(void* self, int reason) {
  auto* c = static_cast<Controller*>(self);
  record({{"event", "MoveFocus"}, {"view", c->view->index}, {"reason", reason}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_parent_moved(void* self) {
  auto* c = static_cast<Controller*>(self);
  record({{"event", "NotifyParentWindowPositionChanged"}, {"view", c->view->index}});
  return S_OK;
}
// Releases every registered handler so the host's objects are freed, and marks the controller
// closed so queued tasks and commands skip it. The view stays in World::views, so the indexes of
// later views do not move.
HRESULT STDMETHODCALLTYPE ctl_close(void* self) {
  auto* c = static_cast<Controller*>(self);
  record({{"event", "Close"}, {"view", c->view->index}});
  c->closed = true;
  View* v = c->view;
  for (auto* list : {&v->requested, &v->messages, &v->starting, &v->frame_starting, &v->completed, &v->failed,
                     &v->new_window}) {
    for (auto& r : *list) release(r.handler);
    list->clear();
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_get_webview(void* self, void** out) {
  auto* c = static_cast<Controller*>(self);
  // The out pointer carries a new reference, as COM getters require.
  obj_add_ref(c->view);
  *out = c->view;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_put_background(void* self, uint32_t argb) {
  auto* c = static_cast<Controller*>(self);
  // COREWEBVIEW2_COLOR {A, R, G, B} travels as four bytes in one register.
  Json color = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff, (argb >> 24) & 0xff};
  record({{"event", "put_DefaultBackgroundColor"}, {"view", c->view->index}, {"argb", color}});
  return S_OK;
}

// Settings
template <int Slot>
HRESULT STDMETHODCALLTYPE settings_put(void* self, BOOL v) {
  // The setters sit at even slots 4 to 20, each right after its getter, so (Slot - 4) / 2 maps
  // slot 4 to 0 and slot 20 to 8; slot 10, for example, gives IsStatusBarEnabled.
  static constexpr const char* names[] = {"IsScriptEnabled", "IsWebMessageEnabled", "AreDefaultScriptDialogsEnabled",
                                          "IsStatusBarEnabled", "AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
                                          "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled"};
  auto* s = static_cast<Settings*>(self);
  record({{"event", "setting"}, {"view", s->view->index}, {"name", names[(Slot - 4) / 2]}, {"value", v != FALSE}});
  return S_OK;
}

// WebView
HRESULT STDMETHODCALLTYPE view_get_settings(void* self, void** out) {
  auto* v = static_cast<View*>(self);
  obj_add_ref(v->settings);
  *out = v->settings;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_get_source(void* self, LPWSTR* out) {
  *out = co_string(static_cast<View*>(self)->source);
  return S_OK;
}
void fire_request(View* v, const std::wstring& uri, const char* why);
void fire_plain(View* v, std::vector<Registration>& list, int iface) {
  auto* args = make<Object>(iface, table(iface), true);
  auto copy = list;
  for (auto& r : copy) invoke(r.handler, v, args);
  obj_release(args);
}
// Asks the host's handlers of a top-level or frame navigation; answers
// whether one of them cancelled it.
bool fire_starting(View* v, const std::wstring& uri, bool user, bool frame) {
  // Handlers run over a copy of the list, and the outcome is logged only after all of them, so the
  // log shows whether the navigation was cancelled.
  auto* args = make<StartingArgs>(kNavigationStartingArgs, table(kNavigationStartingArgs), true);
  args->uri = uri;
  args->user = user;
  auto copy = frame ? v->frame_starting : v->starting;
  for (auto& r : copy) invoke(r.handler, v, args);
  bool cancelled = args->cancel;
  obj_release(args);
  record({{"event", frame ? "FrameNavigationStarting" : "NavigationStarting"}, {"view", v->index},
          {"uri", narrow(uri.c_str())}, {"user", user}, {"cancelled", cancelled}});
  return cancelled;
}

// A navigation from its start; answers whether it was cancelled. Cancelled,
// it ends there with a completion (as the runtime reports a cancelled one)
// and the page stays.
bool load_document(View* v, const std::wstring& target, bool user) {
  if (fire_starting(v, target, user, false)) {
    fire_plain(v, v->completed, kNavigationCompletedArgs);
    return true;
  }
  v->source = target;
  later([v, target] {
    if (v->controller->closed) return;
    fire_request(v, target, "document");
    later([v] {
      if (v->controller->closed) return;
      record({{"event", "NavigationCompleted"}, {"view", v->index}});
      fire_plain(v, v->completed, kNavigationCompletedArgs);
    });
  });
  return false;
}

HRESULT STDMETHODCALLTYPE view_navigate(void* self, LPCWSTR uri) {
  auto* v = static_cast<View*>(self);
  // A null URI is treated as an empty one.
  std::wstring target = uri != nullptr ? uri : L"";
  record({{"event", "Navigate"}, {"view", v->index}, {"uri", narrow(target.c_str())}});
  // Starting, the document's request, completed: each from the loop, as a
  // browser does. The runtime counts its own API's navigations as the user's.
  later([v, target] {
    // Passes user as true, following the comment above.
    if (!v->controller->closed) load_document(v, target, true);
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_reload(void* self) {
  auto* v = static_cast<View*>(self);
  // Only records the call; no navigation events follow a reload.
  record({{"event", "Reload"}, {"view", v->index}});
  return S_OK;
}
// Rejects a null handler or token with E_INVALIDARG and a handler that fails the IID check with
// E_NOINTERFACE. On success it keeps a reference to the handler until view_remove or Close.
HRESULT add_to(View* v, std::vector<Registration>& list, void* handler, int64_t* token, const GUID& iid,
               const char* what) {
  if (handler == nullptr || token == nullptr) return E_INVALIDARG;
  if (!answers_to(handler, iid, what)) return E_NOINTERFACE;
  add_ref(handler);
  *token = world().next_token++;
  list.push_back({*token, handler});
  record({{"event", std::string("add_") + what}, {"view", v->index}});
  return S_OK;
}
#define KILN_STANDIN_ADD(name, member, iid)                                                     \
  HRESULT STDMETHODCALLTYPE view_add_##name(void* self, void* handler, int64_t* token) {        \
    auto* v = static_cast<View*>(self);                                                         \
    return add_to(v, v->member, handler, token, iid, #name);                                    \
  }
// Each line defines view_add_<name> for one event list, and build() puts these names in the
// WebView vtable.
KILN_STANDIN_ADD(NavigationStarting, starting, kNavigationStartingHandler)
KILN_STANDIN_ADD(FrameNavigationStarting, frame_starting, kNavigationStartingHandler)
KILN_STANDIN_ADD(NavigationCompleted, completed, kNavigationCompletedHandler)
KILN_STANDIN_ADD(ProcessFailed, failed, kProcessFailedHandler)
KILN_STANDIN_ADD(WebMessageReceived, messages, kMessageHandler)
KILN_STANDIN_ADD(NewWindowRequested, new_window, kNewWindowHandler)
KILN_STANDIN_ADD(WebResourceRequested, requested, kResourceRequestedHandler)
#undef KILN_STANDIN_ADD

HRESULT STDMETHODCALLTYPE view_remove(void* self, int64_t token) {
  // One function serves every remove slot. Tokens are unique across all lists, so it searches each
  // list in turn and drops the first match; a token that is unknown or already removed gives
  // E_INVALIDARG.
  auto* v = static_cast<View*>(self);
  for (auto* list : {&v->requested, &v->messages, &v->starting, &v->frame_starting, &v->completed, &v->failed,
                     &v->new_window}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->token == token) {
        release(it->handler);
        // Returns right after erase, so the invalidated iterator is never used again.
        list->erase(it);
        return S_OK;
      }
    }
  }
  return E_INVALIDARG;
}
// The script is only logged, never run. If a handler is given, it holds a reference until the
// queued task invokes it with the id, so the id reaches the host after this call returns.
HRESULT STDMETHODCALLTYPE view_add_script(void* self, LPCWSTR script, void* handler) {
  auto* v = static_cast<View*>(self);
  record({{"event", "AddScriptToExecuteOnDocumentCreated"}, {"view", v->index}, {"script", narrow(script)}});
  if (handler == nullptr) return S_OK;
  if (!answers_to(handler, kScriptAdded, "AddScriptToExecuteOnDocumentCreatedCompletedHandler")) return E_NOINTERFACE;
  add_ref(handler);
  std::wstring id = L"script-" + std::to_wstring(++v->scripts);
  later([v, handler, id] {
    record({{"event", "script-installed"}, {"view", v->index}});
    invoke_result(handler, S_OK, id.c_str());
    release(handler);
  });
  return S_OK;
}
// The script is only logged. Its completion handler always receives S_OK and the JSON text "null",
// later from the message loop.
HRESULT STDMETHODCALLTYPE view_execute(void* self, LPCWSTR script, void* handler) {
  auto* v = static_cast<View*>(self);
  record({{"event", "ExecuteScript"}, {"view", v->index}, {"script", narrow(script)}});
  if (handler == nullptr) return S_OK;
  if (!answers_to(handler, kScriptExecuted, "ExecuteScriptCompletedHandler")) return E_NOINTERFACE;
  add_ref(handler);
  later([handler] {
    invoke_result(handler, S_OK, L"null");
    release(handler);
  });
  return S_OK;
}
// The context is only logged; request_on matches patterns on the URL alone.
HRESULT STDMETHODCALLTYPE view_add_filter(void* self, LPCWSTR uri, int context) {
  auto* v = static_cast<View*>(self);
  v->filters.push_back(narrow(uri));
  record({{"event", "AddWebResourceRequestedFilter"}, {"view", v->index}, {"uri", narrow(uri)}, {"context", context}});
  return S_OK;
}

// Event arguments
HRESULT STDMETHODCALLTYPE rargs_get_request(void* self, void** out) {
  // Hands out the request with a new reference for the caller.
  auto* a = static_cast<ResourceArgs*>(self);
  obj_add_ref(a->request);
  *out = a->request;
  return S_OK;
}
// Until the host puts a response, this gives null with S_OK.
HRESULT STDMETHODCALLTYPE rargs_get_response(void* self, void** out) {
  auto* a = static_cast<ResourceArgs*>(self);
  if (a->response != nullptr) obj_add_ref(a->response);
  *out = a->response;
  return S_OK;
}
// Accepts only objects whose iface marks them as responses from env_create_response. The new
// response is AddRef'd before the old one is released, so putting the same response twice does not
// free it.
HRESULT STDMETHODCALLTYPE rargs_put_response(void* self, void* response) {
  auto* a = static_cast<ResourceArgs*>(self);
  auto* r = static_cast<Object*>(response);
  if (r == nullptr || r->iface != kResourceResponse) {
    record({{"event", "unexpected"}, {"interface", kIfaceNames[kResourceRequestedArgs]},
            {"detail", "put_Response with an object the environment did not make"}});
    return E_INVALIDARG;
  }
  obj_add_ref(r);
  if (a->response != nullptr) obj_release(a->response);
  a->response = static_cast<Response*>(r);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE request_get_uri(void* self, LPWSTR* out) {
  *out = co_string(static_cast<Request*>(self)->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE margs_get_source(void* self, LPWSTR* out) {
  *out = co_string(static_cast<MessageArgs*>(self)->source);
  return S_OK;
}
// A string message is quoted as JSON, so the text hi becomes "hi" with its quotes. A JSON
// message's text is returned as it is.
HRESULT STDMETHODCALLTYPE margs_get_json(void* self, LPWSTR* out) {
  auto* a = static_cast<MessageArgs*>(self);
  std::wstring json = a->is_string ? widen(Json(narrow(a->text.c_str())).dump()) : a->text;
  *out = co_string(json);
  return S_OK;
}
// Fails with E_INVALIDARG and a null string when the message was sent as JSON rather than as a
// string.
HRESULT STDMETHODCALLTYPE margs_try_string(void* self, LPWSTR* out) {
  auto* a = static_cast<MessageArgs*>(self);
  if (!a->is_string) {
    *out = nullptr;
    return E_INVALIDARG;
  }
  *out = co_string(a->text);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE fargs_get_kind(void* self, int* out) {
  *out = static_cast<FailedArgs*>(self)->kind;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE nargs_get_uri(void* self, LPWSTR* out) {
  *out = co_string(static_cast<NewWindowArgs*>(self)->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE nargs_put_handled(void* self, BOOL handled) {
  static_cast<NewWindowArgs*>(self)->handled = handled != FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE nargs_get_handled(void* self, BOOL* out) {
  *out = static_cast<NewWindowArgs*>(self)->handled ? TRUE : FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE nargs_get_user(void* self, BOOL* out) {
  *out = static_cast<NewWindowArgs*>(self)->user ? TRUE : FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE sargs_get_uri(void* self, LPWSTR* out) {
  *out = co_string(static_cast<StartingArgs*>(self)->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE sargs_get_user(void* self, BOOL* out) {
  *out = static_cast<StartingArgs*>(self)->user ? TRUE : FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE sargs_get_redirected(void*, BOOL* out) {
  *out = FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE sargs_get_cancel(void* self, BOOL* out) {
  *out = static_cast<StartingArgs*>(self)->cancel ? TRUE : FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE sargs_put_cancel(void* self, BOOL cancel) {
  static_cast<StartingArgs*>(self)->cancel = cancel != FALSE;
  return S_OK;
}

std::vector<void*> build(int iface) {
  std::vector<void*> t;
  switch (iface) {
#define KILN_BASE(I) \
  case I:            \
    t = base_table<I>(); \
    break;
    KILN_BASE(kEnvironment) KILN_BASE(kController) KILN_BASE(kWebView) KILN_BASE(kSettings)
    KILN_BASE(kResourceRequestedArgs) KILN_BASE(kResourceRequest) KILN_BASE(kResourceResponse)
    KILN_BASE(kMessageArgs) KILN_BASE(kProcessFailedArgs) KILN_BASE(kNewWindowArgs)
    KILN_BASE(kNavigationStartingArgs) KILN_BASE(kNavigationCompletedArgs)
#undef KILN_BASE
    default:
      break;
  }
  switch (iface) {
    // Slot 3 is CreateCoreWebView2Controller and slot 4 is CreateWebResourceResponse; the
    // remaining slots record unexpected calls.
    case kEnvironment:
      t[3] = fn(&env_create_controller);
      t[4] = fn(&env_create_response);
      break;
    // kSlots gives the controller 28 slots, which includes the methods that slot 27 belongs to, so
    // the one vtable serves both controller IIDs.
    case kController:
      t[4] = fn(&ctl_put_visible);
      t[6] = fn(&ctl_put_bounds);
      t[12] = fn(&ctl_move_focus);
      t[23] = fn(&ctl_parent_moved);
      t[24] = fn(&ctl_close);
      t[25] = fn(&ctl_get_webview);
      t[27] = fn(&ctl_put_background);
      break;
    case kSettings:
      t[4] = fn(&settings_put<4>);
      t[6] = fn(&settings_put<6>);
      t[8] = fn(&settings_put<8>);
      t[10] = fn(&settings_put<10>);
      t[12] = fn(&settings_put<12>);
      t[14] = fn(&settings_put<14>);
      t[16] = fn(&settings_put<16>);
      t[18] = fn(&settings_put<18>);
      t[20] = fn(&settings_put<20>);
      break;
    // Each remove slot follows its add slot directly, and all of them share view_remove.
    case kWebView:
      t[3] = fn(&view_get_settings);
      t[4] = fn(&view_get_source);
      t[5] = fn(&view_navigate);
      t[7] = fn(&view_add_NavigationStarting);
      t[8] = fn(&view_remove);
      t[15] = fn(&view_add_NavigationCompleted);
      t[16] = fn(&view_remove);
      t[17] = fn(&view_add_FrameNavigationStarting);
      t[18] = fn(&view_remove);
      t[25] = fn(&view_add_ProcessFailed);
      t[26] = fn(&view_remove);
      t[27] = fn(&view_add_script);
      t[29] = fn(&view_execute);
      t[31] = fn(&view_reload);
      t[34] = fn(&view_add_WebMessageReceived);
      t[35] = fn(&view_remove);
      t[44] = fn(&view_add_NewWindowRequested);
      t[45] = fn(&view_remove);
      t[55] = fn(&view_add_WebResourceRequested);
      t[56] = fn(&view_remove);
      t[57] = fn(&view_add_filter);
      break;
    case kResourceRequestedArgs:
      t[3] = fn(&rargs_get_request);
      t[4] = fn(&rargs_get_response);
      t[5] = fn(&rargs_put_response);
      break;
    case kResourceRequest:
      t[3] = fn(&request_get_uri);
      break;
    case kMessageArgs:
      t[3] = fn(&margs_get_source);
      t[4] = fn(&margs_get_json);
      t[5] = fn(&margs_try_string);
      break;
    case kProcessFailedArgs:
      t[3] = fn(&fargs_get_kind);
      break;
    case kNewWindowArgs:
      t[3] = fn(&nargs_get_uri);
      t[6] = fn(&nargs_put_handled);
      t[7] = fn(&nargs_get_handled);
      t[8] = fn(&nargs_get_user);
      break;
    case kNavigationStartingArgs:
      t[3] = fn(&sargs_get_uri);
      t[4] = fn(&sargs_get_user);
      t[5] = fn(&sargs_get_redirected);
      t[7] = fn(&sargs_get_cancel);
      t[8] = fn(&sargs_put_cancel);
      break;
    default:
      break;
  }
  return t;
}

// Builds every vtable on the first call, all at once. The tables are held on the heap and never
// freed, so they outlive any object that points into them.
const std::vector<void*>& table(int iface) {
  static std::array<std::vector<void*>, kIfaceCount>* tables = [] {
    auto* all = new std::array<std::vector<void*>, kIfaceCount>;
    for (int i = 0; i < kIfaceCount; ++i) (*all)[static_cast<size_t>(i)] = build(i);
    return all;
  }();
  return (*tables)[static_cast<size_t>(iface)];
}

// ---- creation ----
Environment* the_environment(const std::string& user_data) {
  static Environment* env = nullptr;
  if (env == nullptr) env = make<Environment>(kEnvironment, table(kEnvironment), false);
  env->user_data = user_data;
  return env;
}

// Ensures the window first so later() has somewhere to post, and logs the call before validating
// it, so calls that fail still appear. The completion comes from the message loop after this
// returns S_OK.
HRESULT start(const char* entry, const wchar_t* user_data, void* handler, Json extra) {
  ensure_window();
  Json entry_log = {{"event", entry}, {"user_data", narrow(user_data)}};
  entry_log.update(extra);
  record(entry_log);
  if (handler == nullptr) return E_POINTER;
  if (!answers_to(handler, kEnvironmentCompleted, "CreateCoreWebView2EnvironmentCompletedHandler"))
    return E_NOINTERFACE;
  Environment* env = the_environment(narrow(user_data));
  add_ref(handler);
  later([handler, env] {
    invoke_result(handler, S_OK, env);
    release(handler);
  });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE env_create_controller(void*, HWND parent, void* handler) {
  World& w = world();
  // Taken before the push, so the first view is 0. A call that fails adds no view, so the next
  // call logs the same index again.
  int index = static_cast<int>(w.views.size());
  record({{"event", "CreateCoreWebView2Controller"}, {"view", index}});
  if (handler == nullptr) return E_POINTER;
  if (!answers_to(handler, kControllerCompleted, "CreateCoreWebView2ControllerCompletedHandler")) return E_NOINTERFACE;
  auto* view = make<View>(kWebView, table(kWebView), false);
  view->index = index;
  view->controller = make<Controller>(kController, table(kController), false);
  view->controller->view = view;
  view->controller->parent = parent;
  view->settings = make<Settings>(kSettings, table(kSettings), false);
  view->settings->view = view;
  w.views.push_back(view);
  add_ref(handler);
  later([handler, view] {
    invoke_result(handler, S_OK, view->controller);
    release(handler);
  });
  return S_OK;
}

// '*' matches any run of characters, including none, and every other character matches only
// itself. On a mismatch after a star, the star takes one more character and matching resumes from
// there. Pattern "a*c" against "abcc": the star first takes "b", the first "c" matches but text
// remains, so the star takes "bc" and the last "c" matches.
bool glob_match(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Issues a request as the page would; answers the status of the host's
// response, or 0 when the host left the request to the runtime.
int request_on(View* v, const std::wstring& uri, const char* why) {
  std::string url = narrow(uri.c_str());
  bool filtered = std::any_of(v->filters.begin(), v->filters.end(),
                              [&](const std::string& f) { return glob_match(f, url); });
  Json entry = {{"event", "response"}, {"view", v->index}, {"url", url}, {"why", why}, {"status", 0}};
  if (!filtered) {
    entry["filtered"] = false;
    record(entry);
    return 0;
  }
  auto* args = make<ResourceArgs>(kResourceRequestedArgs, table(kResourceRequestedArgs), true);
  args->request = make<Request>(kResourceRequest, table(kResourceRequest), true);
  args->request->uri = uri;
  // Handlers run over a copy, so one that removes itself does not disturb the loop.
  auto copy = v->requested;
  for (auto& r : copy) invoke(r.handler, v, args);
  int status = 0;
  // Cleared even when the host puts no response, so standin_last_body then returns nothing.
  world().last_body.clear();
  if (Response* r = args->response) {
    status = r->status;
    entry["status"] = r->status;
    entry["reason"] = narrow(r->reason.c_str());
    entry["headers"] = narrow(r->headers.c_str());
    std::string body;
    if (r->content != nullptr) {
      LARGE_INTEGER zero{};
      // Rewinds first, because the host may have left the stream at its end after writing. It then
      // reads 64 KiB at a time until a read fails or returns no bytes.
      r->content->Seek(zero, STREAM_SEEK_SET, nullptr);
      char buf[65536];
      ULONG got = 0;
      while (SUCCEEDED(r->content->Read(buf, sizeof buf, &got)) && got > 0) body.append(buf, got);
    }
    entry["size"] = body.size();
    world().last_body = std::move(body);
  }
  obj_release(args);
  record(entry);
  return status;
}

// Used by the navigation tasks, which have no use for the status.
void fire_request(View* v, const std::wstring& uri, const char* why) { request_on(v, uri, why); }

View* view_at(int index) {
  World& w = world();
  // Negative and out-of-range indexes both give null, which callers turn into -1 or a failed
  // command.
  if (index < 0 || static_cast<size_t>(index) >= w.views.size()) return nullptr;
  return w.views[static_cast<size_t>(index)];
}

// Logged before the handlers run; a view without message handlers still records the event.
void deliver_message(View* v, const std::string& source, const std::string& text, bool is_string) {
  auto* args = make<MessageArgs>(kMessageArgs, table(kMessageArgs), true);
  args->source = widen(source);
  args->text = widen(text);
  args->is_string = is_string;
  record({{"event", "WebMessageReceived"}, {"view", v->index}, {"source", source}});
  auto copy = v->messages;
  for (auto& r : copy) invoke(r.handler, v, args);
  obj_release(args);
}

// The kind is passed to the host unchanged; file commands default it to 1.
void fail_process(View* v, int kind) {
  auto* args = make<FailedArgs>(kProcessFailedArgs, table(kProcessFailedArgs), true);
  args->kind = kind;
  record({{"event", "ProcessFailed"}, {"view", v->index}, {"kind", kind}});
  auto copy = v->failed;
  for (auto& r : copy) invoke(r.handler, v, args);
  obj_release(args);
}

// Returns 1 when the last value the handlers put was Handled TRUE, and 0 otherwise; no window is
// made either way.
int request_new_window(View* v, const std::string& uri, bool user) {
  auto* args = make<NewWindowArgs>(kNewWindowArgs, table(kNewWindowArgs), true);
  args->uri = widen(uri);
  args->user = user;
  auto copy = v->new_window;
  for (auto& r : copy) invoke(r.handler, v, args);
  bool handled = args->handled;
  record({{"event", "NewWindowRequested"}, {"view", v->index}, {"uri", uri}, {"handled", handled}});
  obj_release(args);
  return handled ? 1 : 0;
}

// One command file: {"op": "message" | "request" | "process_failed" | "new_window", "view": n, ...}.
void run_command(const Json& c) {
  // A missing "view" key becomes -1, which view_at turns into null, and a missing key elsewhere
  // takes the default shown in its own value() call.
  View* v = view_at(c.value("view", -1));
  std::string op = c.value("op", "");
  if (v == nullptr || v->controller->closed) {
    record({{"event", "command-failed"}, {"op", op}, {"detail", "no such web view"}});
    return;
  }
  if (op == "message") deliver_message(v, c.value("source", ""), c.value("text", ""), c.value("string", true));
  else if (op == "request") request_on(v, widen(c.value("url", "")), "command");
  else if (op == "process_failed") fail_process(v, c.value("kind", 1));
  else if (op == "new_window") request_new_window(v, c.value("url", ""), c.value("user", false));
  else record({{"event", "command-failed"}, {"op", op}, {"detail", "unknown op"}});
}

// Runs every .cmd file present, in sorted path order. A directory error gives an empty iteration
// instead of throwing.
void poll_commands() {
  World& w = world();
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(w.command_dir, ec)) {
    if (e.path().extension() == ".cmd") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // Each file is removed before parsing, so a file that is not JSON is logged once and not
    // retried.
    std::filesystem::remove(f, ec);
    Json c = Json::parse(text, nullptr, false);
    if (c.is_discarded()) {
      record({{"event", "command-failed"}, {"detail", "not JSON"}, {"file", f.filename().string()}});
      continue;
    }
    run_command(c);
  }
}

}  // namespace

// ---- the runtime's entry points ----
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data, void* options, void* handler) {
  // Only whether options were given is logged, never the options themselves.
  return start("CreateCoreWebView2EnvironmentWithOptions", user_data, handler,
               {{"browser_folder", narrow(browser_folder)}, {"options", options != nullptr}});
}

// The same start path under this entry's name, with its own parameters logged.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data, void* options, void* handler) {
  return start("CreateWebViewEnvironmentWithOptionsInternal", user_data, handler,
               {{"check_running_instance", check_running_instance}, {"runtime_type", runtime_type},
                {"options", options != nullptr}});
}

// ---- the tests' controls (on the thread that created the environment) ----
extern "C" __declspec(dllexport) size_t standin_log(char* buffer, size_t capacity) {
  std::string all;
  {
    std::lock_guard lock(log().mu);
    // The text is built under the lock, and the copy into the caller's buffer happens after the
    // lock is released.
    for (const auto& l : log().lines) all += l + "\n";
  }
  if (buffer != nullptr && capacity > 0) {
    size_t n = std::min(all.size(), capacity - 1);
    std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    buffer[n] = '\0';
  }
  return all.size();
}

// Clears only the in-memory lines; log.jsonl keeps everything already appended.
extern "C" __declspec(dllexport) void standin_clear_log() {
  std::lock_guard lock(log().mu);
  log().lines.clear();
}

// Counts closed views too, since Close leaves them in the list.
extern "C" __declspec(dllexport) int standin_views() { return static_cast<int>(world().views.size()); }

extern "C" __declspec(dllexport) HWND standin_parent(int view) {
  View* v = view_at(view);
  return v != nullptr ? v->controller->parent : nullptr;
}

extern "C" __declspec(dllexport) int standin_request(int view, const char* url) {
  View* v = view_at(view);
  // Returns the host's status, 0 when the request was not filtered or got no response, and -1 when
  // there is no such view.
  return v != nullptr ? request_on(v, widen(url), "test") : -1;
}

extern "C" __declspec(dllexport) size_t standin_last_body(char* buffer, size_t capacity) {
  const std::string& body = world().last_body;
  // Copies at most capacity bytes and adds no terminator; the return value is always the full body
  // size.
  if (buffer != nullptr) std::copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), capacity)), buffer);
  return body.size();
}

extern "C" __declspec(dllexport) void standin_message(int view, const char* source, const char* text, int is_string) {
  if (View* v = view_at(view)) deliver_message(v, source, text, is_string != 0);
}

extern "C" __declspec(dllexport) void standin_process_failed(int view, int kind) {
  if (View* v = view_at(view)) fail_process(v, kind);
}

extern "C" __declspec(dllexport) int standin_new_window(int view, const char* url, int user) {
  View* v = view_at(view);
  return v != nullptr ? request_new_window(v, url, user != 0) : -1;
}

// A navigation the page starts (a link, a script) in its top frame or a
// frame: answers 1 when the host cancelled it, 0 when it went on (a top one
// then loads), -1 without that view.
extern "C" __declspec(dllexport) int standin_navigate(int view, const char* url, int user, int frame) {
  View* v = view_at(view);
  if (v == nullptr) return -1;
  std::wstring target = widen(url);
  // A frame navigation only asks the frame-starting handlers and loads nothing. A top one goes
  // through load_document, which queues its request and completion. Unlike Navigate, the caller
  // chooses the user flag here.
  bool cancelled = frame != 0 ? fire_starting(v, target, user != 0, true) : load_document(v, target, user != 0);
  return cancelled ? 1 : 0;
}

extern "C" __declspec(dllexport) size_t standin_source(int view, char* buffer, size_t capacity) {
  View* v = view_at(view);
  std::string source = v != nullptr ? narrow(v->source.c_str()) : std::string();
  // Like standin_last_body, this copies at most capacity bytes with no terminator; an unknown view
  // gives 0.
  if (buffer != nullptr) std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(std::min(source.size(), capacity)), buffer);
  return source.size();
}
