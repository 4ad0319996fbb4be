// Queues, events, Select, the read-write lock, wait groups, timers and contexts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/event.h"
#include "base/rwlock.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Long enough that a task that should block has certainly reached its wait.
constexpr auto kSettle = 50ms;

TEST(Chan, HandOverBlocksSenderUntilTaken) {
  Chan<int> ch(0);
  Event sent;
  Go([&] {
    ch.Send(7);
    sent.Set();
  });
  // This wait has to come before the Recv below: once a receiver has taken the value, nothing
  // shows whether the send had blocked.
  EXPECT_FALSE(sent.WaitFor(kSettle)) << "a send without receiver must block";
  auto v = ch.Recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(sent.WaitFor(5s));
}

TEST(Chan, HandOverBlocksReceiverUntilSent) {
  Chan<int> ch(0);
  std::atomic<int> got{0};
  Event received;
  Go([&] {
    // The value is stored before the event is set, so the test thread, having waited for the
    // event, is sure to read 3 and not the initial 0.
    got = *ch.Recv();
    received.Set();
  });
  EXPECT_FALSE(received.WaitFor(kSettle));
  EXPECT_TRUE(ch.Send(3));
  EXPECT_TRUE(received.WaitFor(5s));
  EXPECT_EQ(got, 3);
}

TEST(Chan, HandOverTrySendNeedsAWaitingReceiver) {
  Chan<int> ch(0);
  // With capacity 0 there is no place to leave a value, so without a waiting receiver the
  // immediate attempt reports kWouldBlock and the timed one gives up after 10 ms.
  EXPECT_EQ(ch.TrySend(1), ChanOp::kWouldBlock);
  EXPECT_EQ(ch.SendFor(1, 10ms), ChanOp::kTimeout);
  int out = 0;
  EXPECT_EQ(ch.TryRecv(out), ChanOp::kWouldBlock) << "a timed-out send must not leave its value";
  Event done;
  // The task may not have reached its Recv when the loop below starts, so TrySend is repeated
  // until it finds the receiver waiting.
  Go([&] {
    ch.Recv();
    done.Set();
  });
  while (ch.TrySend(2) != ChanOp::kOk) std::this_thread::yield();
  EXPECT_TRUE(done.WaitFor(5s));
}

TEST(Chan, BufferedHoldsCapacityThenBlocks) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChanOp::kOk);
  EXPECT_EQ(ch.TrySend(2), ChanOp::kOk);
  EXPECT_EQ(ch.TrySend(3), ChanOp::kWouldBlock);
  EXPECT_EQ(ch.Len(), 2u);
  // The timed-out 3 must not slip into the buffer. If it did, the later receives would not give
  // exactly 1, 2, 3 followed by a timeout.
  EXPECT_EQ(ch.SendFor(3, 10ms), ChanOp::kTimeout);
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(ch.TrySend(3), ChanOp::kOk);
  EXPECT_EQ(*ch.Recv(), 2);
  EXPECT_EQ(*ch.Recv(), 3);
  int out;
  EXPECT_EQ(ch.RecvFor(out, 10ms), ChanOp::kTimeout);
}

TEST(Chan, CloseDrainsThenReportsClosedAndReleasesSenders) {
  Chan<int> buffered(3);
  buffered.Send(1);
  buffered.Send(2);
  EXPECT_TRUE(buffered.Close());
  // Closing twice is allowed, and the result tells the call that closed the queue from a later
  // one.
  EXPECT_FALSE(buffered.Close());
  EXPECT_FALSE(buffered.Send(3));
  // Values accepted before the close are still handed out in order; an empty result comes once
  // both are gone.
  EXPECT_EQ(*buffered.Recv(), 1);
  EXPECT_EQ(*buffered.Recv(), 2);
  EXPECT_FALSE(buffered.Recv());
  int out;
  EXPECT_EQ(buffered.TryRecv(out), ChanOp::kClosed);

  Chan<int> handover(0);
  // Starts at -1 so that a send that never returned can be told from one that returned false (0)
  // or true (1).
  std::atomic<int> result{-1};
  Event done;
  Go([&] {
    result = handover.Send(9) ? 1 : 0;
    done.Set();
  });
  EXPECT_FALSE(done.WaitFor(kSettle));
  handover.Close();
  EXPECT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(result, 0) << "a blocked hand-over send gives up when the queue closes";
  EXPECT_FALSE(handover.Recv());
}

