// The Linux backend against a real X server, D-Bus session and PulseAudio
// daemon (run through with-desktop.sh). Each test runs the backend's loop on
// the test thread and drives it from a worker thread with bounded waits.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kiln/app.h"
#include "kiln/keyboard.h"
#include "kiln/plugin.h"
#include "kiln/shortcut.h"
#include "kiln/platform/backend.h"
#include "../support/backend_scenario.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using kiln::platform::Backend;
using kiln::testing::on_loop;
using kiln::testing::run_scenario;
using kiln::testing::wait_until;

// The desktop tests skip rather than fail when there is no X display or PulseAudio server address
// in the environment.
bool desktop_available() {
  return std::getenv("DISPLAY") != nullptr && std::getenv("PULSE_SERVER") != nullptr;
}

// Returns the last GTK toplevel whose title matches exactly, or null. The tests call it only
// inside on_loop, on the thread that owns GTK's windows.
GtkWindow* toplevel_titled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t != nullptr && title == t) found = w;
  }
  // Only the list is freed: gtk_window_list_toplevels does not add references to the windows it
  // lists.
  g_list_free(all);
  return found;
}

// One page-to-native message as received: the sender window's label, the page URL at that moment,
// and the raw body.
struct Message {
  std::string window;
  std::string url;
  std::string body;
};

// Filled by the backend's message handler while a worker thread waits on it, so add and every scan
// in find hold the mutex.
class Inbox {
 public:
  void add(Message m) {
    std::lock_guard lock(m_);
    messages_.push_back(std::move(m));
  }
  // The first message whose body contains text, waiting for it.
  std::optional<Message> find(const std::string& window, const std::string& text,
                              std::chrono::milliseconds limit = 60s) {
    // Each poll rescans every stored message, so messages that arrived before the call are found
    // as well. Matching is by substring, and an empty result means none matched within limit.
    std::optional<Message> hit;
    wait_until([&] {
      std::lock_guard lock(m_);
      for (auto& m : messages_) {
        if (m.window == window && m.body.find(text) != std::string::npos) {
          hit = m;
          return true;
        }
      }
      return false;
    }, limit);
    return hit;
  }

 private:
  std::mutex m_;
  std::vector<Message> messages_;
};

// Serves the in-memory test site for the custom scheme. It strips any query and the origin, then
// answers by path. Any other path returns an error, which the page sees as a 404 whose body holds
// the error text; the hello message checks both.
kiln::Result<kiln::ServedAsset> serve_test_page(const std::string& url) {
  const std::string origin = "kiln://localhost";
  std::string path = url.substr(0, url.find('?'));
  // rfind at position 0 is a prefix test: only a URL starting with the origin loses it, and a bare
  // path passes unchanged.
  if (path.rfind(origin, 0) == 0) path = path.substr(origin.size());
  auto asset = [](std::string text, std::string type) {
    return kiln::ServedAsset{std::vector<uint8_t>(text.begin(), text.end()), std::move(type)};
  };
  // /indicator serves the same page, so the indicator window also sends its own hello.
  if (path == "/" || path == "/index.html" || path == "/indicator") {
    return asset(R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/main.js"></script></head>
<body style="background: transparent"><h1 style="color: #c00">kiln test page</h1></body></html>)",
                 "text/html");
  }
  if (path == "/main.js") {
    // The module imports /mod.js, fetches JSON and a missing file, then posts one hello carrying
    // every result plus window.__early. __early was set by the init script before this module ran.
    // __answer lets later eval_script calls reply through the transport.
    return asset(R"(import { value } from "/mod.js";
const data = await (await fetch("/data.json")).json();
const missing = await fetch("/missing.txt");
window.__answer = (text) => window.__KILN_TRANSPORT__.post(JSON.stringify({ kind: "answer", text }));
// A frame reaches the message handler but gets no transport, so it cannot pass for this page.
const frame = document.createElement("iframe");
frame.src = "/frame.html";
document.body.appendChild(frame);
window.__KILN_TRANSPORT__.post(JSON.stringify({ kind: "hello", value, n: data.n, missing: missing.status,
  missingText: await missing.text(), early: window.__early }));
)",
                 "text/javascript");
  }
  // The frame posts straight to the WebKit message handler. The test expects no message containing
  // "forged-by-frame" to reach main within 2 s.
  if (path == "/frame.html") {
    return asset(R"(<!doctype html><script>
window.webkit.messageHandlers.kiln.postMessage("forged-by-frame " + typeof window.__KILN_TRANSPORT__);
</script>)",
                 "text/html");
  }
  // Used by the navigation test: it reports its own location under the kind "links" on load, and
  // again when __here is called.
  if (path == "/links") {
    // A link over the window's top half, and one to a new window over its bottom half.
    return asset(R"(<!doctype html><html><head><meta charset="utf-8"></head><body style="margin: 0">
<a href="http://127.0.0.2:8765/evil.html" style="display: block; height: 50vh; background: #0a0">away</a>
<a href="https://example.com/new" target="_blank" style="display: block; height: 50vh; background: #00a">new</a>
<script>
window.__here = (kind) => window.__KILN_TRANSPORT__.post(JSON.stringify({ kind, href: location.href }));
window.__here("links");
</script></body></html>)",
                 "text/html");
  }
  if (path == "/mod.js") return asset("export const value = 'from-module';", "text/javascript");
  if (path == "/data.json") return asset(R"({"n": 42})", "application/json");
  return kiln::fail("no asset for " + path);
}

// The web views' data folders are named by this; one per run of the test.
std::string test_identifier() { return "org.kiln.e2e-" + std::to_string(getpid()); }

// Whether a folder holds at least one file, at any depth.
bool holds_files(const std::filesystem::path& folder) {
  // The error_code overloads keep a missing or unreadable folder from throwing. Any error ends the
  // walk and counts as no files.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) return true;
  }
  return false;
}

// Builds the web view setup shared by the tests: the custom origin, the test pages, a per-process
// identifier, and handlers that file each message in inbox and count close requests. inbox is
// captured by reference and must outlive the window. closes may be null. keep_open is what a close
// request answers: true keeps the window, false lets it close.
kiln::platform::WebViewSetup test_setup(Inbox& inbox, const std::string& label, std::string page,
                                        std::atomic<int>* closes = nullptr, bool keep_open = true) {
  kiln::platform::WebViewSetup s;
  s.origin = "kiln://localhost";
  s.start_url = s.origin + page;
  // Runs at document start, after the transport and before the page.
  s.init_scripts = {"window.__early = typeof window.__KILN_TRANSPORT__.post;"};
  s.identifier = test_identifier();
  s.serve = serve_test_page;
  // Checks that each window's messages carry that window's own label before storing them.
  s.on_message = [&inbox, label](const kiln::platform::PageMessage& m) {
    EXPECT_EQ(m.window_label, label);
    inbox.add({m.window_label, m.page_url, m.body});
  };
  s.on_close_requested = [closes, keep_open] {
    if (closes != nullptr) ++*closes;
    return keep_open;
  };
  return s;
}

