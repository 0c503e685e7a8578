// Driving a real backend from a test: its loop runs on the test thread, the
// scenario on a worker, and every wait is bounded.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "kiln/platform/backend.h"

namespace kiln::testing {

// Polls pred until it holds or the limit passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Runs fn on the loop thread and waits for it; a loop that never runs it ends
// the test run, as nothing after it could be trusted.
template <class F>
auto on_loop(platform::Backend& backend, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto future = task->get_future();
  backend.post([task] { (*task)(); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the loop did not run the call in time";
    std::abort();
  }
  return future.get();
}

// Runs the loop here; scenario runs on a worker and ends the loop when done.
inline int run_scenario(platform::Backend& backend, const std::function<void()>& on_started,
                        const std::function<void()>& scenario) {
  std::thread worker;
  const int code = backend.run([&] {
    if (on_started) on_started();
    worker = std::thread([&] {
      scenario();
      backend.quit(0);
    });
  });
  if (worker.joinable()) worker.join();
  return code;
}

}  // namespace kiln::testing