TEST(Select, FirstReadyCaseWins) {
  Chan<int> a(1), b(1);
  Event ev;
  std::optional<int> va, vb;
  b.Send(5);
  // Select returns the position of the case that fired. Queue a is empty and ev is not set, so the
  // receive from b, at position 1, is the one that can run, and it stores 5 in vb.
  EXPECT_EQ(Select(base::Recv(a, va), base::Recv(b, vb), On(ev)), 1);
  EXPECT_EQ(vb, 5);
  // A timeout is reported as -1, which cannot be mistaken for a case, since positions count from
  // 0.
  EXPECT_EQ(SelectFor(10ms, base::Recv(a, va), On(ev)), -1);
  Go([&] {
    std::this_thread::sleep_for(kSettle);
    ev.Set();
  });
  EXPECT_EQ(Select(base::Recv(a, va), On(ev)), 1);
}

TEST(Select, WakesOnHandOverSendAndOnClose) {
  Chan<std::string> ch(0);
  Go([&] { ch.Send("hello"); });
  std::optional<std::string> v;
  // The sender may arrive before or after this call. In both orders the receive case has to act as
  // the waiting receiver that a hand-over send needs.
  EXPECT_EQ(SelectFor(5s, base::Recv(ch, v)), 0);
  EXPECT_EQ(v, "hello");

  Go([&] {
    std::this_thread::sleep_for(kSettle);
    ch.Close();
  });
  // v still holds "hello" from the first round, so finding it empty afterwards shows that the
  // closed case clears the variable and does not just leave it alone.
  EXPECT_EQ(SelectFor(5s, base::Recv(ch, v)), 0);
  EXPECT_FALSE(v) << "a closed queue fires its receive case with no value";
}

TEST(Select, SendCaseReachesABlockedReceiver) {
  Chan<int> ch(0);
  std::atomic<int> got{0};
  Go([&] { got = *ch.Recv(); });
  // Select returns once the value is handed over, which can be before the receiving task has
  // stored it. The loop below waits for that store; it can use 0 as "not yet" because the value
  // sent is 4.
  EXPECT_EQ(SelectFor(5s, base::Send(ch, 4)), 0);
  while (got == 0) std::this_thread::yield();
  EXPECT_EQ(got, 4);
}

TEST(RWLock, WaitingWriterBlocksNewReaders) {
  RWLock lock;
  lock.lock_shared();  // reader 1 holds the lock
  Event writer_in, reader2_in;
  Go([&] {
    lock.lock();
    writer_in.Set();
    lock.unlock();
  });
  std::this_thread::sleep_for(kSettle);  // the writer is now waiting
  Go([&] {
    lock.lock_shared();
    reader2_in.Set();
    lock.unlock_shared();
  });
  EXPECT_FALSE(reader2_in.WaitFor(kSettle)) << "a new reader must queue behind the writer";
  // Reader 1 has not released its lock, so the writer must still be outside. Together with the
  // check above, this shows both tasks queued behind a single read lock.
  EXPECT_FALSE(writer_in.IsSet());
  // Releasing the last read lock lets the writer in, and the writer's unlock in turn lets reader 2
  // in, so both events follow from this one call.
  lock.unlock_shared();
  EXPECT_TRUE(writer_in.WaitFor(5s));
  EXPECT_TRUE(reader2_in.WaitFor(5s));
}