TEST(LinuxBackend, PagesAreServedAndTalkToNativeCode) {
  if (!desktop_available()) GTEST_SKIP() << "needs with-desktop.sh";
  auto backend = kiln::default_backend();
  Inbox inbox;
  std::atomic<int> closes{0};

  kiln::WindowDefinition main_def;
  main_def.label = "main";
  main_def.title = "kiln-test-main";
  main_def.width = 710;
  main_def.height = 600;
  main_def.min_width = 700;
  main_def.min_height = 500;
  main_def.transparent = true;

  // Created hidden, without focus, decorations or a taskbar entry, and always on top; the test
  // shows and hides it later.
  kiln::WindowDefinition indicator;
  indicator.label = "recording-indicator";
  indicator.title = "kiln-test-indicator";
  indicator.width = 120;
  indicator.height = 56;
  indicator.x = 20;
  indicator.y = 20;
  indicator.resizable = false;
  indicator.transparent = true;
  indicator.decorations = false;
  indicator.always_on_top = true;
  indicator.skip_taskbar = true;
  indicator.focus = false;
  indicator.visible = false;

  // The first lambda creates the windows; the second drives every check from a worker thread while
  // the backend's loop runs on this thread. code is what run_scenario returns.
  int code = run_scenario(*backend, [&] {
    ASSERT_TRUE(backend->create_window(main_def, test_setup(inbox, "main", "/index.html", &closes)));
    ASSERT_TRUE(backend->create_window(indicator, test_setup(inbox, "recording-indicator", "/indicator")));
    // A second window under a label already in use is refused.
    EXPECT_FALSE(backend->create_window(indicator, test_setup(inbox, "recording-indicator", "/indicator")));
    kiln::WindowDefinition spare;
    spare.label = "spare";
    spare.title = "kiln-test-spare";
    // spare's owner lets it close (keep_open false); it is used below to check calls on a window
    // that is gone.
    ASSERT_TRUE(backend->create_window(spare, test_setup(inbox, "spare", "/index.html", nullptr, false)));
  }, [&] {
    // Module scripts, fetch and the 404 path all work on the custom scheme.
    for (std::string label : {"main", "recording-indicator"}) {
      // Waits for each window's hello and checks the module import, the JSON fetch, the 404 status
      // and body, the early init script, and that the page URL is on the custom origin.
      auto hello = inbox.find(label, "\"hello\"");
      ASSERT_TRUE(hello) << label << " sent nothing";
      EXPECT_NE(hello->body.find("\"value\":\"from-module\""), std::string::npos) << hello->body;
      EXPECT_NE(hello->body.find("\"n\":42"), std::string::npos) << hello->body;
      EXPECT_NE(hello->body.find("\"missing\":404"), std::string::npos) << hello->body;
      EXPECT_NE(hello->body.find("no asset for /missing.txt"), std::string::npos) << hello->body;
      EXPECT_NE(hello->body.find("\"early\":\"function\""), std::string::npos) << hello->body;
      EXPECT_EQ(hello->url.rfind("kiln://localhost/", 0), 0u) << hello->url;
    }
    // Page storage goes to the identifier's own folder.
    backend->eval_script("main", "localStorage.setItem('kiln-e2e', 'kept'); window.__answer('stored')");
    EXPECT_TRUE(inbox.find("main", "stored"));
    // Scripts evaluated from the loop and from other threads reach the page.
    on_loop(*backend, [&] { backend->eval_script("main", "window.__answer('from-loop')"); });
    backend->eval_script("recording-indicator", "window.__answer('from-worker')");
    EXPECT_TRUE(inbox.find("main", "from-loop"));
    EXPECT_TRUE(inbox.find("recording-indicator", "from-worker"));
    // Given only 2 s: nothing posted by the frame may be delivered as a message from main.
    EXPECT_FALSE(inbox.find("main", "forged-by-frame", 2s));

    on_loop(*backend, [&] {
      GtkWindow* main_window = toplevel_titled("kiln-test-main");
      GtkWindow* ind = toplevel_titled("kiln-test-indicator");
      ASSERT_NE(main_window, nullptr);
      ASSERT_NE(ind, nullptr);
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main_window)));
      EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(ind)));
      // The main window is shown before its web view is in it: keys typed
      // into it must still reach the page.
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(main_window));
      ASSERT_NE(view, nullptr);
      // The web view child holds the window's keyboard focus.
      EXPECT_EQ(gtk_window_get_focus(main_window), view);
      EXPECT_TRUE(gtk_window_get_resizable(main_window));
      EXPECT_FALSE(gtk_window_get_resizable(ind));
      EXPECT_FALSE(gtk_window_get_decorated(ind));
      EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(ind));
      EXPECT_FALSE(gtk_window_get_focus_on_map(ind));
      // gdk returns null when the screen has no RGBA visual; then there is nothing to compare and
      // the check is skipped.
      GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(ind)));
      if (rgba != nullptr) {
        EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(ind)), rgba);
      }

      // A close request asks the owner, which keeps the window here.
      gtk_window_close(main_window);
    });
    // closes reaching 1 shows the request reached on_close_requested. Main stays visible, as
    // checked on the loop below.
    EXPECT_TRUE(wait_until([&] { return closes.load() == 1; }, 30s));
    // A window its owner lets close is gone; calls for it fail instead of crashing.
    on_loop(*backend, [&] { gtk_window_close(toplevel_titled("kiln-test-spare")); });
    // Polls until show_window on spare fails, which shows the window has been removed; on_loop
    // returns the lambda's result.
    EXPECT_TRUE(wait_until([&] { return !on_loop(*backend, [&] { return backend->show_window("spare"); }); }, 30s));
    // A script for the closed window must be dropped without crashing; nothing waits for a reply.
    backend->eval_script("spare", "window.__answer('nobody')");
    on_loop(*backend, [&] {
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(toplevel_titled("kiln-test-main"))));
      EXPECT_TRUE(backend->set_window_position("recording-indicator", {40, 60}));
      EXPECT_TRUE(backend->show_window("recording-indicator"));
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(toplevel_titled("kiln-test-indicator"))));
      int width = 0, height = 0;
      gtk_window_get_size(toplevel_titled("kiln-test-indicator"), &width, &height);
      // Showing after the move keeps the defined 120 by 56 size.
      EXPECT_EQ(width, 120);
      EXPECT_EQ(height, 56);
      EXPECT_TRUE(backend->hide_window("recording-indicator"));
      EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(toplevel_titled("kiln-test-indicator"))));
      EXPECT_TRUE(backend->focus_window("main"));
      // A label with no window fails instead of acting on anything.
      EXPECT_FALSE(backend->show_window("nowhere"));
      auto monitor = backend->primary_monitor();
      ASSERT_TRUE(monitor);
      ASSERT_TRUE(monitor->has_value());
      EXPECT_EQ((*monitor)->physical_width, 1280u);
      EXPECT_EQ((*monitor)->physical_height, 1024u);
    });
  });
  EXPECT_EQ(code, 0);
  // Once the loop has ended, the page storage must appear in the identifier's own folder under the
  // user data folder. The wait allows for storage written out after the page's call returned. Data
  // and cache folders are removed afterwards, since each run's identifier holds its pid.
  const auto data = std::filesystem::path(g_get_user_data_dir()) / test_identifier() / "webview";
  EXPECT_TRUE(wait_until([&] { return holds_files(data); }, 30s)) << data;
  std::filesystem::remove_all(data.parent_path());
  std::filesystem::remove_all(std::filesystem::path(g_get_user_cache_dir()) / test_identifier());
}

