// The WebView2 host under Wine, against the stand-in runtime that the build
// puts beside this program as WebView2Loader.dll. The program's own builder,
// context and handlers run on the Win32 backend; only the setup step is
// replaced, so no tray icon or shortcut is made. Every wait is bounded and
// waits for an entry in the stand-in's log.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "kiln/app.h"
#include "kiln/json.h"
#include "lib/app_state.h"
#include "lib/run.h"
#include "webview2_loader_win.h"

namespace {

using kiln::Json;
using namespace std::chrono_literals;

// The origin every page is served from; the tests join it with a path to build the URIs that the
// log records for Navigate and response entries.
constexpr char kOrigin[] = "http://kiln.localhost";

// The stand-in's controls, from the module this process loaded.
struct StandIn {
  // The module that the getters below are looked up in; it stays nullptr until load runs, and
  // module_log sets it directly to read another copy's log.
  HMODULE module = nullptr;
  // entries treats the result as the log's full length, whether or not it fit into the buffer, and
  // calls it with nullptr and 0 to ask for the length alone.
  size_t (*log)(char*, size_t) = nullptr;
  int (*views)() = nullptr;
  HWND (*parent)(int) = nullptr;
  // Answers one request for the URI on the given view; the tests expect 200 for paths on kOrigin
  // and 0 for any other scheme or host.
  int (*request)(int, const char*) = nullptr;
  size_t (*body)(char*, size_t) = nullptr;
  // Arguments are view, source URI, message text and a flag; the tests pass 1 for a text message
  // and 0 for a non-text one, which must not reach the commands.
  void (*message)(int, const char*, const char*, int) = nullptr;
  void (*process_failed)(int, int) = nullptr;
  int (*new_window)(int, const char*, int) = nullptr;
  // Arguments are view, URI, user-initiated and in-a-frame flags; the result is 1 when the host
  // cancelled the navigation.
  int (*navigate)(int, const char*, int, int) = nullptr;
  // Uses the same size protocol as log: call with nullptr and 0 for the length, then again with a
  // buffer of that size.
  size_t (*source)(int, char*, size_t) = nullptr;