TEST(RWLock, ReadersShare) {
  RWLock lock;
  lock.lock_shared();
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  // Two shared locks are held, one from lock_shared and one from try_lock_shared, and each needs
  // its own release before a writer can enter.
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
}

TEST(Tasks, WaitGroupAndFailureReport) {
  std::mutex mu;
  std::string reported;
  SetTaskFailureHandler([&](std::string_view t) {
    std::lock_guard l(mu);
    reported = t;
  });
  WaitGroup wg;
  std::atomic<int> n{0};
  for (int i = 0; i < 8; ++i) {
    // Counted before the task is started. If the task did this itself, WaitFor could find the
    // count at zero and return before some tasks had begun.
    wg.Add();
    Go([&] {
      ++n;
      wg.Done();
    });
  }
  EXPECT_TRUE(wg.WaitFor(5s));
  EXPECT_EQ(n, 8);

  Event after;
  Go([&] {
    // The destructor sets the event while the exception unwinds the task's function. The failure
    // handler can be called only after that, so the event alone does not prove that the report has
    // arrived; the loop below polls for it.
    struct Signal {
      Event& e;
      ~Signal() { e.Set(); }
    } s{after};
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(after.WaitFor(5s));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(mu);
      if (!reported.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard l(mu);
  EXPECT_EQ(reported, "boom");
  // The handler refers to mu and reported, which are locals of this test, so it is taken out
  // before they are destroyed.
  SetTaskFailureHandler(nullptr);
}

// The waiter destroys the event as soon as it returns, while the setter may still be inside
// Set: a sanitizer build reports any touch of the event after its lock is released.
TEST(Event, AWaiterMayDestroyTheEventOnceItReturns) {
  Chan<Event*> to_set(1);
  // The loop ends when Recv gives no value, which happens after Close. That is why the queue is
  // closed before the thread is joined; in the other order join would wait forever.
  std::thread setter([&] {
    while (std::optional<Event*> e = to_set.Recv()) (*e)->Set();
  });
  for (int i = 0; i < 500; ++i) {
    auto e = std::make_unique<Event>();
    to_set.Send(e.get());
    e->Wait();
    // Destroying the event directly after Wait returns is the point of the test: the other thread
    // may not have left Set yet. The 500 rounds give that overlap many chances to occur.
    e.reset();
  }
  to_set.Close();
  setter.join();
}

TEST(Timer, FiresOnceAndStops) {
  Event fired;
  // The returned Timer is dropped at once and the function must still run, so letting go of the
  // handle does not stop the timer.
  AfterFunc(5ms, [&] { fired.Set(); });
  EXPECT_TRUE(fired.WaitFor(5s));
  std::atomic<bool> late{false};
  Timer t = AfterFunc(10s, [&] { late = true; });
  // The first Stop reports that it kept the function from running. The second finds nothing left
  // to stop and says so with false.
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
}

// Timers stopped while the timer task waits for them, and new ones that wake it: under the
// address sanitizer this catches a wait that reads a stopped timer's entry.
TEST(Timer, StopsRacingTheTimerTask) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        // The delays run from 20 to 69 microseconds and are shifted by the thread's number: at i =
        // 0 thread 0 asks for 20 and thread 3 for 23. They are short enough for a timer to come
        // due while Stop is being called.
        Timer timer = AfterFunc(
            std::chrono::microseconds(20 + (i + t) % 50), [] {}, /*inline_call=*/true);
        timer.Stop();
      }
    });
  }
  for (auto& th : threads) th.join();
}

