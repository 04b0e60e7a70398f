// The latency ping against the lab's Moonlight-like server on loopback.
//
//   BM_Ping/N         one whole Ping of N measured round trips and its warm-up (event loop,
//                     client, connection set-up included); the server's count of connections
//                     per Ping is 1: the warm-up opened the one that the measured round trips
//                     reuse, and requests per Ping is N + 1.
//   BM_PingOverhead   the ping's own cost per round trip: the marginal time of one more
//                     measured round trip (Ping of 50 less Ping of 5, over 45) less the time of
//                     the same GET and reply on one kept-alive socket written and read with
//                     bare blocking calls, on the same server in the same iteration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/asio_context.hpp"
#include "connect/ping.hpp"
#include "lab/moonlight.hpp"

namespace {

using parlox::Context;
using parlox::lab::MoonlightServer;
using Clock = std::chrono::steady_clock;

bool ping(const MoonlightServer& server, int count, benchmark::State& state) {
  auto result = parlox::run_to_completion(parlox::connect::ping(Context::background(), server.address(), count));
  if (!result) state.SkipWithError(result.error().message().c_str());
  return result.has_value();
}

// The floor: a GET on one kept-alive socket, the reply read to its end, nothing else.
class BareClient {
 public:
  explicit BareClient(const MoonlightServer& server)
      : request_("GET /serverinfo HTTP/1.1\r\nHost: " + server.address() + "\r\n\r\n") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~BareClient() { ::close(fd_); }

  bool round_trip() {
    if (!ok_ || ::write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) return false;
    reply_.clear();
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      reply_.append(buf, static_cast<size_t>(n));
      if (reply_size_ == 0) {  // learnt from the first reply: header and body
        const size_t head = reply_.find("\r\n\r\n");
        const size_t length = reply_.find("Content-Length: ");
        if (head != std::string::npos && length != std::string::npos) {
          reply_size_ = head + 4 + std::stoul(reply_.substr(length + 16));
        }
      }
      if (reply_size_ != 0 && reply_.size() >= reply_size_) return true;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string request_;
  std::string reply_;
  size_t reply_size_ = 0;
};

void BM_Ping(benchmark::State& state) {
  MoonlightServer server;
  const int count = static_cast<int>(state.range(0));
  size_t pings = 0;
  for (auto _ : state) {
    if (!ping(server, count, state)) break;
    ++pings;
  }
  if (pings == 0) return;
  const double n = static_cast<double>(pings);
  state.counters["connections_per_ping"] = static_cast<double>(server.connections_accepted()) / n;
  state.counters["requests_per_ping"] = static_cast<double>(server.requests_answered()) / n;
}

void BM_PingOverhead(benchmark::State& state) {
  MoonlightServer server;
  BareClient bare(server);
  constexpr int kFew = 5, kMany = 50, kExtra = kMany - kFew;
  Clock::duration few{}, many{}, floor{};
  size_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!ping(server, kFew, state)) break;
    const auto t1 = Clock::now();
    if (!ping(server, kMany, state)) break;
    const auto t2 = Clock::now();
    for (int i = 0; i < kExtra; ++i) {
      if (!bare.round_trip()) {
        state.SkipWithError("bare round trip failed");
        break;
      }
    }
    const auto t3 = Clock::now();
    few += t1 - t0;
    many += t2 - t1;
    floor += t3 - t2;
    ++rounds;
    state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
  }
  if (rounds == 0) return;
  const double extra = static_cast<double>(rounds) * kExtra;
  const double ping_us = std::chrono::duration<double, std::micro>(many - few).count() / extra;
  const double bare_us = std::chrono::duration<double, std::micro>(floor).count() / extra;
  state.counters["ping_rt_us"] = ping_us;
  state.counters["bare_rt_us"] = bare_us;
  state.counters["overhead_us"] = ping_us - bare_us;
  // Every Ping opened one connection, the bare client one more.
  state.counters["connections_per_ping"] =
      static_cast<double>(server.connections_accepted() - 1) / (2.0 * static_cast<double>(rounds));
}

BENCHMARK(BM_Ping)->Arg(1)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PingOverhead)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
