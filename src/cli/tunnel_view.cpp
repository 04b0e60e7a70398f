#include "cli/tunnel_view.hpp"

#include <cmath>
#include <cstdio>

#include "base/asio_context.hpp"
#include "base/console.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

// Divided back, not multiplied: 26684 / 100 is the double nearest 266.84, which JSON writes
// as "266.84"; 26684 times 0.01 is not.
double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double as_ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "0.42 ms" below a millisecond, "12.3 ms" above.
std::string round_trip_text(std::chrono::nanoseconds d) {
  const double ms = as_ms(d);
  return fixed(ms, ms < 1 ? 2 : 1) + " ms";
}

// Decimal units, as network figures are given: "812 B", "3.4 MB".
std::string bytes_text(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1000 && unit < 3) value /= 1000, ++unit;
  return fixed(value, 1) + " " + kUnits[unit];
}

// A speed test's size in the binary units it is chosen in: "4 MiB", "512 KiB".
std::string test_size_text(std::uint64_t bytes) {
  const bool mebi = bytes >= (1u << 20);
  const double value = static_cast<double>(bytes) / (mebi ? 1 << 20 : 1 << 10);
  const std::string number = value == std::floor(value) ? fixed(value, 0) : fixed(value, 1);
  return number + (mebi ? " MiB" : " KiB");
}

std::string rate_text(double mbit_s) { return fixed(mbit_s, 1) + " Mb/s"; }

// "1:02:03", or "2:03" under an hour.
std::string up_text(std::chrono::nanoseconds d) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  }
  return text;
}

std::string path_text(const tunnel::PathInfo& path) {
  if (path.path.empty()) return "no path";
  return tunnel::shown_path(path) + " (" + path.local + " \u2194 " + path.remote + ")";
}

double mbit_per_s(std::uint64_t bytes, std::chrono::nanoseconds over) {
  const double seconds = std::chrono::duration<double>(over).count();
  return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0;
}

}  // namespace

std::string status_text(const Sample& s) {
  const auto& f = s.figures;
  std::string text = "  " + path_text(f.path);
  if (f.round_trip) text += " \u00b7 round trip " + round_trip_text(*f.round_trip);
  text += " \u00b7 \u2193 " + rate_text(s.received_mbit_s) + " \u2191 " + rate_text(s.sent_mbit_s);
  text += " \u00b7 \u2193 " + bytes_text(f.traffic.bytes_in()) + " \u2191 " + bytes_text(f.traffic.bytes_out());
  return text + " \u00b7 up " + up_text(f.up);
}

std::string summary_text(const connect::Figures& f) {
  const std::string losses = f.path_losses == 0   ? "the path held"
                             : f.path_losses == 1 ? "path lost once"
                                                  : "path lost " + std::to_string(f.path_losses) + " times";
  return "up " + up_text(f.up) + ", received " + bytes_text(f.traffic.bytes_in()) + ", sent " +
         bytes_text(f.traffic.bytes_out()) + ", " + losses;
}

std::string speed_test_text(const tunnel::SpeedTestSeen& seen) {
  std::string text = "speed test from the host: " + fixed(seen.mbit_per_s(), 0) + " Mb/s over " +
                     test_size_text(seen.bytes);
  if (seen.round_trip) text += ", round trip " + round_trip_text(*seen.round_trip);
  return text;
}

Event stats_event(const Sample& s) {
  const auto& f = s.figures;
  Event e{.event = "stats", .path = f.path.path, .local = f.path.local, .remote = f.path.remote};
  e.up_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(f.up).count());
  e.path_losses = f.path_losses;
  if (f.round_trip) e.round_trip_ms = round_to(as_ms(*f.round_trip), 3);
  if (f.since_handshake) {
    e.handshake_age_s =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*f.since_handshake).count());
  }
  e.tcp_bytes_sent = f.traffic.tcp_bytes_out;
  e.tcp_bytes_received = f.traffic.tcp_bytes_in;
  e.udp_bytes_sent = f.traffic.udp_bytes_out;
  e.udp_bytes_received = f.traffic.udp_bytes_in;
  e.udp_datagrams_sent = f.traffic.udp_datagrams_out;
  e.udp_datagrams_received = f.traffic.udp_datagrams_in;
  e.rate_sent_mbit_s = round_to(s.sent_mbit_s, 2);
  e.rate_received_mbit_s = round_to(s.received_mbit_s, 2);
  return e;
}

Event speed_test_event(const tunnel::SpeedTestSeen& seen) {
  Event e{.event = "speed_test"};
  e.speed_mbit_s = round_to(seen.mbit_per_s(), 2);
  e.speed_bytes = seen.bytes;
  if (seen.round_trip) e.round_trip_ms = round_to(as_ms(*seen.round_trip), 3);
  return e;
}

TunnelView::TunnelView(const connect::Session& session, const Output& out, ViewSettings settings)
    : session_(session), out_(out), settings_(settings), last_at_(std::chrono::steady_clock::now()) {}

Sample TunnelView::sample() {
  Sample s{.figures = session_.figures()};
  const auto now = std::chrono::steady_clock::now();
  const auto& traffic = s.figures.traffic;
  s.sent_mbit_s = mbit_per_s(traffic.bytes_out() - last_traffic_.bytes_out(), now - last_at_);
  s.received_mbit_s = mbit_per_s(traffic.bytes_in() - last_traffic_.bytes_in(), now - last_at_);
  last_at_ = now;
  last_traffic_ = traffic;
  return s;
}

boost::asio::awaitable<void> TunnelView::show_until(Context until) {
  const bool events = out_.json() && settings_.stats_every > 0ns;
  const bool status = !out_.json() && settings_.status_line;
  if (!events && !status) {
    co_await wait_done(until);
    co_return;
  }
  const auto period = status ? settings_.status_period : settings_.stats_every;
  if (status) console::show_status(status_text(sample()));
  while (co_await sleep_for(until, period)) {
    const Sample s = sample();
    if (status) console::show_status(status_text(s));
    else out_.emit(stats_event(s), "");
  }
}

void TunnelView::finish() {
  if (!out_.json()) {
    console::clear_status();
    print_line(summary_text(session_.figures()));
  } else if (settings_.stats_every > 0ns) {
    out_.emit(stats_event(sample()), "");
  }
}

std::function<void(const tunnel::SpeedTestSeen&)> SpeedTestReporter::callback() {
  return [weak = weak_from_this()](const tunnel::SpeedTestSeen& seen) {
    if (const auto self = weak.lock()) self->report(seen);
  };
}

void SpeedTestReporter::report(const tunnel::SpeedTestSeen& seen) const {
  if (out_.json()) {
    if (events_) out_.emit(speed_test_event(seen), "");
  } else {
    print_line(speed_test_text(seen));
  }
}

}  // namespace parlox::cli