// The timer task is called only for a timer due before the time it already wakes at. Each case
// leaves it sleeping for a stopped or pending timer, then adds one that must still fire: an
// earlier one needs the call, a later one is found when the task wakes for the stopped one.
TEST(Timer, FiresWhateverTheTaskSleepsFor) {
  {
    SCOPED_TRACE("earlier than a pending timer");
    std::atomic<bool> late{false};
    Timer pending = AfterFunc(30s, [&] { late = true; });
    Event fired;
    AfterFunc(2ms, [&] { fired.Set(); });
    EXPECT_TRUE(fired.WaitFor(5s));
    EXPECT_TRUE(pending.Stop());
    EXPECT_FALSE(late);
  }
  {
    SCOPED_TRACE("earlier than a stopped timer");
    AfterFunc(30s, [] {}).Stop();
    Event fired;
    AfterFunc(2ms, [&] { fired.Set(); });
    EXPECT_TRUE(fired.WaitFor(5s));
  }
  {
    SCOPED_TRACE("later than a stopped timer");
    AfterFunc(20ms, [] {}).Stop();
    Event fired;
    AfterFunc(60ms, [&] { fired.Set(); });
    EXPECT_TRUE(fired.WaitFor(5s));
  }
  {
    SCOPED_TRACE("in the order they are due");
    std::mutex mu;
    std::vector<int> order;
    Event last;
    // The timers are added latest first, so the sequence 1, 2, 3 can come only from their due
    // times and not from the order in which they were added.
    AfterFunc(40ms, [&] {
      std::lock_guard l(mu);
      order.push_back(3);
      last.Set();
    }, /*inline_call=*/true);
    AfterFunc(20ms, [&] {
      std::lock_guard l(mu);
      order.push_back(2);
    }, /*inline_call=*/true);
    AfterFunc(1ms, [&] {
      std::lock_guard l(mu);
      order.push_back(1);
    }, /*inline_call=*/true);
    ASSERT_TRUE(last.WaitFor(5s));
    // The last callback sets the event while it still holds mu, so taking the lock here waits
    // until that callback has let go of the list.
    std::lock_guard l(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
}

TEST(Context, ValuesCancellationAndDeadline) {
  Context bg;
  // A context that cannot end has no event at all, so code that wants to wait on Done must check
  // for null first.
  EXPECT_EQ(bg.Done(), nullptr);
  Context v1 = WithValue(bg, "k", std::string("one"));
  Context v2 = WithValue(v1, "other", 2);
  // The key was set on v1, one level up, so the lookup has to go on through the parents. A key
  // found nowhere gives null, as the last of these checks shows.
  ASSERT_NE(v2.Get<std::string>("k"), nullptr);
  EXPECT_EQ(*v2.Get<std::string>("k"), "one");
  EXPECT_EQ(*v2.Get<int>("other"), 2);
  EXPECT_EQ(v2.Get<int>("missing"), nullptr);

  auto [parent, cancel] = WithCancel(v2);
  // The child's own limit of 10 s is longer than the 5 s wait below, so if the grandchild ends in
  // time, it ended because the parent was cancelled.
  auto [child, cancel_child] = WithTimeout(parent, 10s);
  Context grandchild = WithValue(child, "g", 1);
  EXPECT_FALSE(grandchild.Err());
  cancel();
  EXPECT_TRUE(grandchild.Done()->WaitFor(5s));
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  EXPECT_EQ(*grandchild.Get<std::string>("k"), "one");

  auto [timed, cancel_timed] = WithTimeout(bg, 20ms);
  EXPECT_TRUE(timed.Done()->WaitFor(5s));
  EXPECT_EQ(timed.Err()->Text(), "context deadline exceeded");
  // The first reason stays: cancelling a context that has already run out of time must not turn
  // its error into a cancellation.
  cancel_timed();
  EXPECT_TRUE(timed.Err()->Is(ErrDeadlineExceeded()));

  // The parent was cancelled further up, so no later event will come to tell this child; its state
  // has to be taken over when it is created.
  auto [already, c3] = WithCancel(parent);
  EXPECT_TRUE(already.Err()) << "a child of an ended context starts ended";
  cancel_child();
}

}  // namespace
}  // namespace base