// Returns std::system's raw status, which is 0 only when the shell ran the command and it exited
// with 0.
int run_command(const std::string& command) { return std::system(command.c_str()); }

// A link clicked in the window, one to a new window and a script's
// navigation are all put to the owner first; refused, the page stays.
TEST(LinuxBackend, NavigationsAreAskedForAndRefusedOnesLeaveThePage) {
  if (!desktop_available()) GTEST_SKIP() << "needs with-desktop.sh";
  auto backend = kiln::default_backend();
  Inbox inbox;
  std::mutex mu;
  std::vector<kiln::platform::NavigationRequest> asked;
  std::vector<std::string> opened;  // what the framework hands to the default handler
  // Polls under mu until some recorded request has this URL; requests are appended on the loop
  // thread.
  auto asked_for = [&](const std::string& url) {
    return wait_until([&] {
      std::lock_guard lock(mu);
      return std::any_of(asked.begin(), asked.end(), [&](const auto& n) { return n.url == url; });
    }, 30s);
  };
  // Dereferences the search result, so it is called only for URLs that asked_for has already seen.
  auto request_for = [&](const std::string& url) {
    std::lock_guard lock(mu);
    return *std::find_if(asked.begin(), asked.end(), [&](const auto& n) { return n.url == url; });
  };

  kiln::WindowDefinition def;
  def.label = "links";
  def.title = "kiln-test-links";
  def.width = 400;
  def.height = 300;
  int code = run_scenario(*backend, [&] {
    auto setup = test_setup(inbox, "links", "/links");
    // Allows only same-window navigations within the app's origin and refuses everything else.
    // Refused user clicks are recorded in opened.
    setup.on_navigation = [&](const kiln::platform::NavigationRequest& n) {
      EXPECT_TRUE(backend->on_loop_thread());
      std::lock_guard lock(mu);
      asked.push_back(n);
      const bool ours = !n.new_window && n.url.starts_with("kiln://localhost/");
      if (!ours && n.user_click) opened.push_back(n.url);
      return ours;
    };
    ASSERT_TRUE(backend->create_window(def, std::move(setup)));
  }, [&] {
    ASSERT_TRUE(inbox.find("links", "\"links\""));
    // The first load of /links is itself asked for, and it is not a user click.
    EXPECT_FALSE(request_for("kiln://localhost/links").user_click);
    // The window is 300 high, so y 75 hits the top-half link and y 225 the new-window link below
    // it. xdotool finds the window by exact title, focuses it, moves the pointer relative to it
    // and clicks button 1.
    for (const char* y : {"75", "225"}) {
      ASSERT_EQ(run_command(std::string("xdotool search --sync --onlyvisible --name '^kiln-test-links$' "
                                        "windowfocus --sync %1 mousemove --window %1 200 ") +
                            y + " click 1"),
                0);
    }
    ASSERT_TRUE(asked_for("http://127.0.0.2:8765/evil.html"));
    auto click = request_for("http://127.0.0.2:8765/evil.html");
    EXPECT_TRUE(click.user_click);
    EXPECT_FALSE(click.new_window);
    ASSERT_TRUE(asked_for("https://example.com/new"));
    auto new_window = request_for("https://example.com/new");
    EXPECT_TRUE(new_window.user_click);
    EXPECT_TRUE(new_window.new_window);

    // A script's navigation is asked for too. It is not marked as a user click, so it is not added
    // to opened.
    backend->eval_script("links", "location.href = 'http://127.0.0.2:8765/by-script'");
    ASSERT_TRUE(asked_for("http://127.0.0.2:8765/by-script"));
    EXPECT_FALSE(request_for("http://127.0.0.2:8765/by-script").user_click);
    {
      std::lock_guard lock(mu);
      // Only the two refused clicks are recorded, in click order; the allowed initial load is not.
      EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.2:8765/evil.html", "https://example.com/new"}));
    }
    // Still the app's page, still talking.
    backend->eval_script("links", "window.__here('still')");
    auto still = inbox.find("links", "\"still\"");
    ASSERT_TRUE(still);
    // Both the reported href and the message's page URL still show /links, so no refused
    // navigation moved the page.
    EXPECT_NE(still->body.find("\"href\":\"kiln://localhost/links\""), std::string::npos) << still->body;
    EXPECT_EQ(still->url, "kiln://localhost/links");
    on_loop(*backend, [&] {
      GtkWindow* window = toplevel_titled("kiln-test-links");
      ASSERT_NE(window, nullptr);
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    });
  });
  EXPECT_EQ(code, 0);
  std::filesystem::remove_all(std::filesystem::path(g_get_user_data_dir()) / test_identifier());
  std::filesystem::remove_all(std::filesystem::path(g_get_user_cache_dir()) / test_identifier());
}

