// The asynchronous runtime: worker threads for tasks, and timers.
#pragma once

#include <chrono>
#include <functional>

#include "kiln/app.h"

namespace kiln {

// Runs task on a worker thread; the handle is not kept. Tasks may block on
// I/O (a child process, an HTTP exchange): the pool is sized for that.
void spawn_task(const AppHandle& app, std::function<void()> task);
// Runs task on a worker thread once delay has passed.
void spawn_after(const AppHandle& app, std::chrono::milliseconds delay, std::function<void()> task);

// Starts a named thread with the given stack size and waits for fn to end.
// Fails with the system's text when the thread cannot be created.
Status run_on_thread_with_stack(const char* name, size_t stack_bytes, const std::function<void()>& fn);

// One line on standard error.
void eprint_line(std::string_view line);

}  // namespace kiln