  // GetProcAddress yields nullptr for a missing export, so a missing export leaves its pointer
  // null and load reports false. The cast goes through void* because FARPROC and each target
  // pointer type are unrelated function types.
  template <class F>
  void bind(F& f, const char* name) {
    f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
  // Returns true only when every one of the ten getters was found; a null module fails at once,
  // before any lookup.
  bool load(HMODULE m) {
    module = m;
    if (module == nullptr) return false;
    bind(log, "standin_log");
    bind(views, "standin_views");
    bind(parent, "standin_parent");
    bind(request, "standin_request");
    bind(body, "standin_last_body");
    bind(message, "standin_message");
    bind(process_failed, "standin_process_failed");
    bind(new_window, "standin_new_window");
    bind(navigate, "standin_navigate");
    bind(source, "standin_source");
    return log && views && parent && request && body && message && process_failed && new_window && navigate &&
           source;
  }
  // Reads the whole log and parses it into one Json per line. Each pass asks for the known length
  // plus 4096 spare bytes, so lines the loop thread adds between the size query and the copy still
  // fit.
  std::vector<Json> entries() const {
    // The loop thread may add lines meanwhile: copy until the whole log fitted.
    std::string text;
    size_t need = log(nullptr, 0);
    for (;;) {
      text.assign(need + 4096, '\0');
      size_t total = log(text.data(), text.size());
      // A total equal to the buffer size is retried as well, since it cannot be told apart from a
      // cut-off copy. Example: need 100 gives a 4196-byte buffer; a total of 150 fits and the text
      // is trimmed to 150 bytes.
      if (total < text.size()) {
        text.resize(total);
        break;
      }
      need = total;
    }
    std::vector<Json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Blank lines, such as the one after a final newline, are skipped; every other line is
      // parsed as a single JSON value.
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // Returns the body of the last answered request, using the two-call size protocol. It is only
  // consistent with a status when both calls run in the same loop task, as the asset test does.
  std::string last_body() const {
    std::string b(body(nullptr, 0), '\0');
    body(b.data(), b.size());
    return b;
  }
};

// Suite-wide state built once in SetUpTestSuite and shared by every test: the app, its handle, the
// thread running its loop with the exit code it returns, and the bound module.
struct Running {
  std::optional<kiln::App> app;
  kiln::AppHandle handle;
  std::thread loop;
  int exit_code = -1;
  StandIn standin;
};
// Set at the start of SetUpTestSuite; every helper below dereferences it, so they work only after
// suite setup.
Running* running = nullptr;

// Polls until cond holds or the limit passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 15s) {
  // Polls every 5 ms. The condition is checked once more after the deadline, so a condition that
  // turned true during the last sleep still counts.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Returns the entries added after a count taken by mark(). Example: a mark of 10 and a log of 14
// entries gives the last 4; a mark at or past the end gives none.
std::vector<Json> log_since(size_t mark) {
  auto all = running->standin.entries();
  if (mark >= all.size()) return {};
  return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}
// A position in the log, counted in entries, for log_since to start from.
size_t mark() { return running->standin.entries().size(); }

// True when some entry holds every key of the pattern with an equal value; other keys in the entry
// are ignored. An empty pattern therefore matches the first entry of any non-empty log.
bool has(const std::vector<Json>& log, const Json& pattern) {
  for (const auto& e : log) {
    bool all = true;
    for (auto it = pattern.begin(); it != pattern.end(); ++it) {
      if (!e.contains(it.key()) || e[it.key()] != it.value()) all = false;
    }
    if (all) return true;
  }
  return false;
}

// Runs fn on the loop thread, where the runtime's callbacks arrive.
template <class F>
auto on_loop(F fn) {
  using R = decltype(fn());
  // For a void fn nothing is returned. Otherwise out is read right after run_on_loop returns, so
  // this relies on that call waiting until fn has run.
  if constexpr (std::is_void_v<R>) {
    kiln::run_on_loop(running->handle, fn);
  } else {
    std::optional<R> out;
    kiln::run_on_loop(running->handle, [&] { out = fn(); });
    return *out;
  }
}

// The web view now showing a window's page: the latest one that loaded it.
int view_of(const std::string& page_path) {
  // Scans the whole log, so a later Navigate to the same page overwrites an earlier one: after a
  // reload or restart the newest view wins, and -1 means the page was never loaded.
  int found = -1;
  for (const auto& e : running->standin.entries()) {
    if (e["event"] == "Navigate" && e["uri"] == std::string(kOrigin) + page_path) found = e["view"].get<int>();
  }
  return found;
}
int main_view() { return view_of("/index.html"); }
int indicator_view() { return view_of("/recording-indicator"); }

// The ExecuteScript entries for one view, in the order they were logged.
std::vector<std::string> scripts_run(const std::vector<Json>& log, int view) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    if (e["event"] == "ExecuteScript" && e["view"] == view) out.push_back(e["script"].get<std::string>());
  }
  return out;
}

// Waits for the page's answer to call id on view, and returns it.
std::optional<std::string> reply_for(int view, uint64_t id, size_t since) {
  // The trailing comma keeps id 7 from matching a reply to 70 or 700. The last matching script is
  // kept; after the 15-second limit the result is empty.
  std::string needle = "__reply(" + std::to_string(id) + ",";
  std::optional<std::string> found;
  eventually([&] {
    for (const auto& s : scripts_run(log_since(since), view)) {
      if (s.find(needle) != std::string::npos) found = s;
    }
    return found.has_value();
  });
  return found;
}

// The call envelope a page sends: JSON text with id, cmd and args, where args defaults to an empty
// object.
std::string envelope(uint64_t id, const std::string& cmd, const Json& args = Json::object()) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

class WebViewHostTest : public ::testing::Test {
 protected:
  // Builds the program's app context and builder, swaps in a setup step that only signals, starts
  // the loop on its own thread and waits up to 30 seconds for setup. The module is bound only
  // then: GetModuleHandleW finds an already loaded module and does not load one.
  static void SetUpTestSuite() {
    running = new Running;
    auto context = talvik::build_app_context();
    ASSERT_TRUE(context) << context.error();
    kiln::AppBuilder builder = talvik::configure_app(std::make_shared<talvik::AppState>());
    // Held in a shared_ptr so the copied setup lambda and this function share one promise; it is
    // set once, when the app reaches its setup.
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> started = ready->get_future();
    builder.setup([ready](const kiln::AppHandle&) {
      ready->set_value();
      return kiln::ok();
    });
    auto app = builder.build(std::move(*context), kiln::default_backend());
    ASSERT_TRUE(app) << app.error();
    running->app.emplace(std::move(*app));
    running->handle = running->app->handle();
    // run returns only after exit_app, and its result is kept as the exit code.
    running->loop = std::thread([] { running->exit_code = running->app->run(); });
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready) << "the program did not reach its setup";
    ASSERT_TRUE(running->standin.load(GetModuleHandleW(L"WebView2Loader.dll")))
        << "the stand-in runtime was not loaded from beside the test program";
    // Both pages loaded: the second navigation completed.
    ASSERT_TRUE(eventually([] {
      int done = 0;
      // Completions are counted across all views, so two means both windows have finished loading
      // their first page.
      for (const auto& e : running->standin.entries()) done += e["event"] == "NavigationCompleted";
      return done >= 2;
    }));
  }
  // Asks the loop to exit with code 0 and joins it; when setup failed before the thread was
  // started there is nothing to join.
  static void TearDownTestSuite() {
    if (running == nullptr) return;
    if (running->loop.joinable()) {
      kiln::exit_app(running->handle, 0);
      running->loop.join();
    }
  }
  // Scans the whole log after each test, so one unexpected entry fails the test that made it and
  // every test after it.
  void TearDown() override {
    // A wrong slot or IID anywhere lands here, whichever test caused it.
    for (const auto& e : running->standin.entries()) EXPECT_NE(e["event"], "unexpected") << e.dump();
  }
};