// Registers Alt+Q through the backend and checks that a duplicate, and a combination another
// client has grabbed, both fail. It then presses with xdotool and counts one Pressed and one
// Released per press, including with auto-repeat and with the lock keys on.
TEST(LinuxBackend, HotKeysArriveOncePerPressAndRelease) {
  if (!desktop_available()) GTEST_SKIP() << "needs with-desktop.sh";
  auto backend = kiln::default_backend();
  std::atomic<int> presses{0}, releases{0};
  const kiln::Shortcut alt_q = kiln::make_shortcut(kiln::modifier::Alt, kiln::KeyCode::KeyQ);
  const kiln::Shortcut ctrl_alt_k =
      kiln::make_shortcut(kiln::modifier::Alt | kiln::modifier::Control, kiln::KeyCode::KeyK);

  // Another client holds Ctrl+Alt+K.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // Mod1Mask is Alt. The grab is made on a separate connection and flushed with XSync before the
  // backend starts, so the server already holds it when the backend asks for the same keys.
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  int code = run_scenario(*backend, [&] {
    // Every event must be for alt_q and arrive on the loop thread; the state picks which counter
    // goes up.
    backend->set_hotkey_handler([&](uint32_t id, kiln::ShortcutState state) {
      EXPECT_TRUE(backend->on_loop_thread());
      EXPECT_EQ(id, alt_q.id);
      (state == kiln::ShortcutState::Pressed ? presses : releases)++;
    });
    ASSERT_TRUE(backend->register_hotkey(alt_q));
  }, [&] {
    // Registering the same shortcut a second time fails.
    auto again = on_loop(*backend, [&] { return backend->register_hotkey(alt_q); });
    EXPECT_FALSE(again);
    auto taken = on_loop(*backend, [&] { return backend->register_hotkey(ctrl_alt_k); });
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(),
              "failed to register shortcut " + kiln::shortcut_display(ctrl_alt_k) +
                  ": the combination is already taken by another program")
        << taken.error();

    ASSERT_EQ(run_command("xdotool key alt+q"), 0);
    // Waiting on releases counts whole presses, since the release comes last.
    EXPECT_TRUE(wait_until([&] { return releases.load() == 1; }, 30s));
    // Held for a while: the server repeats the key, we still see one press.
    ASSERT_EQ(run_command("xdotool keydown alt+q sleep 1.5 keyup alt+q"), 0);
    EXPECT_TRUE(wait_until([&] { return releases.load() == 2; }, 30s));
    // Caps Lock and Num Lock held do not hide the combination.
    ASSERT_EQ(run_command("xdotool key Caps_Lock key alt+q key Caps_Lock key Num_Lock key alt+q key Num_Lock"), 0);
    // Two more whole presses, one under Caps Lock and one under Num Lock, bring releases to 4.
    // Each lock is toggled back off afterwards.
    EXPECT_TRUE(wait_until([&] { return releases.load() == 4; }, 30s));
    // The pause lets any stray repeated press arrive before the exact counts are compared.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses.load(), 4);
    EXPECT_EQ(releases.load(), 4);

    // Unregistering succeeds once and then fails; a press after it changes no counter.
    EXPECT_TRUE(on_loop(*backend, [&] { return backend->unregister_hotkey(alt_q); }));
    EXPECT_FALSE(on_loop(*backend, [&] { return backend->unregister_hotkey(alt_q); }));
    ASSERT_EQ(run_command("xdotool key alt+q"), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(presses.load(), 4);
  });
  EXPECT_EQ(code, 0);
  // Closing the other connection drops its grab of Ctrl+Alt+K.
  XCloseDisplay(other);
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// waits treat as not yet matching.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Turns UTF-16 text into key events, each as a pair sent with true and then false. A line break or
// tab first gets its Return or Tab pair. Every code unit, those included, then gets a Unicode
// pair, so a surrogate pair becomes two Unicode pairs.
std::vector<kiln::platform::KeyEvent> events_for(const std::u16string& text) {
  using kiln::platform::KeyEvent;
  std::vector<KeyEvent> events;
  for (char16_t u : text) {
    if (u == u'\n') {
      events.push_back({KeyEvent::Kind::Return, 0, true});
      events.push_back({KeyEvent::Kind::Return, 0, false});
    } else if (u == u'\t') {
      events.push_back({KeyEvent::Kind::Tab, 0, true});
      events.push_back({KeyEvent::Kind::Tab, 0, false});
    }
    events.push_back({KeyEvent::Kind::Unicode, static_cast<uint16_t>(u), true});
    events.push_back({KeyEvent::Kind::Unicode, static_cast<uint16_t>(u), false});
  }
  return events;
}

// Forks and execs argv[0] with the given arguments. execv does no PATH search, so argv[0] must be
// a full path; the child exits with 127 if exec fails. The destructor sends SIGTERM and reaps the
// child, so the helper runs until the Child object goes out of scope.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      // data() gives a non-const char* into the child's own copy of argv, which lives until execv
      // replaces the process.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// The whole keyboard map.
std::vector<KeySym> keymap() {
  // Reads every keycode's symbols over a fresh connection. The flat array holds per symbols for
  // each keycode, so its length is the keycode count times per.
  Display* d = XOpenDisplay(nullptr);
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  std::vector<KeySym> all(syms, syms + static_cast<ptrdiff_t>(max_kc - min_kc + 1) * per);
  XFree(syms);
  XCloseDisplay(d);
  return all;
}

// Keycodes with no symbol at all: what typing can bind missing characters to.
size_t empty_keycodes() {
  Display* d = XOpenDisplay(nullptr);
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  size_t empty = 0;
  // Keycode kc's symbols are at indexes kc×per through kc×per+per−1. The keycode counts as empty
  // only if all of them are NoSymbol.
  for (int kc = 0; kc <= max_kc - min_kc; ++kc) {
    bool none = true;
    for (int l = 0; l < per; ++l) none = none && syms[kc * per + l] == NoSymbol;
    if (none) ++empty;
  }
  XFree(syms);
  XCloseDisplay(d);
  return empty;
}

// Encodes UTF-16 as UTF-8 to build the text the helper should have written. A high surrogate is
// joined with the unit after it: D800 DC00 gives 0x10000 + (0 << 10) + 0 = 0x10000, written as the
// four bytes F0 90 80 80.
std::string utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < text.size()) cp = 0x10000 + ((cp - 0xd800) << 10) + (text[++i] - 0xdc00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

// Batches typed back to back, each checked as it arrives. The keymap is put
// back once the backend goes.
TEST(LinuxBackend, TypesUnicodeTextIntoTheFocusedWindow) {
  if (!desktop_available()) GTEST_SKIP() << "needs with-desktop.sh";
  // The pid in the folder name keeps concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("kiln-typing-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / "typed.txt";
  // Starts the focus helper program named by KILN_FOCUS_ENTRY. It writes the typed text to out and
  // creates out.ready once it holds the focus, so typing waits for that file.
  Child entry({KILN_FOCUS_ENTRY, out.string()});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(out.string() + ".ready"); }, 60s));
  // Snapshot of the key mapping before any typing, compared after the backend is destroyed.
  const auto keymap_before = keymap();

  // More distinct missing symbols than the empty keycodes hold: some keycodes
  // must be bound to another character within the batch.
  std::u16string many;
  // empty_keycodes() is evaluated on every pass. The loop yields that many consecutive code points
  // from 0x4e00 plus 20 more, then repeats the first 10 at the end.
  for (size_t i = 0; i < empty_keycodes() + 20; ++i) many += static_cast<char16_t>(0x4e00 + i);
  many += many.substr(0, 10);
  struct Batch {
    const char* name;
    std::u16string text;
  };
  const Batch batches[] = {
      // Plain ASCII, shifted keys, umlauts and ß (Latin-1 keysyms the US map lacks),
      // €, a character outside the BMP, and the Return and Tab keys.
      {"mixed", u"Grüße aus Köln: 5 € für 😀, ÄÖÜ ñ!\nZweite\tZeile "},
      // Right after the first: some of its symbols again, in another order, and new ones.
      {"right after", u"ñÜÖÄ ß ąćęłńóśźż ĄĆĘŁŃÓŚŹŻ αβγδεζηθικλμνξοπρστυφχψω Ωmega. "},
      {"and again", u"ωψχ üöä ŻŹŚ € 😀 "},
      {"more than the spare keycodes", many},
      {"the first ones once more", u"Grüße ñ ąć αβ 😀."},
  };
  auto backend = kiln::default_backend();
  std::string expected;
  for (const Batch& b : batches) {
    SCOPED_TRACE(b.name);
    // Every batch gets a new keyboard from the same backend.
    auto keyboard = backend->new_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    auto events = events_for(b.text);
    // send must report every event as sent.
    EXPECT_EQ((*keyboard)->send(events, 0), events.size());
    // expected accumulates, because the helper's file always holds the whole text typed so far.
    expected += utf8(b.text);
    EXPECT_TRUE(wait_until([&] { return read_file(out) == expected; }, 30s))
        << "want: " << expected << "\ngot:  " << read_file(out);
    // After one mismatch every later comparison would fail too, so the loop stops.
    if (read_file(out) != expected) break;
  }
  backend.reset();
  // Comparing with the snapshot checks that destroying the backend restored the keymap exactly.
  EXPECT_EQ(keymap(), keymap_before);
  std::filesystem::remove_all(dir);
}

