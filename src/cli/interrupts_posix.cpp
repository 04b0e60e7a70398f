#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "cli/interrupts.hpp"

namespace parlox::cli {

struct InterruptWatch::Impl {
  explicit Impl(boost::asio::any_io_executor executor) : set(executor, SIGINT, SIGTERM) {}
  boost::asio::signal_set set;
};

InterruptWatch::InterruptWatch(boost::asio::any_io_executor executor, Context ctx)
    : impl_(std::make_unique<Impl>(executor)) {
  // After the first signal the set stays registered, so later interrupts are swallowed.
  impl_->set.async_wait([ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx.cancel();
  });
}

InterruptWatch::~InterruptWatch() { stop(); }

void InterruptWatch::stop() {
  boost::system::error_code ignored;
  impl_->set.clear(ignored);
  impl_->set.cancel(ignored);
}

}  // namespace parlox::cli