// The environment is created once and shared; each window's view gets its settings, filter and
// scripts before its page is navigated.
TEST_F(WebViewHostTest, OneEnvironmentAndAControllerPerWindowSetUpBeforeThePageLoads) {
  auto log = log_since(0);
  int environments = 0;
  for (const auto& e : log) environments += e["event"] == "CreateCoreWebView2EnvironmentWithOptions";
  EXPECT_EQ(environments, 1);
  auto env = std::find_if(log.begin(), log.end(),
                          [](const Json& e) { return e["event"] == "CreateCoreWebView2EnvironmentWithOptions"; });
  ASSERT_NE(env, log.end());
  // The backend's user-data folder, made before the runtime is asked.
  std::string user_data = (*env)["user_data"].get<std::string>();
  ASSERT_FALSE(user_data.empty());
  // The recorded folder is narrow text, widened byte by byte into a wide path before the check.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(std::wstring(user_data.begin(), user_data.end()))))
      << user_data;

  struct Case {
    int view;
    const char* page;
    bool visible;
  };
  // The flag only picks the window label that the bridge script must carry: main for the main
  // page, recording-indicator for the indicator.
  for (const Case& c : {Case{main_view(), "/index.html", true}, Case{indicator_view(), "/recording-indicator", false}}) {
    SCOPED_TRACE(c.page);
    ASSERT_GE(c.view, 0);
    std::vector<Json> mine;
    for (const auto& e : log)
      if (e.contains("view") && e["view"] == c.view) mine.push_back(e);
    // An all-zero ARGB, which leaves the web view's background fully transparent.
    EXPECT_TRUE(has(mine, {{"event", "put_DefaultBackgroundColor"}, {"argb", {0, 0, 0, 0}}}));
    EXPECT_TRUE(has(mine, {{"event", "put_IsVisible"}, {"value", true}}));
    // Each view is made visible once and never hidden, including the indicator's.
    EXPECT_EQ(has(mine, {{"event", "put_IsVisible"}, {"value", false}}), false);
    // The indicator's web view stays visible while its window is hidden:
    // turning it visible on a show would activate the window.
    EXPECT_TRUE(has(mine, {{"event", "setting"}, {"name", "AreDevToolsEnabled"}, {"value", false}}));
    EXPECT_TRUE(has(mine, {{"event", "setting"}, {"name", "AreDefaultContextMenusEnabled"}, {"value", false}}));
    EXPECT_TRUE(has(mine, {{"event", "setting"}, {"name", "IsZoomControlEnabled"}, {"value", false}}));
    EXPECT_TRUE(has(mine, {{"event", "setting"}, {"name", "IsWebMessageEnabled"}, {"value", true}}));
    EXPECT_TRUE(has(mine, {{"event", "AddWebResourceRequestedFilter"}, {"uri", std::string(kOrigin) + "/*"}}));
    // The transport, then the bridge with this window's label, then the plugins'.
    std::vector<std::string> scripts;
    size_t installed = 0, navigate_at = 0;
    // Keeps the scripts in order and the index of the last script-installed and last Navigate
    // entries. Example: installs at 5, 7 and 9 with Navigate at 12 passes; a Navigate at 8 fails.
    for (size_t i = 0; i < mine.size(); ++i) {
      if (mine[i]["event"] == "AddScriptToExecuteOnDocumentCreated") scripts.push_back(mine[i]["script"]);
      if (mine[i]["event"] == "script-installed") installed = i;
      if (mine[i]["event"] == "Navigate") navigate_at = i;
    }
    // The first three scripts are checked by position: transport, then bridge, then plugins.
    ASSERT_GE(scripts.size(), 3u);
    EXPECT_NE(scripts[0].find("__KILN_TRANSPORT__"), std::string::npos);
    EXPECT_NE(scripts[0].find("chrome.webview"), std::string::npos);
    EXPECT_NE(scripts[1].find("window.__KILN__"), std::string::npos);
    std::string label = c.visible ? "main" : "recording-indicator";
    EXPECT_NE(scripts[1].find("windowLabel: \"" + label + "\""), std::string::npos);
    EXPECT_NE(scripts[2].find("plugin:"), std::string::npos);
    EXPECT_GT(navigate_at, installed) << "the page loaded before every script was in place";
    EXPECT_TRUE(has(mine, {{"event", "response"}, {"why", "document"}, {"status", 200},
                           {"headers", "Content-Type: text/html"}}));
  }
}

// Every request for a page path is answered with 200: unknown paths, the root and the indicator
// route fall back to index.html, and a query and fragment are ignored. Each stored asset comes
// back byte for byte.
TEST_F(WebViewHostTest, PageRequestsAreAnsweredFromTheAssetTable) {
  const kiln::AssetTable& table = talvik::embedded_assets();
  auto index = kiln::read_asset(table, "/index.html");
  ASSERT_TRUE(index);
  std::string index_text(index->begin(), index->end());
  struct Case {
    std::string path;
    std::string expect_body;
    std::string expect_type;
  };
  std::vector<Case> cases = {
      {"/", index_text, "text/html"},
      {"/recording-indicator", index_text, "text/html"},
      {"/no/such/page", index_text, "text/html"},
      {"/index.html?v=2#top", index_text, "text/html"},
  };
  // Expected content types come from the key's extension; .png and .icns both expect image/png,
  // and any other extension gives an empty type, so its header is not checked.
  for (const auto& [key, stored] : kiln::list_assets(table)) {
    auto bytes = kiln::read_asset(table, key);
    ASSERT_TRUE(bytes);
    std::string k(key);
    std::string type = k.ends_with(".js") ? "text/javascript" : k.ends_with(".css") ? "text/css"
                       : k.ends_with(".svg") ? "image/svg+xml" : k.ends_with(".html") ? "text/html" : "";
    if (k.ends_with(".png") || k.ends_with(".icns")) type = "image/png";
    cases.push_back({k, std::string(bytes->begin(), bytes->end()), type});
  }
  int view = main_view();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Request and body are read in the same loop task, so no other request can replace the last
    // body in between.
    auto [status, body] = on_loop([&] {
      int s = running->standin.request(view, (std::string(kOrigin) + c.path).c_str());
      return std::pair<int, std::string>(s, running->standin.last_body());
    });
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body == c.expect_body) << "body of " << body.size() << " bytes";
    if (!c.expect_type.empty()) {
      auto log = log_since(0);
      // Relies on this request's response entry being the last one written to the log.
      EXPECT_EQ(log.back()["headers"], "Content-Type: " + c.expect_type) << log.back().dump();
    }
  }
  // Other hosts are not ours, even when they start like ours.
  for (const char* url : {"http://kiln.localhost.example.net/index.html", "https://kiln.localhost/index.html",
                          "http://example.com/index.html"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(on_loop([&] { return running->standin.request(view, url); }), 0);
  }
}