// The text with each line break (LF, CR LF or a lone CR) in the window's own form.
std::string with_breaks(const std::string& text, const std::string& line_break) {
  // CR LF counts as one break because the CR consumes the LF after it; with "\n", "a\r\nb\rc\n"
  // becomes "a\nb\nc\n".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += line_break;
    } else {
      out += text[i];
    }
  }
  return out;
}

// simulate_text into a GTK text view and into an xterm whose program reads
// the terminal raw: each line break one break (a text view holds LF, the
// terminal sends CR for Return), each tab one tab, everything else as sent.
TEST(LinuxBackend, TypedTextArrivesExactlyInATextViewAndATerminal) {
  if (!desktop_available()) GTEST_SKIP() << "needs with-desktop.sh";
  // The text holds every break form (LF, CR LF, a lone CR and blank lines), single and double
  // tabs, and multi-byte characters.
  const std::string text =
      "Erste Zeile\tmit Tab\nzweite (LF)\r\ndritte (CR LF)\rvierte (CR)\n\nnach der Leerzeile:\r\n\r\n"
      "Grüße, Öl, Maß, 5 € für 😀\t\tzwei Tabs\n";
  std::string long_text;
  // Repeats numbered sentences until the text reaches at least 2000 bytes, to check that a long
  // text arrives whole.
  for (int i = 0; long_text.size() < 2000; ++i) long_text += "Satz " + std::to_string(i) + ": Ärger über 😀\tja\n";
  auto dir = std::filesystem::temp_directory_path() / ("kiln-exact-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto backend = kiln::default_backend();
  // Builds a new simulator from a new keyboard for each call. A failure to create the keyboard
  // comes back as a failed Status instead of typing.
  auto type = [&](const std::string& t) {
    auto keyboard = backend->new_keyboard();
    if (!keyboard) return kiln::Status(kiln::fail(keyboard.error()));
    kiln::KeyboardSimulator simulator(std::move(*keyboard));
    return kiln::simulate_text(simulator, t);
  };

  for (const std::string* sent : std::initializer_list<const std::string*>{&text, &long_text}) {
    SCOPED_TRACE("text view, " + std::to_string(sent->size()) + " bytes");
    auto out = dir / "view.txt";
    // The old ready file is removed first, so the wait below sees the new helper's file.
    std::filesystem::remove(out.string() + ".ready");
    Child entry({KILN_FOCUS_ENTRY, out.string()});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(out.string() + ".ready"); }, 60s));
    auto typed = type(*sent);
    EXPECT_TRUE(typed) << typed.error();
    // A text view stores every break as LF.
    const std::string expected = with_breaks(*sent, "\n");
    EXPECT_TRUE(wait_until([&] { return read_file(out) == expected; }, 60s)) << "got:\n" << read_file(out);
  }

  {
    SCOPED_TRACE("xterm");
    auto out = dir / "term.txt";
    auto ready = dir / "term.ready";
    // stty raw -echo makes the terminal pass bytes on as they come, without translating or echoing
    // them. The ready file is created only if stty succeeded, and cat then writes all input to
    // out.
    const std::string script = "stty raw -echo && : >'" + ready.string() + "' && exec cat >'" + out.string() + "'";
    // LC_ALL=C.UTF-8 and -u8 put xterm in UTF-8, so multi-byte characters pass through unchanged.
    Child term({"/usr/bin/env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-title", "kiln-exact-xterm", "-geometry",
                "80x24+0+0", "-e", "sh", "-c", script});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 60s)) << "xterm did not start";
    // xdotool focuses the terminal and waits until it has the focus before typing starts.
    ASSERT_EQ(run_command("xdotool search --sync --name kiln-exact-xterm windowfocus --sync"), 0);
    auto typed = type(text);
    EXPECT_TRUE(typed) << typed.error();
    // The terminal sends CR for Return, so each break is expected as CR.
    const std::string expected = with_breaks(text, "\r");
    EXPECT_TRUE(wait_until([&] { return read_file(out) == expected; }, 60s)) << "got:\n" << read_file(out);
  }
  backend.reset();
  std::filesystem::remove_all(dir);
}

// Reports whether any key mapped to the Mod1 (Alt) modifier is down right now, using the server's
// key bitmap over a fresh connection. Keycode kc is bit kc % 8 of byte kc / 8.
bool alt_down() {
  Display* d = XOpenDisplay(nullptr);
  char keys[32] = {};
  XQueryKeymap(d, keys);
  bool down = false;
  XModifierKeymap* map = XGetModifierMapping(d);
  for (int k = 0; k < map->max_keypermod; ++k) {
    unsigned kc = map->modifiermap[Mod1MapIndex * map->max_keypermod + k];
    if (kc != 0 && (keys[kc / 8] & (1 << (kc % 8))) != 0) down = true;
  }
  XFreeModifiermap(map);
  XCloseDisplay(d);
  return down;
}

