#include "base/asio_context.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlox {

struct ContextWatch::Shared {
  explicit Shared(asio::any_io_executor ex, std::function<void()> fn) : deadline(ex), on_end(std::move(fn)) {}
  asio::steady_timer deadline;
  std::function<void()> on_end;
  bool fired = false;

  void fire() {
    if (fired || !on_end) return;
    fired = true;
    on_end();
  }
};

ContextWatch::ContextWatch(asio::any_io_executor ex, const Context& ctx, std::function<void()> on_end)
    : shared_(std::make_shared<Shared>(ex, std::move(on_end))) {
  // The context may end on another thread (a signal or the standard-input reader), so the
  // callback only posts; the watch may be gone by the time the post runs.
  std::weak_ptr<Shared> weak = shared_;
  registration_ = ctx.on_done([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->fire();
    });
  });
  if (auto deadline = ctx.deadline()) {
    shared_->deadline.expires_at(*deadline);
    shared_->deadline.async_wait([weak, ctx](boost::system::error_code ec) {
      if (!ec) ctx.check_deadline();
      if (auto s = weak.lock(); s && !ec) s->fire();
    });
  }
}

ContextWatch::~ContextWatch() {
  registration_.reset();
  shared_->on_end = nullptr;
  shared_->deadline.cancel();
}

asio::awaitable<bool> sleep_for(const Context& ctx, Context::Clock::duration duration) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  ContextWatch watch(timer.get_executor(), ctx, [&timer] { timer.cancel(); });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> wait_done(const Context& ctx) {
  // A timer's expiry saturates, so the longest duration means "until the context ends".
  co_await sleep_for(ctx, Context::Clock::duration::max());
}

}  // namespace parlox