// Only messages whose source is on kOrigin over http are answered; lookalike hosts, https, data
// URIs and an empty source are dropped, as is a non-text message.
TEST_F(WebViewHostTest, OnlyMessagesFromOurPagesReachTheCommands) {
  int view = main_view();
  struct Case {
    std::string source;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://kiln.localhost", true},
      {"http://kiln.localhost/", true},
      {"http://kiln.localhost/recording-indicator?x=1", true},
      {"http://kiln.localhost#top", true},
      {"http://kiln.localhost.example.net/", false},
      {"http://kiln.localhostx/", false},
      {"https://kiln.localhost/", false},
      {"http://example.com/", false},
      {"data:text/html,<script>chrome.webview.postMessage('x')</script>", false},
      {"", false},
  };
  // Each case takes two fresh ids: the first case uses probe 1001 and barrier 1002, the next 1003
  // and 1004.
  uint64_t id = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    size_t since = mark();
    uint64_t probe = ++id;
    uint64_t barrier = ++id;
    on_loop([&] {
      running->standin.message(view, c.source.c_str(), envelope(probe, "plugin:app|version").c_str(), 1);
      // A message from our page right after: once it is answered, the probe's fate is known.
      running->standin.message(view, "http://kiln.localhost/index.html",
                               envelope(barrier, "plugin:app|version").c_str(), 1);
    });
    // Both messages are sent in one loop task, with the barrier last; waiting for the barrier's
    // answer bounds the wait instead of waiting out a timeout for a probe that should stay silent.
    ASSERT_TRUE(reply_for(view, barrier, since));
    bool answered = false;
    for (const auto& s : scripts_run(log_since(since), view))
      answered |= s.find("__reply(" + std::to_string(probe) + ",") != std::string::npos;
    EXPECT_EQ(answered, c.accepted);
  }
  // A message that is not text (postMessage of an object) is no envelope of ours.
  size_t since = mark();
  on_loop([&] {
    // Same envelope and source as the next message; only the flag differs, 0 here and 1 there.
    running->standin.message(view, "http://kiln.localhost/", envelope(5000, "plugin:app|version").c_str(), 0);
    running->standin.message(view, "http://kiln.localhost/", envelope(5001, "plugin:app|version").c_str(), 1);
  });
  ASSERT_TRUE(reply_for(view, 5001, since));
  for (const auto& s : scripts_run(log_since(since), view)) EXPECT_EQ(s.find("__reply(5000,"), std::string::npos);
}

// Both windows get the same command answers: version 7 succeeds with the package version, and an
// unknown command 8 fails with the framework's refusal text.
TEST_F(WebViewHostTest, AGrantedCommandsAnswerReachesThePageAsAScript) {
  struct Case {
    int view;
    std::string source;
  };
  for (const Case& c : {Case{main_view(), "http://kiln.localhost/index.html"},
                        Case{indicator_view(), "http://kiln.localhost/recording-indicator"}}) {
    SCOPED_TRACE(c.source);
    size_t since = mark();
    on_loop([&] { running->standin.message(c.view, c.source.c_str(), envelope(7, "plugin:app|version").c_str(), 1); });
    auto reply = reply_for(c.view, 7, since);
    ASSERT_TRUE(reply);
    // The reply is a guarded call to __reply with the id, true and the JSON string result.
    EXPECT_EQ(*reply, "window.__KILN__ && window.__KILN__.__reply(7, true, \"" + talvik::package_version() + "\");");
    // A command the gate does not know is refused with the framework's text, to the same page.
    since = mark();
    on_loop([&] { running->standin.message(c.view, c.source.c_str(), envelope(8, "plugin:nothing|here").c_str(), 1); });
    reply = reply_for(c.view, 8, since);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("__reply(8, false, \"Command plugin:nothing|here not allowed by ACL\")"), std::string::npos)
        << *reply;
  }
}