// The program's road: the framework's shortcut service handles the press of
// Alt+Q, and a worker types through simulate_text while the keys may still be
// down. While Q is down the X server hands every key, synthetic ones too, to
// the grab; a held Alt turns letters into commands.
TEST(LinuxBackend, TypesOnlyOnceTheShortcutIsReleased) {
  if (!desktop_available()) GTEST_SKIP() << "needs with-desktop.sh";
  struct Case {
    const char* name;
    const char* hold;     // xdotool commands while the program types
    const char* release;  // run once the text has arrived; empty: nothing left held
    bool alt_held_after;  // Alt is down again once the text is typed
  };
  const Case cases[] = {
      {"released 300 ms after the press", "keydown alt+q sleep 0.3 keyup alt+q", "", false},
      // Q goes up, Alt stays past the release wait: typed with Alt lifted, then put back.
      {"Alt held past the bound", "keydown alt+q sleep 0.3 keyup q", "keyup alt", true},
  };
  const std::string text = "Quer durch: wie geht's? Grüße, 5 €!";
  const kiln::Shortcut alt_q = kiln::make_shortcut(kiln::modifier::Alt, kiln::KeyCode::KeyQ);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = std::filesystem::temp_directory_path() / ("kiln-release-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "typed.txt";
    Child entry({KILN_FOCUS_ENTRY, out.string()});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(out.string() + ".ready"); }, 60s));

    std::mutex mu;
    std::vector<std::thread> typists;
    std::vector<kiln::Status> typed;
    kiln::AppBuilder builder;
    // The plugin's callback sees both presses and releases. Only a press starts a typist thread,
    // which types text through the app's keyboard simulator and records the resulting status. The
    // threads are kept so they can be joined after run() returns.
    builder.plugin(kiln::global_shortcut_plugin(
        [&](const kiln::AppHandle& app, const kiln::Shortcut&, kiln::ShortcutState state) {
          if (state != kiln::ShortcutState::Pressed) return;
          std::lock_guard lock(mu);
          // app is captured by value because the thread outlives this callback.
          typists.emplace_back([&, app] {
            auto keyboard = kiln::new_keyboard_simulator(app);
            kiln::Status st = keyboard ? kiln::simulate_text(**keyboard, text) : kiln::Status(kiln::fail(keyboard.error()));
            std::lock_guard inner(mu);
            typed.push_back(st);
          });
        }));
    std::thread scenario;
    // setup registers Alt+Q and then starts the driving thread. That thread presses keys with
    // xdotool, waits for the exact text, checks Alt's state, releases whatever is still held, and
    // exits the app with 0.
    builder.setup([&](const kiln::AppHandle& app) -> kiln::Status {
      if (auto st = kiln::register_shortcut(app, alt_q); !st) return st;
      scenario = std::thread([&, app] {
        EXPECT_EQ(run_command(std::string("xdotool ") + c.hold), 0);
        // The text must match exactly: nothing typed while Alt or Q was down may be lost or turned
        // into a command.
        EXPECT_TRUE(wait_until([&] { return read_file(out) == text; }, 30s)) << read_file(out);
        if (c.alt_held_after) {
          // In the held-Alt case, typing must put Alt back down after lifting it.
          EXPECT_TRUE(wait_until(alt_down, 10s)) << "Alt was not put back";
        } else {
          EXPECT_FALSE(alt_down());
        }
        if (*c.release != 0) {
          EXPECT_EQ(run_command(std::string("xdotool ") + c.release), 0);
        }
        // After the release step, nothing may leave Alt down.
        EXPECT_FALSE(alt_down());
        kiln::exit_app(app, 0);
      });
      return kiln::ok();
    });
    kiln::AppContext context;
    context.config.app_name = "kiln-release";
    context.config.identifier = "org.kiln.release";
    context.config.version = "1.0.0";
    auto app = builder.build(std::move(context), kiln::default_backend());
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->run(), 0);
    // The scenario thread is not started when registering the shortcut fails, hence the joinable
    // check.
    if (scenario.joinable()) scenario.join();
    // typists is swapped out under mu so the joins run without holding the lock.
    std::vector<std::thread> started;
    {
      std::lock_guard lock(mu);
      started.swap(typists);
    }
    for (auto& t : started) t.join();
    // Exactly one press reached the callback, so the text was typed once.
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_TRUE(typed[0]) << typed[0].error();
    std::filesystem::remove_all(dir);
  }
}

// Writes a 440 Hz tone into the pipe source until told to stop; never blocks
// for long, since the pipe fills up whenever nothing records.
class ToneWriter {
 public:
  explicit ToneWriter(const char* fifo) {
    thread_ = std::thread([this, path = std::string(fifo)] {
      // With O_NONBLOCK, opening a FIFO for writing fails when there is no reader instead of
      // waiting; the thread then just ends.
      int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) return;
      std::vector<int16_t> block(1600);
      size_t n = 0;
      while (!stop_) {
        // 16-bit samples at 16 kHz with amplitude 12000, in blocks of 1600 samples (100 ms). n
        // keeps counting across blocks, so the wave runs on without a jump.
        for (auto& s : block) s = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * (n++) / 16000.0));
        const char* p = reinterpret_cast<const char*>(block.data());
        size_t left = block.size() * sizeof(int16_t);
        while (left > 0 && !stop_) {
          // A full pipe makes write fail instead of blocking, so the loop sleeps 10 ms and checks
          // stop_ again.
          ssize_t w = write(fd, p, left);
          if (w > 0) {
            p += w;
            left -= static_cast<size_t>(w);
          } else {
            std::this_thread::sleep_for(10ms);
          }
        }
      }
      close(fd);
    });
  }
  ~ToneWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Lists the input devices and checks the default device and its capture config. It then opens
