// How long an event loop was held: a timer asked to run every millisecond notes how late
// it ran each time. A turn that holds the loop for 10 ms makes it up to 10 ms late, and so
// does a thread that does not get a core (or a virtual machine's CPU that does not run).
// A probe on a loop of its own with nothing else on it (`FloorProbe`) shows the second
// kind alone: the machine's floor, beside which a tunnel's loop is read.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace parlox::bench {

class TurnProbe {
 public:
  static constexpr auto kInterval = std::chrono::milliseconds(1);

  explicit TurnProbe(boost::asio::io_context& loop) : timer_(loop) { arm(Clock::now() + kInterval); }
  TurnProbe(const TurnProbe&) = delete;
  TurnProbe& operator=(const TurnProbe&) = delete;
  // On the loop's thread, or once the loop has stopped.
  ~TurnProbe() {
    stopped_ = true;
    timer_.cancel();
  }

  double longest_ms() const { return longest_ms_.load(); }
  std::uint64_t over_1ms() const { return over_1ms_.load(); }
  std::uint64_t over_2ms() const { return over_2ms_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  void arm(Clock::time_point at) {
    due_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopped_) return;
      const auto now = Clock::now();
      const double late_ms = std::chrono::duration<double, std::milli>(now - due_).count();
      if (late_ms > longest_ms_.load()) longest_ms_ = late_ms;
      if (late_ms > 1) ++over_1ms_;
      if (late_ms > 2) ++over_2ms_;
      arm(now + kInterval);
    });
  }

  boost::asio::steady_timer timer_;
  Clock::time_point due_;
  bool stopped_ = false;
  std::atomic<double> longest_ms_{0};
  std::atomic<std::uint64_t> over_1ms_{0};
  std::atomic<std::uint64_t> over_2ms_{0};
};

// A TurnProbe on an idle loop of its own thread, for as long as it lives.
class FloorProbe {
 public:
  FloorProbe() : probe_(loop_), thread_([this] { loop_.run(); }) {}
  FloorProbe(const FloorProbe&) = delete;
  FloorProbe& operator=(const FloorProbe&) = delete;
  ~FloorProbe() {
    loop_.stop();
    thread_.join();
  }

  const TurnProbe& probe() const { return probe_; }

 private:
  boost::asio::io_context loop_;
  TurnProbe probe_;
  std::thread thread_;
};

}  // namespace parlox::bench
