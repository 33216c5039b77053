/*
 * Checks how cancellation and deadlines travel down a tree of contexts and what they wake:
 * children, hooks and sleeps. The tests run on the real clock. Short delays trigger the event, and
 * much longer ones serve as limits, so a missed wake-up shows as a failure and a slow machine does
 * not.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using pelorix::core::Context;
using pelorix::core::ErrorKind;

// The middle of a three-link chain is cancelled: the grandchild ends with that reason long before
// its own 10 s, and the root stays live.
TEST(Context, CancelEndsChildrenNotParent) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(10s);
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::Canceled));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
}

TEST(Context, DeadlineFiresHooksAndReportsExpiry) {
  Context ctx = Context::Background().WithTimeout(30ms);
  // Atomic because the hook may run on a different thread from the one polling below.
  std::atomic<bool> fired{false};
  auto hook = ctx.OnDone([&] { fired = true; });
  auto start = std::chrono::steady_clock::now();
  while (!fired && std::chrono::steady_clock::now() - start < 2s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx.Expired());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::DeadlineExceeded));
}

TEST(Context, ChildInheritsEarlierDeadline) {
  Context parent = Context::Background().WithTimeout(1s);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline());
  // The child asked for an hour but gets the parent's deadline exactly, not merely one close to
  // it.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_LE(child.Remaining(), 1s);
  // With no deadline, the remaining time is the clock's largest duration.
  EXPECT_EQ(Context::Background().Remaining(), Context::Clock::duration::max());
}

TEST(Context, ParentDeadlineReasonPropagates) {
  Context parent = Context::Background().WithTimeout(20ms);
  Context child = parent.WithCancel();
  // The child has no timeout of its own, so only the parent's 20 ms can end this sleep early;
  // false means it was cut short.
  EXPECT_FALSE(child.SleepFor(5s));
  EXPECT_TRUE(child.Expired());
}

TEST(Context, SleepEndsEarlyOnCancel) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  // The bound lies far above the 20 ms cancel and far below the 10 s sleep, so it tells the two
  // apart even under load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

// A sleep woken by Cancel ends even when it wakes while the cancelling thread is still inside
// the wake-up callback: leaving the wait then waits for that callback to finish, and that wait
// must not miss the callback's end. Many rounds, because the moment is a matter of scheduling.
TEST(Context, CancelEndsASleepThatWakesDuringTheCallback) {
  for (int round = 0; round < 300; ++round) {
    Context ctx = Context::Background().WithCancel();
    // Shared pointers, captured by value, keep the promise and the flag alive for a sleeper that
    // is detached and outlives this round.
    auto ended = std::make_shared<std::promise<bool>>();
    auto slept = ended->get_future();
    auto sleeping = std::make_shared<std::atomic<bool>>(false);
    std::thread sleeper([ctx, ended, sleeping] {
      *sleeping = true;
      ended->set_value(ctx.SleepFor(60s));
    });
    while (!*sleeping) std::this_thread::yield();
    // The flag is set just before SleepFor, so this cancel may land before, during or after the
    // sleeper's entry into the wait; the result must be false each time.
    ctx.Cancel();
    // Shorter than the 60 s sleep, so a lost wake-up is reported instead of ending by itself.
    if (slept.wait_for(20s) != std::future_status::ready) {
      // FAIL returns from the test, and destroying a thread that is still joinable would terminate
      // the program.
      sleeper.detach();  // stuck for good; it holds its own state
      FAIL() << "round " << round << ": the sleep did not end after Cancel";
    }
    EXPECT_FALSE(slept.get());
    sleeper.join();
  }
}

TEST(Context, HookOnAlreadyDoneRunsAtOnceAndResetUnregisters) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  int n = 0;
  auto h = ctx.OnDone([&] { ++n; });
  // A plain int is enough here: the hook has to run inside OnDone, before it returns.
  EXPECT_EQ(n, 1);

  Context other = Context::Background().WithCancel();
  int m = 0;
  auto h2 = other.OnDone([&] { ++m; });
  h2.Reset();
  other.Cancel();
  EXPECT_EQ(m, 0);
}

TEST(Context, FirstReasonWins) {
  Context ctx = Context::Background().WithTimeout(1h);
  // The deadline is still an hour away, so the reason must be the cancel and Expired must stay
  // false.
  ctx.Cancel();
  EXPECT_FALSE(ctx.Expired());
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::Canceled));
}