// streams at 1 channel and 16 kHz and at 2 channels and 48 kHz, while ToneWriter feeds the source.
TEST(LinuxBackend, CapturesFromTheDefaultSource) {
  if (!desktop_available() || std::getenv("KILN_TEST_MIC_FIFO") == nullptr) GTEST_SKIP() << "needs with-desktop.sh";
  auto backend = kiln::default_backend();
  auto devices = backend->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (auto& d : *devices) names.push_back(d.impl().name().value_or("?"));
  EXPECT_EQ(names, std::vector<std::string>{"kiln-test-microphone"});  // no monitors
  auto def = backend->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->impl().name().value_or(""), "kiln-test-microphone");
  auto config = def->impl().default_capture_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->sample_rate, 16000u);

  ToneWriter tone(std::getenv("KILN_TEST_MIC_FIFO"));
  for (auto [channels, rate] : {std::pair<uint16_t, uint32_t>{1, 16000}, {2, 48000}}) {
    std::mutex m;
    std::vector<float> samples;
    std::atomic<int> calls{0};
    std::atomic<bool> wrong_thread{false};
    auto test_thread = std::this_thread::get_id();
    // Samples must arrive on a thread other than the test thread; they are appended under m.
    auto stream = def->impl().open(channels, rate, [&](std::span<const float> data) {
      if (std::this_thread::get_id() == test_thread) wrong_thread = true;
      std::lock_guard lock(m);
      samples.insert(samples.end(), data.begin(), data.end());
      ++calls;
    }, [](const std::string& e) { ADD_FAILURE() << "stream error: " << e; });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(m);
      // Waits for half a second's worth of samples: rate × channels / 2, for example 48000 × 2 / 2
      // = 48000.
      return samples.size() >= static_cast<size_t>(rate) * channels / 2;
    }, 30s));
    stream->reset();  // waits for the capture thread
    int after = calls.load();
    // No callback may come after reset has returned.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), after);
    EXPECT_FALSE(wrong_thread.load());
    std::lock_guard lock(m);
    ASSERT_FALSE(samples.empty());
    // Samples are interleaved frames, so the total is a multiple of the channel count.
    EXPECT_EQ(samples.size() % channels, 0u);
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    // RMS over all samples. The tone's amplitude of 12000 out of 32768 gives an RMS near 0.26 once
    // scaled to ±1, so anything above 0.05 is signal, not silence.
    EXPECT_GT(std::sqrt(sum / samples.size()), 0.05) << channels << " ch at " << rate;
  }
}

// Runs a command and answers what it printed.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(LinuxBackend, ReportsALostSourceOnTheCaptureThread) {
  if (!desktop_available() || std::getenv("KILN_TEST_MIC_FIFO") == nullptr) GTEST_SKIP() << "needs with-desktop.sh";
  auto fifo = std::filesystem::path(std::getenv("KILN_TEST_MIC_FIFO")).parent_path() / "second.fifo";
  // pactl prints the new module's index. Trailing newlines and spaces are stripped so the index
  // can be handed to unload-module.
  std::string module = output_of("pactl load-module module-pipe-source source_name=kiln_second file=" +
                                 fifo.string() + " format=s16le rate=16000 channels=1 "
                                 "source_properties=device.description=kiln-second-microphone");
  while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
  ASSERT_FALSE(module.empty());

  auto backend = kiln::default_backend();
  auto devices = backend->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::optional<kiln::AudioDevice> second;
  for (auto& d : *devices) {
    if (d.impl().name().value_or("") == "kiln-second-microphone") second = d;
  }
  ASSERT_TRUE(second);
  std::mutex m;
  std::vector<std::string> errors;
  bool wrong_thread = false;
  auto test_thread = std::this_thread::get_id();
  auto stream = second->impl().open(1, 16000, [](std::span<const float>) {}, [&](const std::string& e) {
    std::lock_guard lock(m);
    if (std::this_thread::get_id() == test_thread) wrong_thread = true;
    errors.push_back(e);
  });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  // Unloading the module removes the source while the stream is still running on it.
  output_of("pactl unload-module " + module);
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return !errors.empty();
  }, 30s));
  stream->reset();
  std::lock_guard lock(m);
  EXPECT_FALSE(wrong_thread);
  // Exactly one error, delivered off the test thread, whose text names PulseAudio.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("PulseAudio"), std::string::npos) << errors[0];
}

// Builds a 16 by 16 opaque image in one colour: 256 pixels of 4 bytes each, 1024 bytes in all.
kiln::Image square(uint8_t r, uint8_t g, uint8_t b) {
  kiln::Image img{16, 16, {}};
  for (int i = 0; i < 16 * 16; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, 255});
  return img;
}

