#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "cli/interrupts.hpp"

namespace parlox::cli {

struct InterruptWatch::Impl : std::enable_shared_from_this<InterruptWatch::Impl> {
  Impl(boost::asio::any_io_executor executor, std::function<void()> on_interrupt)
      : set(executor, SIGINT, SIGTERM), on_interrupt(std::move(on_interrupt)) {
    // A closed terminal sends SIGHUP, which would end the process on the spot: a play
    // session left running at the service.
    set.add(SIGHUP);
  }
  // A signal already taken may be handed over after the watch went: the handler holds it
  // weakly.
  void wait() {
    set.async_wait([weak = weak_from_this()](const boost::system::error_code& ec, int) {
      const auto self = weak.lock();
      if (ec || !self) return;
      self->on_interrupt();
      self->wait();
    });
  }
  boost::asio::signal_set set;
  std::function<void()> on_interrupt;
};

InterruptWatch::InterruptWatch(boost::asio::any_io_executor executor, std::function<void()> on_interrupt)
    : impl_(std::make_shared<Impl>(executor, std::move(on_interrupt))) {
  impl_->wait();
}

InterruptWatch::~InterruptWatch() { stop(); }

void InterruptWatch::stop() {
  boost::system::error_code ignored;
  impl_->set.clear(ignored);
  impl_->set.cancel(ignored);
}

}  // namespace parlox::cli