// Both pages listen for indicator-status with handler ids 4242 and 4343. Six events emitted while
// the indicator's page crashes and reloads must reach each page exactly in order, and none may run
// while the page is loading.
TEST_F(WebViewHostTest, EventsReachBothWindowsInOrderAlsoWhileAPageLoads) {
  struct Page {
    int view;
    std::string source;
    uint64_t handler;
  };
  std::vector<Page> pages = {{main_view(), "http://kiln.localhost/index.html", 4242},
                             {indicator_view(), "http://kiln.localhost/recording-indicator", 4343}};
  // ++id runs inside the loop task and reply_for reads id afterwards, which relies on on_loop
  // having waited: the first page uses id 21, the second 22.
  uint64_t id = 20;
  for (auto& p : pages) {
    size_t since = mark();
    on_loop([&] {
      running->standin.message(
          p.view, p.source.c_str(),
          envelope(++id, "plugin:event|listen",
                   {{"event", "indicator-status"}, {"target", {{"kind", "Any"}}}, {"handler", p.handler}})
              .c_str(),
          1);
    });
    auto reply = reply_for(p.view, id, since);
    ASSERT_TRUE(reply);
    // The listen call must succeed on each page before any event is emitted.
    EXPECT_NE(reply->find(", true,"), std::string::npos) << *reply;
  }

  // The indicator's page crashes and loads again while events keep coming.
  size_t since = mark();
  // The indicator's page is made to fail while the six events below are emitted.
  on_loop([&] { running->standin.process_failed(pages[1].view, 1); });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(kiln::emit_event(running->handle, "indicator-status", Json(i)));
  ASSERT_TRUE(eventually([&] {
    for (auto& p : pages) {
      int n = 0;
      // A page counts as done once six scripts naming the event have run on it; the wait fails the
      // test if either page gets fewer.
      for (const auto& s : scripts_run(log_since(since), p.view)) n += s.find("\"indicator-status\"") != std::string::npos;
      if (n < 6) return false;
    }
    return true;
  }));
  auto log = log_since(since);
  EXPECT_TRUE(has(log, {{"event", "Navigate"}, {"view", pages[1].view},
                        {"uri", std::string(kOrigin) + "/recording-indicator"}}))
      << "a crashed page is loaded again";
  for (auto& p : pages) {
    SCOPED_TRACE(p.source);
    std::vector<int> seen;
    for (const auto& s : scripts_run(log, p.view)) {
      std::string prefix = "window.__KILN__ && window.__KILN__.__call(" + std::to_string(p.handler) + ", ";
      if (!s.starts_with(prefix)) continue;
      // Strips the prefix and the final two characters, the closing parenthesis and semicolon,
      // leaving the event object that carries the event name and its payload.
      Json payload = Json::parse(s.substr(prefix.size(), s.size() - prefix.size() - 2));
      EXPECT_EQ(payload["event"], "indicator-status");
      seen.push_back(payload["payload"].get<int>());
    }
    // Exactly 0 to 5 in order: no event is lost, duplicated or reordered across the reload.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
  // Nothing ran in the reloading page between its navigation's start and end.
  bool loading = false;
  // Tracks loading per navigation: a Starting opens a window, a Completed closes it, and any
  // ExecuteScript for the indicator's view inside that window fails.
  for (const auto& e : log) {
    if (e["view"] != pages[1].view) continue;
    if (e["event"] == "NavigationStarting") loading = true;
    if (e["event"] == "NavigationCompleted") loading = false;
    if (e["event"] == "ExecuteScript") {
      EXPECT_FALSE(loading) << "a script ran while the page loaded: " << e.dump();
    }
  }
}

// What Wine handed to the host's opener (run-win-desktop.sh records it).
std::vector<std::string> opened_addresses() {
  // Returns nothing when the variable is unset or the file cannot be opened. Lines are sorted so
  // the comparison ignores the order in which addresses were opened.
  std::vector<std::string> out;
  const char* file = std::getenv("KILN_TEST_OPENED_WIN");
  if (file == nullptr) return out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// The page never leaves our origin, in its top frame or a frame, and no
// window is made; a link the user clicked opens with the default handler
// when the opener's scope allows it.
TEST_F(WebViewHostTest, PagesStayOnOurOriginAndClickedLinksOpenOutside) {
  // Without the variable no opened address can be seen, so the test stops here.
  ASSERT_NE(std::getenv("KILN_TEST_OPENED_WIN"), nullptr) << "run through run-win-desktop.sh";
  const std::vector<std::string> before = opened_addresses();
  int view = main_view();
  struct Case {
    const char* url;
    bool user;
    bool frame;
    bool cancelled;
  };
  // Fields are URL, user-initiated, in a frame, and whether the host must cancel. Only our origin
  // inside a frame is allowed through; every top-level navigation shown here is cancelled,
  // including our own lookalike host.
  const std::vector<Case> cases = {
      {"http://kiln.localhost/index.html", false, true, false},
      {"http://127.0.0.2:8765/evil.html", false, false, true},  // a script's: not opened
      {"http://127.0.0.2:8765/evil.html", false, true, true},
      {"http://kiln.localhost.example.net/", false, false, true},
      {"https://example.com/terms", true, false, true},  // opened
      {"https://example.com/framed", true, true, true},  // opened
      {"file:///C:/windows/win.ini", true, false, true},
      {"about:blank", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.frame ? " in a frame" : "") + (c.user ? " clicked" : ""));
    // Each navigation runs on the loop thread, where the runtime's events arrive, and the
    // cancelled flag it returns is compared.
    int cancelled = on_loop([&] { return running->standin.navigate(view, c.url, c.user ? 1 : 0, c.frame ? 1 : 0); });
    EXPECT_EQ(cancelled, c.cancelled ? 1 : 0);
  }
  // Every new-window request is refused with 1; only the one the user asked for is expected among
  // the opened addresses.
  for (auto [url, user] : {std::pair{"https://example.com/new", 1}, std::pair{"https://example.com/popup", 0}}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(on_loop([&] { return running->standin.new_window(view, url, user); }), 1);
  }
  // The view's current source is read with the two-call size protocol; it must still be index.html
  // after all the attempts above.
  std::string source(running->standin.source(view, nullptr, 0), '\0');
  running->standin.source(view, source.data(), source.size());
  EXPECT_EQ(source, std::string(kOrigin) + "/index.html");

  // Addresses opened before this test stay, and the three user-initiated https links are added.
  // The script's links, the file URL, about:blank and the popup must not appear.
  std::vector<std::string> expected = before;
  for (const char* url : {"https://example.com/terms", "https://example.com/framed", "https://example.com/new"})
    expected.push_back(url);
  std::sort(expected.begin(), expected.end());
  // Waits for at least the expected count, then one more second so a late extra address would show
  // up in the exact comparison.
  EXPECT_TRUE(eventually([&] { return opened_addresses().size() >= expected.size(); }, 30s));
  std::this_thread::sleep_for(1s);  // a wrong extra one would come about as late
  EXPECT_EQ(opened_addresses(), expected);
}

// WM_CLOSE on the main window hides it and sets its view invisible without closing the view or
// destroying the window; showing it again makes the view visible.
TEST_F(WebViewHostTest, ClosingAWindowHidesItAndItsWebView) {
  int view = main_view();
  HWND hwnd = running->standin.parent(view);
  ASSERT_TRUE(IsWindow(hwnd));
  ASSERT_TRUE(IsWindowVisible(hwnd));
  size_t since = mark();
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return has(log_since(since), {{"event", "put_IsVisible"}, {"view", view}, {"value", false}}); }));
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_FALSE(has(log_since(since), {{"event", "Close"}, {"view", view}}));

  since = mark();
  auto window = kiln::get_window(running->handle, "main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(kiln::show_window(*window));
  ASSERT_TRUE(eventually([&] { return has(log_since(since), {{"event", "put_IsVisible"}, {"view", view}, {"value", true}}); }));
  EXPECT_TRUE(IsWindowVisible(hwnd));
}

