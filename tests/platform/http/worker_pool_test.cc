#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/event.h"
#include "base/task.h"
#include "support/gate.h"

namespace platform::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testsupport::Gate;

TEST(WorkerPool, GrowsToItsCapThenQueuesThenRefuses) {
  WorkerPool pool({.max_workers = 3, .idle_timeout = seconds(30), .max_queued = 2});
  Gate gate;
  std::atomic<int> ran = 0;
  auto blocking = [&] {
    gate.Enter();
    gate.release.WaitFor(seconds(10));
    ++ran;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(blocking));
  ASSERT_TRUE(gate.WaitEntered(3));
  EXPECT_EQ(pool.Workers(), 3u);
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  gate.release.Set();
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(pool.Workers(), 0u);
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(WorkerPool, IdleWorkersEndAndAFailingTaskEndsOnlyItself) {
  std::mutex mu;
  std::string reported;
  base::SetTaskFailureHandler([&](std::string_view text) {
    std::lock_guard lock(mu);
    reported = text;
  });
  WorkerPool pool({.max_workers = 4, .idle_timeout = milliseconds(20), .max_queued = 10});
  base::Event done;
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("task broke"); }));
  ASSERT_TRUE(pool.Submit([&] { done.Set(); }));
  ASSERT_TRUE(done.WaitFor(seconds(10)));
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (pool.Workers() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(pool.Workers(), 0u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reported, "task broke");
  }
  // The pool starts workers again after shrinking to none.
  base::Event again;
  ASSERT_TRUE(pool.Submit([&] { again.Set(); }));
  EXPECT_TRUE(again.WaitFor(seconds(10)));
  pool.Shutdown();
  base::SetTaskFailureHandler(nullptr);
}

}  // namespace
}  // namespace platform::http
