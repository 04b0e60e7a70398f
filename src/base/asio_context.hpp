// The bridge between `Context` and Asio.
//
// A `ContextWatch` runs a callback on an executor when a context ends: on cancellation, when
// its parent ends, or when its deadline passes (the watch arms a timer for that). Operations
// use it to close the socket or cancel the timer they are waiting on, and then report
// `ctx.err()` instead of Asio's "operation aborted".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.hpp"

namespace parlox {

namespace asio = boost::asio;

class ContextWatch {
 public:
  ContextWatch(asio::any_io_executor ex, const Context& ctx, std::function<void()> on_end);
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;
  ~ContextWatch();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Context::Registration registration_;
};

// Waits until `ctx` ends or `duration` passes, whichever is first; true when the full
// duration passed.
asio::awaitable<bool> sleep_for(const Context& ctx, Context::Clock::duration duration);

// Waits until `ctx` ends.
asio::awaitable<void> wait_done(const Context& ctx);

// Runs `task` to completion on `loop` (or a fresh loop of its own) and gives its result.
// Commands that make a few requests one after another use it; exceptions from the task
// propagate.
template <class T>
T run_to_completion(asio::io_context& loop, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    // Other work on the loop (a signal wait, say) must not keep this call waiting.
    loop.stop();
  });
  loop.restart();
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

template <class T>
T run_to_completion(asio::awaitable<T> task) {
  asio::io_context loop;
  return run_to_completion(loop, std::move(task));
}

}  // namespace parlox
