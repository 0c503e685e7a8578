#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "kiln/result.h"

namespace kiln::platform {

// Runs `fn` through a backend's `post` and waits for its result. The loop may
// end before it gets to the call: `running` is checked now and then instead
// of hanging.
inline Status post_and_wait(const std::function<void(std::function<void()>)>& post,
                            const std::atomic<bool>& running, const std::function<Status()>& fn) {
  if (!running) return fail("the event loop is not running");
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Status result;
  };
  auto wait = std::make_shared<Wait>();
  post([wait, fn] {
    Status r = fn();
    std::lock_guard lock(wait->m);
    wait->result = std::move(r);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->m);
  while (!wait->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return wait->done; })) {
    if (!running) return fail("the event loop ended before the call was carried out");
  }
  return wait->result;
}

}  // namespace kiln::platform
