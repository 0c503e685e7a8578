// The runtime: worker tasks, timers and threads with a chosen stack.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <future>
#include <memory>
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
  // still run meanwhile. The tasks share what they use with the test, so a
  // wait that runs out fails the test instead of leaving them its stack.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    bool release = false;
    std::promise<void> timer, task;
    std::promise<int> answered;
  };
  auto shared = std::make_shared<Shared>();
  struct Release {
    std::shared_ptr<Shared> s;
    ~Release() {
      std::lock_guard lock(s->mu);
      s->release = true;
      s->cv.notify_all();
    }
  } release_at_end{shared};
  for (int i = 0; i < 12; ++i)
    kiln::spawn_task({}, [shared] {
      kiln::BlockingWait wait;
      std::unique_lock lock(shared->mu);
      ++shared->waiting;
      shared->cv.notify_all();
      shared->cv.wait_for(lock, 30s, [&] { return shared->release; });
      --shared->waiting;
      shared->cv.notify_all();
    });
  {
    std::unique_lock lock(shared->mu);
    ASSERT_TRUE(shared->cv.wait_for(lock, 20s, [&] { return shared->waiting == 12; })) << shared->waiting;
  }
  auto timer = shared->timer.get_future();
  auto task = shared->task.get_future();
  kiln::spawn_after({}, 50ms, [shared] { shared->timer.set_value(); });
  kiln::spawn_task({}, [shared] { shared->task.set_value(); });
  EXPECT_EQ(timer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(task.wait_for(20s), std::future_status::ready);
  // The answer of the call it wraps comes back unchanged.
  auto answer = shared->answered.get_future();
  kiln::spawn_task({}, [shared] { shared->answered.set_value(kiln::blocking_wait([] { return 42; })); });
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 42);

  std::unique_lock lock(shared->mu);
  shared->release = true;
  shared->cv.notify_all();
  EXPECT_TRUE(shared->cv.wait_for(lock, 20s, [&] { return shared->waiting == 0; })) << shared->waiting;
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
