// The asynchronous runtime: one worker pool for the process, and timers.
#include "kiln/runtime.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <mutex>

namespace kiln {

namespace {

// Tasks may block on a child process or an HTTP exchange, hence more threads
// than cores. The pool lives as long as the process: a task that still runs
// when an application ends must not be joined from its own thread.
constexpr size_t kWorkerThreads = 8;

asio::thread_pool& pool() {
  static auto* p = new asio::thread_pool(kWorkerThreads);
  return *p;
}

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    eprint_line(std::string("task failed: ") + e.what());
  } catch (...) {
    eprint_line("task failed");
  }
}

}  // namespace

void spawn_task(const AppHandle& app, std::function<void()> task) {
  (void)app;
  if (!task) return;
  asio::post(pool(), [task = std::move(task)] { run_guarded(task); });
}

void spawn_after(const AppHandle& app, std::chrono::milliseconds delay, std::function<void()> task) {
  (void)app;
  if (!task) return;
  auto timer = std::make_shared<asio::steady_timer>(pool().get_executor(), delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) run_guarded(task);
  });
}

void eprint_line(std::string_view line) {
  static std::mutex mu;
  std::string text(line);
  text += '\n';
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kiln
