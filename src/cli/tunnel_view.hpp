// What the tunnel shows of itself while it is up and as it ends: in text mode a status line
// under the "Add this host" box, rewritten in place every second on a terminal (path and
// round trip, or how long the path has been lost; the rate each way, the bytes each way,
// time up) and one summary line at the end; in JSON mode, only when asked (--stats
// SECONDS), a "stats" event every SECONDS and one more at the end. The figures are sampled
// every second either way, for a status request from another window. A speed test that the
// host ran against this side shows as one line (text) or, with --stats, a "speed_test" event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "cli/output.hpp"
#include "connect/run.hpp"
#include "tunnel/speed.hpp"

namespace parlox::cli {

inline constexpr std::chrono::seconds kStatusPeriod{1};
// The longest --stats period: a day.
inline constexpr int kMaxStatsSeconds = 86400;

struct ViewSettings {
  // Text mode with standard output on a terminal that redraws a line in place.
  bool status_line = false;
  std::chrono::nanoseconds status_period = kStatusPeriod;
  // JSON mode's "stats" and "speed_test" events: every this long; zero: none.
  std::chrono::nanoseconds stats_every{};
};

// The figures of one moment and the rates since the one before, in Mb/s; "sent" is
// towards the host.
struct Sample {
  connect::Figures figures;
  double sent_mbit_s = 0;
  double received_mbit_s = 0;
};

std::string status_text(const Sample& sample);
std::string summary_text(const connect::Figures& figures);
std::string speed_test_text(const tunnel::SpeedTestSeen& seen);
// The figures as an event: "stats", or "tunnel" for a status request.
Event stats_event(const Sample& sample, std::string name = "stats");
Event speed_test_event(const tunnel::SpeedTestSeen& seen);

// The rates between one sample and the one before.
class RateMeter {
 public:
  Sample take(connect::Figures figures);

 private:
  std::chrono::steady_clock::time_point last_at_ = std::chrono::steady_clock::now();
  tunnel::TrafficSnapshot last_traffic_;
};

class TunnelView {
 public:
  TunnelView(const connect::Session& session, const Output& out, ViewSettings settings);

  // Samples the figures every period, and shows them, until `until` ends.
  boost::asio::awaitable<void> show_until(Context until);
  // The figures of the last period, with its rates.
  const Sample& latest();
  // On the way out, before the closing line: erases the status line (text mode), or gives
  // the last "stats" event (JSON mode with stats).
  void end_status();
  // Text mode, after the closing line: the summary line.
  void print_summary() const;

 private:
  const connect::Session& session_;
  const Output& out_;
  ViewSettings settings_;
  RateMeter every_period_;
  RateMeter between_events_;
  std::optional<Sample> latest_;
};

// Reports the host's speed tests for as long as it lives; the run's callback, which may be
// called later, holds it weakly.
class SpeedTestReporter : public std::enable_shared_from_this<SpeedTestReporter> {
 public:
  SpeedTestReporter(const Output& out, bool events) : out_(out), events_(events) {}
  std::function<void(const tunnel::SpeedTestSeen&)> callback();

 private:
  void report(const tunnel::SpeedTestSeen& seen) const;
  const Output& out_;
  bool events_;
};

}  // namespace parlox::cli
