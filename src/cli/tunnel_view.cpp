/*
 * Turns a running tunnel's figures into text and events, and decides when each is shown. Raw
 * figures pass through a RateMeter, which adds the rates since that meter's previous sample, and
 * the resulting Sample becomes a status line or a stats event. TunnelView keeps two meters, so the
 * periodic samples and the rarer stats events each measure over their own interval. Its calls run
 * in order: show_until, then end_status, then print_summary, all reading the live session. Speed
 * tests bypass the view and go through a reporter of their own.
 */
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
  // snprintf cuts a longer number short rather than writing past the buffer; the precision comes
  // from `decimals` through the asterisk.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double as_ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "0.42 ms" below a millisecond, "12.3 ms" above.
std::string round_trip_text(std::chrono::nanoseconds d) {
  const double ms = as_ms(d);
  // The decimals are chosen before rounding, so 0.998 ms shows as "1.00 ms" and 1.04 ms as "1.0
  // ms".
  return fixed(ms, ms < 1 ? 2 : 1) + " ms";
}

// Decimal units, as network figures are given: "812 B", "3.4 MB".
std::string bytes_text(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  // Starts before the first unit because the loop divides at least once for 1000 bytes or more, so
  // the index is valid afterwards. 3400000 becomes 3400 (kB), then 3.4 (MB). The loop stops at TB,
  // and larger counts just show a bigger number there.
  int unit = -1;
  while (value >= 1000 && unit < 3) value /= 1000, ++unit;
  return fixed(value, 1) + " " + kUnits[unit];
}

// A speed test's size in the binary units it is chosen in: "4 MiB", "512 KiB".
std::string test_size_text(std::uint64_t bytes) {
  const bool mebi = bytes >= (1u << 20);
  const double value = static_cast<double>(bytes) / (mebi ? 1 << 20 : 1 << 10);
  // Whole sizes drop the decimal: 4194304 bytes give "4 MiB", 1572864 give "1.5 MiB".
  const std::string number = value == std::floor(value) ? fixed(value, 0) : fixed(value, 1);
  return number + (mebi ? " MiB" : " KiB");
}

std::string rate_text(double mbit_s) { return fixed(mbit_s, 1) + " Mb/s"; }

