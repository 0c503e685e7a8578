// The runtime: worker tasks, timers and threads with a chosen stack.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <future>
#include <set>

#include "kiln/runtime.h"
#include "kiln_test_util.h"

namespace {

using namespace std::chrono_literals;

TEST(Runtime, EightTasksCanBlockAtTheSameTime) {
  // Every task waits until all eight have started: fewer threads would stall.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 8; ++i)
    kiln::spawn_task({}, [&] {
      std::unique_lock lock(mu);
      ++started;
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return started == 8; });
      ++finished;
      cv.notify_all();
    });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return finished == 8; }));
  EXPECT_EQ(threads.size(), 8u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Runtime, TasksWaitingInABlockingWaitHoldNoWorker) {
  // Twelve tasks wait, more than there are workers; timers and new tasks
  // still run meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  for (int i = 0; i < 12; ++i)
    kiln::spawn_task({}, [&] {
      kiln::BlockingWait wait;
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return release; });
      --waiting;
      cv.notify_all();
    });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting == 12; }));
  }
  std::promise<void> timer, task;
  kiln::spawn_after({}, 50ms, [&] { timer.set_value(); });
  kiln::spawn_task({}, [&] { task.set_value(); });
  EXPECT_EQ(timer.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(task.get_future().wait_for(20s), std::future_status::ready);
  // The answer of the call it wraps comes back unchanged.
  std::promise<int> answered;
  kiln::spawn_task({}, [&] { answered.set_value(kiln::blocking_wait([] { return 42; })); });
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 42);

  std::unique_lock lock(mu);
  release = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting == 0; }));
}

TEST(Runtime, TimerRunsTheTaskAfterTheDelay) {
  auto begin = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> fired;
  kiln::spawn_after({}, 50ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_GE(f.get() - begin, 50ms);
}

TEST(Runtime, ThrowingTaskDoesNotStopThePool) {
  kiln::spawn_task({}, [] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  kiln::spawn_task({}, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

TEST(Runtime, ThreadWithStackRunsAndHasTheStack) {
  bool ran = false;
  auto st = kiln::run_on_thread_with_stack("big-stack", 32u << 20, [&] {
    // Far more than a default thread stack of 8 MiB.
    std::array<volatile char, 16u << 20> big;
    big[0] = 1;
    big[big.size() - 1] = 2;
    ran = big[0] + big[big.size() - 1] == 3;
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(ran);
  auto refused = kiln::run_on_thread_with_stack("absurd", size_t(1) << 62, [] {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