// A top-level window of the test's own on the loop thread, in front.
HWND front_window(const wchar_t* title) {
  // The window is created on the loop thread so the app's loop pumps its messages; a STATIC window
  // needs no class of its own.
  return on_loop([title] {
    HWND h = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 400, 400, 300, 200, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(h);
    return h;
  });
}

// The indicator cannot take the foreground: it is shown without activation,
// a click does not activate it, and its web view never turns visible (which
// the runtime answers by activating the window).
TEST_F(WebViewHostTest, TheIndicatorNeverTakesTheForeground) {
  int view = indicator_view();
  HWND indicator = running->standin.parent(view);
  ASSERT_TRUE(IsWindow(indicator));
  // Both ways to avoid activation are checked: the extended style, and the answer to a client-area
  // click.
  EXPECT_NE(GetWindowLongPtrW(indicator, GWL_EXSTYLE) & WS_EX_NOACTIVATE, 0);
  EXPECT_EQ(SendMessageW(indicator, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(indicator),
                         MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN)),
            MA_NOACTIVATE);
  HWND other = front_window(L"kiln-test-front");
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == other; }));
  auto window = kiln::get_window(running->handle, "recording-indicator");
  ASSERT_TRUE(window);
  size_t since = mark();
  // Two rounds, so a show after a hide is checked as well as the first; the 200 ms pause gives a
  // late activation time to take the foreground.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(kiln::show_window(*window));
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(indicator) != FALSE; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(GetForegroundWindow(), other);
    ASSERT_TRUE(kiln::hide_window(*window));
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(indicator) == FALSE; }));
  }
  // No put_IsVisible at all for the indicator's view during the shows and hides.
  EXPECT_FALSE(has(log_since(since), {{"event", "put_IsVisible"}, {"view", view}}));
  // Destroyed on the loop thread, because Win32 only lets the creating thread destroy a window.
  on_loop([&] { DestroyWindow(other); });
}

// Activating a window (as Alt+Tab does) moves the keyboard focus into its
// page, and its moves are told to the runtime.
TEST_F(WebViewHostTest, TheFocusGoesIntoThePageAndMovesAreTold) {
  int view = main_view();
  HWND main = running->standin.parent(view);
  HWND other = front_window(L"kiln-test-front");
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == other; }));
  size_t since = mark();
  // The switch is made from the loop thread, as foreground changes are made from the app's own
  // thread.
  on_loop([&] { SetForegroundWindow(main); });
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == main; }));
  // Activation must make the host move focus into the page, with reason 0.
  EXPECT_TRUE(eventually([&] { return has(log_since(since), {{"event", "MoveFocus"}, {"view", view}, {"reason", 0}}); }));

  since = mark();
  RECT r{};
  GetWindowRect(main, &r);
  // Moves by 15 and 10 pixels without sizing, reordering or activating; the original position is
  // restored afterwards.
  on_loop([&] { SetWindowPos(main, nullptr, r.left + 15, r.top + 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE); });
  EXPECT_TRUE(eventually([&] { return has(log_since(since), {{"event", "NotifyParentWindowPositionChanged"}, {"view", view}}); }));
  // Only the moved window's view is told; the indicator's view must not be.
  EXPECT_FALSE(has(log_since(since), {{"event", "NotifyParentWindowPositionChanged"}, {"view", indicator_view()}}));
  on_loop([&] {
    SetWindowPos(main, nullptr, r.left, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    DestroyWindow(other);
  });
}