TEST(LinuxBackend, TrayClipboardAndDialogs) {
  if (!desktop_available()) GTEST_SKIP() << "needs with-desktop.sh";
  auto backend = kiln::default_backend();
  std::atomic<int> answered{-1};
  std::mutex clicked_m;
  std::vector<std::string> clicked;
  auto items = std::filesystem::temp_directory_path() / ("kiln-sni-" + std::to_string(getpid()));
  // The watcher helper writes the registered item's bus name and object path to items, and creates
  // items.ready once it is running.
  Child watcher({KILN_SNI_WATCHER, items.string()});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(items.string() + ".ready"); }, 30s));
  // Someone else's folder, planted in the shared temporary folder under a
  // name the tray's icon folder could be guessed by.
  const std::filesystem::path tmp = g_get_tmp_dir();
  const auto planted_target = tmp / ("kiln-planted-" + std::to_string(getpid()));
  const auto planted = tmp / ("kiln-tray-" + std::to_string(getpid()));
  std::filesystem::create_directory(planted_target);
  // planted is a symlink to planted_target under the pid-based name; the test later requires
  // planted_target to stay empty.
  std::filesystem::create_directory_symlink(planted_target, planted);

  int code = run_scenario(*backend, nullptr, [&] {
    on_loop(*backend, [&] {
      kiln::platform::TraySpec spec;
      spec.id = "main";
      spec.menu.items = {{"show", "Show Settings", true, std::nullopt}, {"quit", "Quit", true, std::nullopt}};
      spec.icon = square(200, 0, 0);
      spec.on_menu_item = [&](const std::string& id) {
        EXPECT_TRUE(backend->on_loop_thread());
        std::lock_guard lock(clicked_m);
        clicked.push_back(id);
      };
      EXPECT_TRUE(backend->create_tray(spec));
      // A second tray with the same id is refused.
      EXPECT_FALSE(backend->create_tray(spec));
      EXPECT_TRUE(backend->set_tray_icon("main", square(0, 200, 0)));
      // Clearing the icon with nullopt is accepted.
      EXPECT_TRUE(backend->set_tray_icon("main", std::nullopt));
      EXPECT_TRUE(backend->set_tray_title("main", " REC"));
      // Setting a title on a tray id that does not exist fails.
      EXPECT_FALSE(backend->set_tray_title("other", " REC"));
    });

    // The indicator registered with the watcher; read it and click "Quit" as a host would.
    ASSERT_TRUE(wait_until([&] { return !read_file(items).empty(); }, 30s));
    std::istringstream line(read_file(items));
    std::string name, path;
    // The file holds the bus name, then the object path, separated by white space.
    line >> name >> path;
    std::string item = "gdbus call --session --dest " + name + " --object-path " + path + " ";
    // The icons live in a fresh folder of our own, never in a planted one.
    std::string theme = output_of(item + "--method org.freedesktop.DBus.Properties.Get "
                                         "org.kde.StatusNotifierItem IconThemePath 2>&1");
    auto quote = theme.find('\'');
    ASSERT_NE(quote, std::string::npos) << theme;
    // gdbus prints the property as a GVariant; the folder path is the text between the first pair
    // of single quotes.
    std::string icon_dir = theme.substr(quote + 1, theme.find('\'', quote + 1) - quote - 1);
    struct stat st {};
    // lstat is used rather than stat, so a symlink at the path is seen as a link and fails
    // S_ISDIR.
    ASSERT_EQ(::lstat(icon_dir.c_str(), &st), 0) << icon_dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << icon_dir;
    // The mode must be exactly 0700 and the folder must belong to this user.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << icon_dir;
    EXPECT_EQ(st.st_uid, ::getuid()) << icon_dir;
    EXPECT_TRUE(std::filesystem::is_empty(planted_target));
    EXPECT_TRUE(wait_until([&] {
      return output_of(item + "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "
                              "XAyatanaLabel 2>&1").find("' REC'") != std::string::npos;
    }, 30s));
    std::string menu_reply = output_of(item + "--method org.freedesktop.DBus.Properties.Get "
                                              "org.kde.StatusNotifierItem Menu 2>&1");
    // 12 is the length of "objectpath '" (the word, a space and the opening quote), so start then
    // points at the path itself.
    auto start = menu_reply.find("objectpath '");
    ASSERT_NE(start, std::string::npos) << menu_reply;
    start += 12;
    std::string menu_path = menu_reply.substr(start, menu_reply.find('\'', start) - start);
    std::string menu = "gdbus call --session --dest " + name + " --object-path " + menu_path + " ";
    // GetLayout from the root item 0, at every depth (-1), with all properties ('[]').
    std::string layout = output_of(menu + "--method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>&1");
    auto quit = layout.find("'label': <'Quit'>");
    ASSERT_NE(quit, std::string::npos) << layout;
    // Each layout item opens with "<(" followed by its numeric id and a comma. Searching back from
    // the Quit label finds that item's id.
    auto open = layout.rfind("<(", quit);
    ASSERT_NE(open, std::string::npos) << layout;
    std::string quit_id = layout.substr(open + 2, layout.find(',', open) - open - 2);
    // Sends a clicked event with an int variant as data and timestamp 0, as a tray host would.
    output_of(menu + "--method com.canonical.dbusmenu.Event " + quit_id + " clicked '<0>' 0 2>&1");
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(clicked_m);
      // Exactly one click, for "quit", reaches on_menu_item.
      return clicked == std::vector<std::string>{"quit"};
    }, 30s));

    // From a worker thread; read back on the loop.
    EXPECT_TRUE(backend->write_clipboard_text("Grüße 😀"));
    // gtk_clipboard_wait_for_text runs a nested main loop, so it is called on the loop thread.
    auto text = on_loop(*backend, [] {
      gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string s = t != nullptr ? t : "";
      g_free(t);
      return s;
    });
    EXPECT_EQ(text, "Grüße 😀");

    kiln::platform::DialogRequest ask;
    ask.kind = kiln::platform::DialogRequest::Kind::Ask;
    ask.title = "kiln-test-dialog";
    ask.message = "Install the update?";
    ask.level = "info";
    ask.yes_label = "Ja";
    ask.no_label = "Nein";
    // The answer must be delivered on the loop thread.
    backend->show_dialog(ask, [&](bool yes) {
      EXPECT_TRUE(backend->on_loop_thread());
      answered = yes ? 1 : 0;
    });
    // Press its yes button the way a user would.
    EXPECT_TRUE(wait_until([&] {
      return on_loop(*backend, [] { return toplevel_titled("kiln-test-dialog") != nullptr; });
    }, 30s));
    on_loop(*backend, [] {
      GtkWindow* d = toplevel_titled("kiln-test-dialog");
      // The yes button is found by its response id and must carry the given label.
      GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
      ASSERT_NE(yes, nullptr);
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(yes)), "Ja");
      gtk_button_clicked(GTK_BUTTON(yes));
    });
    EXPECT_TRUE(wait_until([&] { return answered.load() == 1; }, 30s));

    // Return takes the default button: no for a warning's question (the
    // account's deletion asks so), yes for any other.
    using Kind = kiln::platform::DialogRequest::Kind;
    struct ReturnCase {
      Kind kind;
      const char* level;
      int answer;
    } return_cases[] = {{Kind::Ask, "warning", 0}, {Kind::Confirm, "warning", 0}, {Kind::Ask, "info", 1}};
    int n = 0;
    for (const ReturnCase& c : return_cases) {
      const std::string title = "kiln-test-return-" + std::to_string(n++);
      SCOPED_TRACE(title + " " + c.level);
      kiln::platform::DialogRequest request;
      request.kind = c.kind;
      request.title = title;
      request.message = "Konto endgültig löschen?";
      request.level = c.level;
      // answered is reset before each dialog, so a stale answer cannot satisfy the wait.
      answered = -1;
      backend->show_dialog(request, [&](bool yes) { answered = yes ? 1 : 0; });
      // Waits for the dialog by exact title and focuses it before pressing Return.
      ASSERT_EQ(run_command("xdotool search --sync --name '^" + title + "$' windowfocus --sync"), 0);
      ASSERT_EQ(run_command("xdotool key Return"), 0);
      EXPECT_TRUE(wait_until([&] { return answered.load() == c.answer; }, 30s)) << "answered " << answered.load();
    }
  });
  EXPECT_EQ(code, 0);
  std::filesystem::remove(items);
  std::filesystem::remove(items.string() + ".ready");
  std::filesystem::remove(planted);
  std::filesystem::remove_all(planted_target);
}

// Needs no desktop. The test binary must be found in executable_dir, temp_dir must exist, and
// roaming_data_dir must equal XDG_DATA_HOME when that is set and non-empty.
TEST(LinuxBackend, PathsFollowTheEnvironment) {
  auto backend = kiln::default_backend();
  auto exe = backend->executable_dir();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(std::filesystem::exists(*exe / "kiln_linux_backend_test"));
  auto tmp = backend->temp_dir();
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(std::filesystem::is_directory(*tmp));
  auto data = backend->roaming_data_dir();
  ASSERT_TRUE(data);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    EXPECT_EQ(*data, std::filesystem::path(xdg));
  }
}

}  // namespace
