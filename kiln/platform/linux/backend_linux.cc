// The Linux backend's event loop (the GLib main loop under GTK), cross-thread
// posting, quitting, paths and the default_backend() of this build.
//
// Implements: run, post, quit, on_loop_thread, the three paths.
// The other services are in their own files (windows, tray, hot keys,
// keyboard, audio, dialogs, clipboard, open_external, start-up).

#include "linux_backend.h"
#include "kiln/platform/loop_wait.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <system_error>

#include <malloc.h>

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#undef Status  // Xlib's macro would hide kiln::Status

namespace kiln::platform::linux_backend {

void warn(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

LinuxBackend::LinuxBackend() {
  // The process idles in the tray for hours. One heap for every thread
  // instead of an arena per thread, and large blocks (a decoded page, a
  // recording) mapped on their own and given back when freed, rather than
  // left in the heap once the threshold has risen to their size. Set before
  // any thread of ours or the toolkit's starts.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

LinuxBackend::~LinuxBackend() {
  teardown_services();
  release_instance();
}

void LinuxBackend::teardown_services() {
  hotkeys_.reset();
  tray_.reset();
  windows_.reset();
}

namespace {
gboolean drain_source(gpointer data) {
  static_cast<LinuxBackend*>(data)->drain_posted();
  return G_SOURCE_REMOVE;
}
}  // namespace

void LinuxBackend::drain_posted() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        idle_scheduled_ = false;
        return;
      }
      batch.swap(queue_);
    }
    for (auto& fn : batch) {
      if (fn) fn();
    }
  }
}

void LinuxBackend::post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
    if (!idle_scheduled_) {
      idle_scheduled_ = true;
      schedule = true;
    }
  }
  // One source drains the whole queue in order; GLib wakes the loop for us.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_source, this, nullptr);
}

int LinuxBackend::run(std::function<void()> on_started) {
  loop_thread_ = std::this_thread::get_id();
  // Hot keys, typing and GDK each have their own connection, used from several threads.
  XInitThreads();
  // Grabs and XTest speak X11: under Wayland we run through Xwayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    warn("kiln: cannot open the display (is DISPLAY set and an X server running?)");
    // The loop never ran: a start-up failure, with start-up's code.
    return 101;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  main_loop_ = loop;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_front(std::move(on_started));
    if (!idle_scheduled_) {
      idle_scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, drain_source, this, nullptr);
    }
  }
  running_ = true;
  if (!quit_requested_) g_main_loop_run(loop);
  running_ = false;
  // Windows and tray belong to this thread: free them before it leaves.
  teardown_services();
  main_loop_ = nullptr;
  g_main_loop_unref(loop);
  return exit_code_;
}

void LinuxBackend::quit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  if (auto* loop = static_cast<GMainLoop*>(main_loop_)) g_main_loop_quit(loop);
}

bool LinuxBackend::on_loop_thread() const {
  return running_ && std::this_thread::get_id() == loop_thread_;
}

Status LinuxBackend::run_on_loop_and_wait(const std::function<Status()>& fn) {
  if (on_loop_thread()) return fn();
  return post_and_wait([this](std::function<void()> f) { post(std::move(f)); }, running_, fn);
}

Result<std::filesystem::path> LinuxBackend::roaming_data_dir() {
  const char* dir = g_get_user_data_dir();
  if (dir == nullptr || *dir == '\0') return fail("no user data folder (XDG_DATA_HOME or HOME)");
  return std::filesystem::path(dir);
}

Result<std::filesystem::path> LinuxBackend::temp_dir() {
  const char* dir = g_get_tmp_dir();
  if (dir == nullptr || *dir == '\0') return fail("no temporary folder");
  return std::filesystem::path(dir);
}

Result<std::filesystem::path> LinuxBackend::executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the executable: " + ec.message());
  return exe.parent_path();
}

}  // namespace kiln::platform::linux_backend

namespace kiln {
std::shared_ptr<platform::Backend> default_backend() {
  return std::make_shared<platform::linux_backend::LinuxBackend>();
}
}  // namespace kiln
