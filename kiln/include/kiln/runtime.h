// The asynchronous runtime: worker threads for tasks, and timers.
#pragma once

#include <chrono>
#include <functional>

#include "kiln/app.h"

namespace kiln {

// Runs task on a worker thread; the handle is not kept. A task that waits
// long (a child process, a download) does so inside a BlockingWait.
void spawn_task(const AppHandle& app, std::function<void()> task);
// Runs task on a worker thread once delay has passed.
void spawn_after(const AppHandle& app, std::chrono::milliseconds delay, std::function<void()> task);

// Held by a task while it waits: the pool puts another thread in its place,
// so the wait holds none of the workers that tasks and timers run on. Outside
// a worker thread it does nothing.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  bool counted_;
};

// Runs fn inside a BlockingWait and answers its result.
template <class F>
auto blocking_wait(F&& fn) -> decltype(fn()) {
  BlockingWait wait;
  return fn();
}

// Starts a named thread with the given stack size and waits for fn to end.
// Fails with the system's text when the thread cannot be created.
Status run_on_thread_with_stack(const char* name, size_t stack_bytes, const std::function<void()>& fn);

// One line on standard error.
void eprint_line(std::string_view line);

}  // namespace kiln
