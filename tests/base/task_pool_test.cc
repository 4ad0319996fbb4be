// Tasks on reused threads: every task starts at once, threads are reused, idle ones end.
#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/event.h"
#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// An upper bound for waits that should succeed. A passing test leaves them as soon as the
// condition holds, so a generous value costs nothing.
constexpr auto kTimeout = 10s;

// Spins (yielding) until pred holds or kTimeout passes.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kTimeout;
  while (!pred()) {
    // The clock is read after the predicate has failed, so pred is tried at least once, even if
    // the thread was held up for the whole timeout.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(TaskPool, EveryTaskStartsAtOnceEvenWhenAllThreadsAreBusy) {
  TaskPool pool(2);
  constexpr int kTasks = 16;
  std::atomic<int> started{0};
  Event all_started;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Go([&] {
      // Each increment returns a different number, so exactly one task sees 16 and sets the event.
      if (++started == kTasks) all_started.Set();
      // Each task holds its thread until every task is running: queued tasks would never start.
      all_started.WaitFor(kTimeout);
      ++finished;
    });
  }
  ASSERT_TRUE(all_started.WaitFor(kTimeout));
  // The tasks refer to locals of this test, so it waits until all 16 have made their last access
  // before it goes on.
  ASSERT_TRUE(Eventually([&] { return finished == kTasks; }));
  EXPECT_TRUE(Eventually([&] { return pool.Idle() == 2; })) << "at most max_idle threads stay";
}

TEST(TaskPool, ReusesItsThreadAfterATaskAndAFailure) {
  std::mutex mu;
  std::string reported;
  SetTaskFailureHandler([&](std::string_view text) {
    std::lock_guard lock(mu);
    reported = text;
  });
  TaskPool pool;
  std::thread::id first, second;
  Event done;
  // The event is set before the throw, so it does not show that the failure was handled. The wait
  // for one idle thread does that: by then the thread has finished with the task and its report.
  pool.Go([&] {
    first = std::this_thread::get_id();
    done.Set();
    throw std::runtime_error("task broke");
  });
  ASSERT_TRUE(done.WaitFor(kTimeout));
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reported, "task broke");
  }
  Event again;
  pool.Go([&] {
    second = std::this_thread::get_id();
    again.Set();
  });
  ASSERT_TRUE(again.WaitFor(kTimeout));
  EXPECT_EQ(first, second);
  SetTaskFailureHandler(nullptr);
}

TEST(TaskPool, IdleThreadsEndAfterTheirTimeout) {
  // Up to 4 threads may stay idle, for 100 ms each. The single thread used here must be seen idle
  // first and then gone, although the limit of 4 is never reached.
  TaskPool pool(4, 100ms);
  Event done;
  pool.Go([&] { done.Set(); });
  ASSERT_TRUE(done.WaitFor(kTimeout));
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
  EXPECT_TRUE(Eventually([&] { return pool.Idle() == 0; }));
  Event later;
  pool.Go([&] { later.Set(); });
  EXPECT_TRUE(later.WaitFor(kTimeout)) << "a pool without idle threads starts a new one";
}

TEST(TaskPool, StartedWorkGivesItsResultOrItsFailureLater) {
  Event release;
  std::shared_future<std::string> text = StartReused([&] {
    (void)release.WaitFor(kTimeout);
    return std::string("read");
  });
  // The task cannot finish before release is set, so a timeout is the expected result. Work run on
  // the caller's thread would instead have held up StartReused itself.
  EXPECT_EQ(text.wait_for(10ms), std::future_status::timeout) << "runs apart from its caller";
  release.Set();
  EXPECT_EQ(text.get(), "read");

  // The return type is written out because a body that only throws would be deduced as void, and
  // the future would not be one of int. The exception is kept and thrown again by get.
  std::shared_future<int> failed = StartReused([]() -> int { throw std::runtime_error("down"); });
  EXPECT_THROW((void)failed.get(), std::runtime_error);
  std::shared_future<void> done = StartReused([] {});
  EXPECT_NO_THROW(done.get());
}

TEST(TaskPool, AJoinedResultIsWaitedForWhenItGoes) {
  std::atomic<bool> ended{false};
  {
    // Nothing here calls get or wait, so leaving the block must do the waiting. Otherwise the
    // check below could run during the 20 ms sleep and find ended still false.
    Joined<void> work(StartReused([&] {
      std::this_thread::sleep_for(20ms);
      ended = true;
    }));
  }
  EXPECT_TRUE(ended);
  Joined<int> moved(StartReused([] { return 7; }));
  // Both objects are destroyed at the end of the test, so the moved-from one must cope with having
  // no result to wait for.
  Joined<int> taken = std::move(moved);
  EXPECT_EQ(taken.future().get(), 7);
}

}  // namespace
}  // namespace base
