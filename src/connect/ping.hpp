// The latency ping: how long a host's Moonlight server takes to answer
// "GET /serverinfo", at the local end of a tunnel or at the host's LAN address.
//
// One warm-up round trip opens the connection and is thrown away; the measured round trips
// then go one after another over that same kept-alive connection, so the figures measure
// request and reply, not connection set-up. Any HTTP answer counts, whatever its status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace parlox::connect {

inline constexpr std::string_view kServerInfoPath = "/serverinfo";
// Each round trip, the warm-up included.
inline constexpr std::chrono::seconds kPingRequestLimit{5};

struct PingResult {
  std::string address;  // after the default port was added
  double min_ms = 0;
  double avg_ms = 0;
  double jitter_ms = 0;  // mean absolute difference between consecutive round trips
  int samples = 0;

  static constexpr auto json_members() {
    return std::tuple{json::member("address", &PingResult::address), json::member("min_ms", &PingResult::min_ms),
                      json::member("avg_ms", &PingResult::avg_ms), json::member("jitter_ms", &PingResult::jitter_ms),
                      json::member("samples", &PingResult::samples)};
  }
};

struct PingOptions {
  Context::Clock::duration request_limit = kPingRequestLimit;  // tests shorten it
};

// host:port and [IPv6]:port unchanged; a bare host gets ":47989", a bare IPv6 literal
// "[...]:47989".
std::string ping_address(std::string_view address);

// `count` (at least 1) measured round trips after one warm-up. Errors: "the host does not
// answer at <address>: <cause>" for the warm-up, "the host stopped answering at <address>:
// <cause>" for a measured round trip (the cause kept inside, e.g. the context's deadline).
boost::asio::awaitable<Result<PingResult>> ping(Context ctx, std::string address, int count, PingOptions options);
boost::asio::awaitable<Result<PingResult>> ping(Context ctx, std::string address, int count);

// Minimum, mean and jitter of `times` (milliseconds), each rounded to 0.1 with halves away
// from zero; all zero for no times.
PingResult summarize(std::string address, const std::vector<double>& times);

}  // namespace parlox::connect