// The taskbar and Alt+Tab show the big icon, the title bar the small one:
// both are the program's, at the sizes of the window's DPI.
TEST_F(WebViewHostTest, BothWindowsCarryTheProgramsIconBigAndSmall) {
  for (int view : {main_view(), indicator_view()}) {
    SCOPED_TRACE(view);
    HWND hwnd = running->standin.parent(view);
    ASSERT_NE(hwnd, nullptr);
    // A DPI of 0 from GetDpiForWindow falls back to 96, the default DPI.
    const UINT dpi = GetDpiForWindow(hwnd) != 0 ? GetDpiForWindow(hwnd) : 96;
    for (auto [which, metric] : {std::pair{ICON_BIG, SM_CXICON}, std::pair{ICON_SMALL, SM_CXSMICON}}) {
      auto icon = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, which, 0));
      ASSERT_NE(icon, nullptr) << (which == ICON_BIG ? "no big icon" : "no small icon");
      ICONINFO info{};
      // GetIconInfo creates copies of the icon's bitmaps, which the caller deletes after each
      // check.
      ASSERT_TRUE(GetIconInfo(icon, &info));
      BITMAP bitmap{};
      GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
      EXPECT_EQ(bitmap.bmWidth, GetSystemMetricsForDpi(metric, dpi));
      // Colour, not the system's blank: the icon has pixels of its own.
      EXPECT_EQ(bitmap.bmBitsPixel, 32);
      if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
      if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    }
  }
}

// Last: it replaces every web view.
TEST_F(WebViewHostTest, ZCrashedBrowserIsStartedAgainWithBothPages) {
  // A browser failure of kind 0 on the main view must close both views, create a new environment
  // and load both pages again, with new view ids above every old one and working commands.
  int old_main = main_view(), old_indicator = indicator_view();
  size_t since = mark();
  on_loop([&] { running->standin.process_failed(old_main, 0); });
  ASSERT_TRUE(eventually([&] {
    int done = 0;
    for (const auto& e : log_since(since)) done += e["event"] == "NavigationCompleted";
    return done >= 2;
  }));
  auto log = log_since(since);
  EXPECT_TRUE(has(log, {{"event", "Close"}, {"view", old_main}}));
  EXPECT_TRUE(has(log, {{"event", "Close"}, {"view", old_indicator}}));
  EXPECT_TRUE(has(log, {{"event", "CreateCoreWebView2EnvironmentWithOptions"}}));
  // Both new ids are compared with the old indicator's id, the larger of the two old ones since it
  // loaded second.
  EXPECT_GT(main_view(), old_indicator);
  EXPECT_GT(indicator_view(), old_indicator);
  // The new pages answer as before.
  size_t again = mark();
  on_loop([&] {
    running->standin.message(main_view(), "http://kiln.localhost/", envelope(99, "plugin:app|version").c_str(), 1);
  });
  EXPECT_TRUE(reply_for(main_view(), 99, again));
}

}  // namespace

