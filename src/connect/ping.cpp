#include "connect/ping.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>

#include "base/http.hpp"
#include "base/net/endpoint.hpp"
#include "protocol/protocol.hpp"

namespace parlox::connect {
namespace {

namespace asio = boost::asio;

double round_tenth(double ms) { return std::round(ms * 10) / 10; }

}  // namespace

std::string ping_address(std::string_view address) {
  if (net::split_host_port(address)) return std::string(address);
  return net::join_host_port(address, std::to_string(protocol::kMoonlightHttpPort));
}

PingResult summarize(std::string address, const std::vector<double>& times) {
  PingResult result;
  result.address = std::move(address);
  if (times.empty()) return result;
  double sum = 0, differences = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    sum += times[i];
    if (i > 0) differences += std::fabs(times[i] - times[i - 1]);
  }
  const double n = static_cast<double>(times.size());
  result.min_ms = round_tenth(*std::min_element(times.begin(), times.end()));
  result.avg_ms = round_tenth(sum / n);
  result.jitter_ms = times.size() > 1 ? round_tenth(differences / (n - 1)) : 0;
  result.samples = static_cast<int>(times.size());
  return result;
}

asio::awaitable<Result<PingResult>> ping(Context ctx, std::string address, int count, PingOptions options) {
  const std::string target = ping_address(address);
  const std::string url = "http://" + target + std::string(kServerInfoPath);

  // A client of its own: no compression asked for (it sends no Accept-Encoding), one kept
  // idle connection per host, closed with the client when Ping returns.
  http::Options client_options;
  client_options.timeout = options.request_limit;
  // A web proxy in between would time itself, not the Moonlight server.
  client_options.proxy = net::ProxyConfig::direct();
  const auto executor = co_await asio::this_coro::executor;
  http::Client client(executor, client_options);

  // One round trip in nanoseconds; the body is read whole before the clock is read.
  auto round_trip = [&]() -> asio::awaitable<Result<std::chrono::nanoseconds>> {
    http::Request request;
    request.url = url;
    const auto start = Context::Clock::now();
    auto response = co_await client.send(ctx, std::move(request));
    const auto elapsed = Context::Clock::now() - start;
    if (!response) co_return fail_with(response.error());
    if (response->body_error) co_return fail_with(*response->body_error);
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  };

  if (auto warm_up = co_await round_trip(); !warm_up) {
    co_return fail_with(Error::wrap("the host does not answer at " + target, warm_up.error()));
  }
  std::vector<double> times;
  times.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    auto took = co_await round_trip();
    if (!took) co_return fail_with(Error::wrap("the host stopped answering at " + target, took.error()));
    // Whole microseconds, then milliseconds.
    times.push_back(static_cast<double>(took->count() / 1000) / 1000.0);
  }
  co_return summarize(target, times);
}

asio::awaitable<Result<PingResult>> ping(Context ctx, std::string address, int count) {
  return ping(std::move(ctx), std::move(address), count, PingOptions{});
}

}  // namespace parlox::connect