// "1:02:03", or "2:03" under an hour.
std::string up_text(std::chrono::nanoseconds d) {
  // Cut down to whole seconds, not rounded. 3723 s gives 3723 / 3600 = 1, 62 % 60 = 2 and 3723 %
  // 60 = 3, so "1:02:03"; hours keep counting past 24.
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

std::string seconds_text(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// While the path is lost its pair and round trip say nothing: what it is doing instead.
std::string path_state_text(const connect::Figures& f) {
  const std::string lost = f.lost_for ? " " + seconds_text(*f.lost_for) : std::string();
  switch (f.path_state) {
    // Only this state goes on to the pair and round trip below; the others return their own text.
    case connect::PathState::up: break;
    case connect::PathState::lost: return "path lost" + lost + ", trying to recover";
    case connect::PathState::reconnecting: return "path lost" + lost + ", reconnecting";
  }
  std::string text = path_text(f.path);
  if (f.round_trip) text += " \u00b7 round trip " + round_trip_text(*f.round_trip);
  return text;
}

double mbit_per_s(std::uint64_t bytes, std::chrono::nanoseconds over) {
  const double seconds = std::chrono::duration<double>(over).count();
  // 1250000 bytes over one second are 10 Mb/s. An empty interval gives 0 instead of a division by
  // zero.
  return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0;
}

}  // namespace

std::string status_text(const Sample& s) {
  const auto& f = s.figures;
  std::string text = "  " + path_state_text(f);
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

Event stats_event(const Sample& s, std::string name) {
  const auto& f = s.figures;
  Event e{.event = std::move(name), .path = f.path.path, .local = f.path.local, .remote = f.path.remote};
  e.path_state = std::string(connect::to_string(f.path_state));
  e.up_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(f.up).count());
  e.path_losses = f.path_losses;
  // The optional figures are set only when the session has them, so an unknown round trip or
  // handshake is left unset rather than reported as zero.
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

Sample RateMeter::take(connect::Figures figures) {
  Sample s{.figures = std::move(figures)};
  const auto now = std::chrono::steady_clock::now();
  // Bound to the sample's own copy, since `figures` has been moved from by now.
  const auto& traffic = s.figures.traffic;
  // The byte totals must not go down between calls: the difference is taken as an unsigned count,
  // and a drop would come out as an enormous rate.
  s.sent_mbit_s = mbit_per_s(traffic.bytes_out() - last_traffic_.bytes_out(), now - last_at_);
  s.received_mbit_s = mbit_per_s(traffic.bytes_in() - last_traffic_.bytes_in(), now - last_at_);
  // Time and totals move on together, so each call starts a new interval. Two readers sharing one
  // meter would cut each other's intervals short.
  last_at_ = now;
  last_traffic_ = traffic;
  return s;
}

// The session and the output are kept by reference and must outlive the view; the settings are
// copied.
TunnelView::TunnelView(const connect::Session& session, const Output& out, ViewSettings settings)
    : session_(session), out_(out), settings_(settings) {}

boost::asio::awaitable<void> TunnelView::show_until(Context until) {
  const bool events = out_.json() && settings_.stats_every > 0ns;
  const bool status = !out_.json() && settings_.status_line;
  // Sampled before the first wait, so the status line appears at once instead of one period later.
  latest_ = every_period_.take(session_.figures());
  if (status) console::show_status(status_text(*latest_));
  auto next_stats = std::chrono::steady_clock::now() + settings_.stats_every;
  // Every period, shown or not: a status request from another window gets figures of the
  // last period.
  while (co_await sleep_for(until, settings_.status_period)) {
    latest_ = every_period_.take(session_.figures());
    if (status) console::show_status(status_text(*latest_));
    // Half a period of slack picks the wake-up nearest the due time. With a 1 s period and an
    // event due at 5 s, a wake-up at 4.9 s emits it; without the slack it would wait until about
    // 5.9 s.
    if (events && std::chrono::steady_clock::now() + settings_.status_period / 2 >= next_stats) {
      // Counted from the due time, not from now, so late wake-ups do not add up.
      next_stats += settings_.stats_every;
      out_.emit(stats_event(between_events_.take(session_.figures())), "");
    }
  }
}

const Sample& TunnelView::latest() {
  // A status request can arrive before show_until has taken its first sample.
  if (!latest_) latest_ = every_period_.take(session_.figures());
  return *latest_;
}

void TunnelView::end_status() {
  if (!out_.json()) {
    console::clear_status();
  } else if (settings_.stats_every > 0ns) {
    // Covers only what is left since the previous event: with --stats 5 and an end at 12 s, the
    // rates are those of the last 2 s.
    out_.emit(stats_event(between_events_.take(session_.figures())), "");
  }
}

void TunnelView::print_summary() const {
  if (!out_.json()) print_line(summary_text(session_.figures()));
}

std::function<void(const tunnel::SpeedTestSeen&)> SpeedTestReporter::callback() {
  // The reporter must be owned by a shared_ptr, as run_tunnel makes it; otherwise the weak pointer
  // is empty and reports are dropped. A call after the reporter is gone does nothing, so it never
  // reaches the `out_` reference through a dead object, and the lock keeps the reporter alive
  // during the report.
  return [weak = weak_from_this()](const tunnel::SpeedTestSeen& seen) {
    if (const auto self = weak.lock()) self->report(seen);
  };
}

void SpeedTestReporter::report(const tunnel::SpeedTestSeen& seen) const {
  if (out_.json()) {
    // Without --stats, JSON mode drops the speed test silently.
    if (events_) out_.emit(speed_test_event(seen), "");
  } else {
    print_line(speed_test_text(seen));
  }
}

}  // namespace parlox::cli