namespace {

// ---- finding a runtime: the loader beside the program, else the registry's ----

std::filesystem::path this_program_dir() {
  // 32768 wide characters covers the longest Win32 path; the string is shortened to the length
  // GetModuleFileNameW reports.
  std::wstring exe(32768, L'\0');
  exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  return std::filesystem::path(exe).parent_path();
}

// Each call makes a fresh folder named after the prefix, process id and a counter, such as
// kiln-runtime-4321-1 then kiln-runtime-4321-2; a same-named leftover is removed first.
std::filesystem::path scratch_dir(const std::wstring& name) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  // A folder of its own each time: a library loaded from an earlier one cannot be removed.
  static int made = 0;
  auto dir = std::filesystem::path(temp) /
             (name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Records the environment the runtime hands back.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class EnvironmentDone final : public kiln::platform::win::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualGUID(riid, IID_IUnknown) ||
        IsEqualGUID(riid, kiln::platform::win::wv2::IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Release never deletes: the handler lives on the test's stack and only counts references.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Records the result and whether an environment came back, and marks the handler called for the
  // polling loop.
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, kiln::platform::win::wv2::ICoreWebView2Environment* env) override {
    result = hr;
    got_environment = env != nullptr;
    called = true;
    return S_OK;
  }
  // Starts at 1 for the stack object's own reference.
  ULONG refs = 1;
  bool called = false;
  bool got_environment = false;
  // Starts as a failure, so a handler that was never invoked does not read as success.
  HRESULT result = E_FAIL;
};
#pragma GCC diagnostic pop

// The stand-in copy's log, read through its own module.
std::vector<Json> module_log(HMODULE module) {
  // Binds only the log getter, so it works on any loaded copy of the module; a missing export
  // gives an empty log.
  StandIn s;
  s.module = module;
  s.bind(s.log, "standin_log");
  if (s.log == nullptr) return {};
  return s.entries();
}

// A registry hive, an extra access flag selecting the 32-bit view or none, and a name for the
// trace.
struct Registration {
  HKEY root;
  REGSAM view;
  const char* name;
};

TEST(WebView2RuntimeTest, AnInstalledRuntimeIsFoundPerMachineOrPerUserAndStarted) {
  using kiln::platform::win::WebView2Runtime;
  // The same lookup is checked for a machine-wide registration under the 32-bit view and for a
  // per-user one.
  for (const Registration& r : {Registration{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "per machine"},
                                Registration{HKEY_CURRENT_USER, 0, "per user"}}) {
    SCOPED_TRACE(r.name);
    // An installed runtime's layout: <Application>\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll.
    auto root = scratch_dir(L"kiln-runtime");
    auto version_dir = root / L"Application" / L"131.0.2903.70";
    std::filesystem::create_directories(version_dir / L"EBWebView" / L"x64");
    // The loader library is copied under the runtime's file name, so the started client is a
    // second copy with its own log.
    std::filesystem::copy_file(this_program_dir() / L"WebView2Loader.dll",
                               version_dir / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(r.root, kiln::platform::win::kRuntimeClientStateKey, 0, nullptr, 0,
                              KEY_WRITE | r.view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::wstring folder = version_dir.wstring();
    // The value's size is in bytes and includes the terminating null.
    RegSetValueExW(key, kiln::platform::win::kRuntimeFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    // No loader in this folder: the registry decides.
    auto empty = scratch_dir(L"kiln-no-loader");
    auto found = kiln::platform::win::find_webview2_runtime(empty);
    // The key is deleted before any assertion, so a failed check does not leave it for the next
    // case.
    RegDeleteKeyExW(r.root, kiln::platform::win::kRuntimeClientStateKey, r.view, 0);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->kind, WebView2Runtime::Kind::Installed);
    EXPECT_EQ(found->version, "131.0.2903.70");
    EXPECT_EQ(found->library, version_dir / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");

    EnvironmentDone done;
    auto user_data = empty / L"user-data";
    ASSERT_EQ(kiln::platform::win::start_webview2_environment(*found, user_data, &done), S_OK);
    // The runtime answers from the message loop, as the real one does.
    ASSERT_TRUE(eventually([&] {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      return done.called;
    }));
    EXPECT_EQ(done.result, S_OK);
    EXPECT_TRUE(done.got_environment);
    // Looked up by full path, this finds the copy loaded from the runtime folder rather than the
    // loader beside the program.
    HMODULE client = GetModuleHandleW(found->library.c_str());
    auto log = module_log(client);
    EXPECT_TRUE(has(log, {{"event", "CreateWebViewEnvironmentWithOptionsInternal"},
                          {"runtime_type", 0},
                          {"user_data", std::string(user_data.string())}}))
        << (log.empty() ? std::string("no log") : log.back().dump());
  }
}

// The documented override names a runtime's folder (a fixed version's): it
// comes before the registry's, and a folder without a runtime is an error,
// not a reason to take another runtime.
TEST(WebView2RuntimeTest, TheBrowserFolderVariableNamesTheRuntime) {
  using kiln::platform::win::WebView2Runtime;
  // A fixed-version folder is laid out the same way as an installed one, with the copied library
  // under EBWebView\x64.
  auto fixed = scratch_dir(L"kiln-fixed-runtime") / L"Microsoft.WebView2.FixedVersionRuntime.120.0.2210.91.x64";
  std::filesystem::create_directories(fixed / L"EBWebView" / L"x64");
  std::filesystem::copy_file(this_program_dir() / L"WebView2Loader.dll",
                             fixed / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");
  auto empty = scratch_dir(L"kiln-no-loader");
  ASSERT_TRUE(SetEnvironmentVariableW(kiln::platform::win::kBrowserFolderVariable, fixed.c_str()));
  auto found = kiln::platform::win::find_webview2_runtime(empty);
  // Both lookups run before any assertion, so the variable is cleared even when a check fails;
  // passing nullptr removes it.
  ASSERT_TRUE(SetEnvironmentVariableW(kiln::platform::win::kBrowserFolderVariable, (empty / L"nothing").c_str()));
  auto wrong = kiln::platform::win::find_webview2_runtime(empty);
  SetEnvironmentVariableW(kiln::platform::win::kBrowserFolderVariable, nullptr);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->kind, WebView2Runtime::Kind::Installed);
  EXPECT_EQ(found->library, fixed / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");
  ASSERT_FALSE(wrong);
  // The error names the variable, so a user can see which setting pointed to an empty folder.
  EXPECT_NE(wrong.error().find("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"), std::string::npos) << wrong.error();
}

TEST(WebView2RuntimeTest, TheLoaderBesideTheProgramComesFirstAndNothingMeansMissing) {
  using kiln::platform::win::WebView2Runtime;
  // Beside the test program, the loader itself is chosen, of kind Loader.
  auto beside = kiln::platform::win::find_webview2_runtime(this_program_dir());
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_EQ(beside->kind, WebView2Runtime::Kind::Loader);
  EXPECT_EQ(beside->library, this_program_dir() / L"WebView2Loader.dll");

  // A fresh empty folder gives an error whose text says the runtime is not installed.
  auto nothing = kiln::platform::win::find_webview2_runtime(scratch_dir(L"kiln-nothing"));
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().find("the WebView2 runtime is not installed"), std::string::npos) << nothing.error();
}

}  // namespace
