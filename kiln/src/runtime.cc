// The asynchronous runtime: one worker pool for the process, and timers.
#include "kiln/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kiln {

namespace {

// Workers free for tasks. A task that waits inside a BlockingWait does not
// count: the pool starts another thread in its place, so waiting children and
// downloads never starve the timers and the short tasks.
constexpr size_t kWorkerThreads = 8;

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    eprint_line(std::string("task failed: ") + e.what());
  } catch (...) {
    eprint_line("task failed");
  }
}

thread_local bool on_worker = false;

// The pool lives as long as the process: a task that still runs when an
// application ends must not be joined from its own thread.
class Pool {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // Each idle thread takes one queued task; start another thread when the
    // idle ones are already spoken for.
    if (idle_ < queue_.size() && threads_ - blocked_ < kWorkerThreads) {
      start_thread();
    } else if (idle_ > 0) {
      cv_.notify_one();
    }
  }

  void begin_wait() {
    std::lock_guard lock(mu_);
    ++blocked_;
    if (idle_ < queue_.size() && threads_ - blocked_ < kWorkerThreads) start_thread();
  }

  void end_wait() {
    std::lock_guard lock(mu_);
    --blocked_;  // this thread counts again; a surplus one leaves when idle
  }

 private:
  void start_thread() {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    on_worker = true;
    std::unique_lock lock(mu_);
    for (;;) {
      if (threads_ - blocked_ > kWorkerThreads) break;
      if (queue_.empty()) {
        ++idle_;
        cv_.wait(lock, [&] { return !queue_.empty(); });
        --idle_;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(task);
      task = nullptr;
      lock.lock();
    }
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;  // started and not yet left
  size_t blocked_ = 0;  // inside a BlockingWait
  size_t idle_ = 0;     // waiting for a task
};

Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

// Timers wait on a thread of their own and hand the task to the pool when due.
asio::io_context& timers() {
  static auto* io = [] {
    auto* context = new asio::io_context;
    std::thread([context] {
      auto guard = asio::make_work_guard(*context);
      context->run();
    }).detach();
    return context;
  }();
  return *io;
}

}  // namespace

BlockingWait::BlockingWait() : counted_(on_worker) {
  if (counted_) pool().begin_wait();
}

BlockingWait::~BlockingWait() {
  if (counted_) pool().end_wait();
}

void spawn_task(const AppHandle& app, std::function<void()> task) {
  (void)app;
  if (!task) return;
  pool().post(std::move(task));
}

void spawn_after(const AppHandle& app, std::chrono::milliseconds delay, std::function<void()> task) {
  (void)app;
  if (!task) return;
  auto timer = std::make_shared<asio::steady_timer>(timers(), delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) mutable {
    if (!ec) pool().post(std::move(task));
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
