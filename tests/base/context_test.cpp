#include "base/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "base/asio_context.hpp"

namespace parlox {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  const Context parent = Context::with_cancel(Context::background());
  const Context child = Context::with_cancel(parent);
  const Context grandchild = Context::with_timeout(child, 1h);

  child.cancel();
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), ErrCanceled));
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(is(*grandchild.err(), ErrCanceled));
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndChildrenInheritTheSooner) {
  const Context soon = Context::with_timeout(Context::background(), 20ms);
  const Context later_child = Context::with_timeout(soon, 1h);
  EXPECT_EQ(later_child.deadline(), soon.deadline());
  EXPECT_FALSE(soon.done());

  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(later_child.err());
  EXPECT_TRUE(is(*later_child.err(), ErrDeadlineExceeded));
  EXPECT_EQ(later_child.err()->message(), "context deadline exceeded");
}

TEST(Context, PastDeadlineIsEndedFromTheStart) {
  const Context past = Context::with_deadline(Context::background(), Context::Clock::now() - 1s);
  ASSERT_TRUE(past.err());
  EXPECT_TRUE(is(*past.err(), ErrDeadlineExceeded));
}

TEST(Context, CallbacksRunOnceAndStopWithTheirRegistration) {
  const Context ctx = Context::with_cancel(Context::background());
  int kept = 0, dropped = 0;
  auto keep = ctx.on_done([&] { ++kept; });
  {
    auto drop = ctx.on_done([&] { ++dropped; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = ctx.on_done([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(Context, ACallbackUnregisteredWhileAnotherRunsNeverRuns) {
  const Context ctx = Context::with_cancel(Context::background());
  int second_ran = 0;
  Context::Registration second;
  auto first = ctx.on_done([&] { second.reset(); });
  second = ctx.on_done([&] { ++second_ran; });
  Context::Registration self;
  self = ctx.on_done([&] { self.reset(); });  // ending its own registration does not wait for itself
  ctx.cancel();
  EXPECT_EQ(second_ran, 0);
}

TEST(Context, UnregisteringWaitsForTheCallbackRunningOnAnotherThread) {
  const Context ctx = Context::with_cancel(Context::background());
  std::atomic<bool> started{false}, finished{false};
  auto registration = ctx.on_done([&] {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread canceller([ctx] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  registration.reset();
  EXPECT_TRUE(finished) << "the callback was still running when its registration ended";
  canceller.join();
}

// What a command does when it returns while another thread (the standard-input reader, a
// signal) ends its context: the watches on the loop go, then the loop. The ending thread
// must not post into the loop after that. Sanitizers see the race; the loop makes it likely.
TEST(Context, AWatchAndItsLoopCanGoWhileAnotherThreadEndsTheContext) {
  for (int i = 0; i < 300; ++i) {
    const Context ctx = Context::with_cancel(Context::background());
    const Context child = i % 2 == 0 ? ctx : Context::with_timeout(ctx, 1h);
    std::atomic<bool> go{false};
    std::thread canceller([ctx, &go] {
      while (!go) std::this_thread::yield();
      ctx.cancel();
    });
    {
      auto loop = std::make_unique<asio::io_context>();
      auto watch = std::make_unique<ContextWatch>(loop->get_executor(), child, [] {});
      go = true;
      // Once the context reads as ended, the other thread is about to run the callbacks.
      while (!ctx.done()) std::this_thread::yield();
      watch.reset();
      loop.reset();
    }
    canceller.join();
  }
}

TEST(Context, BackgroundNeverEnds) {
  Context::background().cancel();
  EXPECT_FALSE(Context::background().done());
  EXPECT_FALSE(Context::with_cancel(Context::background()).done());
}

TEST(Context, CancelFromAnotherThreadWakesASleepOnTheLoop) {
  const Context ctx = Context::with_cancel(Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  const bool slept_through = run_to_completion(sleep_for(ctx, 1h));
  canceller.join();
  EXPECT_FALSE(slept_through);
}

TEST(Context, DeadlineWakesASleepOnTheLoop) {
  const Context ctx = Context::with_timeout(Context::background(), 20ms);
  EXPECT_FALSE(run_to_completion(sleep_for(ctx, 1h)));
  EXPECT_TRUE(run_to_completion(sleep_for(Context::background(), 1ms)));
}

}  // namespace
}  // namespace parlox
