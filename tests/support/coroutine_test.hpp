// Running a test's coroutine on an event loop.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>

// ASSERT_* returns, which a coroutine may not: this fails the test and leaves the coroutine.
#define CO_ASSERT(cond)                   \
  if (!(cond)) {                          \
    ADD_FAILURE() << "failed: " << #cond; \
    co_return;                            \
  }

namespace parlox::testing {

// Runs `task` on `loop` until it ends; fails the test if it takes longer than `limit`.
inline void run(boost::asio::io_context& loop, boost::asio::awaitable<void> task,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  bool done = false;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) loop.run_one_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done) << "task did not finish in time";
}

// Runs the coroutine that `body()` makes on a loop of its own.
template <class F>
void run(F body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context loop;
  run(loop, body(), limit);
}

// Lets the loop run until `ready()` holds or `limit` passes; gives `ready()`.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> ready,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < end) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return ready();
}

}  // namespace parlox::testing
