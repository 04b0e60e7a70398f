// The ICE agent on loopback: dial to connected with host candidates, dial through coturn
// with relay candidates only, the cost of one datagram through the connection against the
// bare socket calls, a round trip where every reader waits for its datagram, and the
// host's candidates from an answer of thousands.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "coturn.hpp"
#include "loopback.hpp"
#include "tunnel/ice.hpp"

namespace {

namespace asio = boost::asio;
using namespace parlox;
using namespace parlox::ice;
namespace lb = parlox::ice::testing;

template <class F>
void run(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

// Two fresh agents per iteration; the clock runs from the dial to the dialer's connection.
asio::awaitable<void> dial_once(benchmark::State& state, std::vector<protocol::IceServer> servers, bool relay_only) {
  auto ex = co_await asio::this_coro::executor;
  auto config = lb::loopback_config();
  if (relay_only) {
    config.core.gather_host = false;
    config.core.gather_srflx = false;
  }
  auto a = *tunnel::new_agent(ex, servers, config);
  auto b = *tunnel::new_agent(ex, servers, config);
  (void)co_await lb::gather(*a);
  (void)co_await lb::gather(*b);
  lb::exchange_candidates(*a, *b);
  const auto b_cred = b->local_credentials();
  const auto a_cred = a->local_credentials();
  const auto ctx = Context::with_timeout(Context::background(), seconds(10));
  asio::co_spawn(
      ex, [&]() -> asio::awaitable<void> { (void)co_await b->accept(ctx, a_cred.ufrag, a_cred.password); },
      asio::detached);
  const auto start = Clock::now();
  auto conn = co_await a->dial(ctx, b_cred.ufrag, b_cred.password);
  const auto took = Clock::now() - start;
  if (!conn) state.SkipWithError(conn.error().message().c_str());
  state.SetIterationTime(std::chrono::duration<double>(took).count());
  a->close();
  b->close();
}

void BM_DialToConnectedHost(benchmark::State& state) {
  for (auto _ : state) run([&] { return dial_once(state, {}, false); });
}
BENCHMARK(BM_DialToConnectedHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_DialToConnectedRelay(benchmark::State& state) {
  lb::Coturn server;
  if (!server.ready()) {
    state.SkipWithError("coturn did not start");
    return;
  }
  const std::vector<protocol::IceServer> servers{{{server.url("turn")}, lb::Coturn::kUser, lb::Coturn::kPassword}};
  for (auto _ : state) run([&] { return dial_once(state, servers, true); });
}
BENCHMARK(BM_DialToConnectedRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Two agents on loopback, gathered, told of each other and connected.
struct AgentPair {
  std::shared_ptr<UdpAgent> a, b;
  lb::Connected conns;
  ~AgentPair() {
    a->close();
    b->close();
  }
};

asio::awaitable<std::unique_ptr<AgentPair>> connected_on_loopback() {
  auto ex = co_await asio::this_coro::executor;
  auto agents = std::make_unique<AgentPair>();
  agents->a = *UdpAgent::create(ex, lb::loopback_config());
  agents->b = *UdpAgent::create(ex, lb::loopback_config());
  (void)co_await lb::gather(*agents->a);
  (void)co_await lb::gather(*agents->b);
  lb::exchange_candidates(*agents->a, *agents->b);
  const auto ctx = Context::with_timeout(Context::background(), seconds(10));
  agents->conns = co_await lb::connect_pair(*agents->a, *agents->b, ctx);
  co_return agents;
}

// One datagram written on one end and read on the other, through the ICE connection; the
// argument is the size of the reader's buffer (WireGuard's holds any datagram: 65535).
void BM_DatagramThroughConn(benchmark::State& state) {
  run([&]() -> asio::awaitable<void> {
    auto agents = co_await connected_on_loopback();
    const auto& pair = agents->conns;
    std::vector<std::uint8_t> out(1200, 7), in(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
      (void)pair.dialer->write(out);
      auto n = co_await pair.acceptor->read(in);
      benchmark::DoNotOptimize(n);
    }
  });
}
BENCHMARK(BM_DatagramThroughConn)->Arg(2048)->Arg(65535);

// A round trip to an echo on the other end, where each read finds nothing waiting and the
// event loop wakes the reader: the path of a reader that keeps up with the traffic. The
// argument is the size of both readers' buffers.
void BM_RoundTripToWaitingReaders(benchmark::State& state) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto agents = co_await connected_on_loopback();
    const auto& pair = agents->conns;
    asio::co_spawn(
        ex,
        [echo = pair.acceptor, size = static_cast<std::size_t>(state.range(0))]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buffer(size);
          for (;;) {
            auto n = co_await echo->read(buffer);
            if (!n) co_return;
            (void)echo->write(std::span(buffer).first(*n));
          }
        },
        asio::detached);
    std::vector<std::uint8_t> out(1200, 7), in(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
      (void)pair.dialer->write(out);
      auto n = co_await pair.dialer->read(in);
      benchmark::DoNotOptimize(n);
    }
  });
}
BENCHMARK(BM_RoundTripToWaitingReaders)->Arg(2048)->Arg(65535);

// The same with bare sockets: the system calls alone.
void BM_DatagramBareSockets(benchmark::State& state) {
  asio::io_context io;
  using udp = asio::ip::udp;
  udp::socket tx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket rx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = rx.local_endpoint();
  std::vector<std::uint8_t> out(1200, 7), in(2048);
  for (auto _ : state) {
    ::sendto(tx.native_handle(), out.data(), out.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
    benchmark::DoNotOptimize(::recv(rx.native_handle(), in.data(), in.size(), 0));
  }
}
BENCHMARK(BM_DatagramBareSockets);

// A host answer of 10,000 candidates, given to a gathered agent: only the first
// kMaxRemoteCandidates are read, so the cost stays that of a short list.
void BM_AddRemoteFromAHugeAnswer(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 10000; ++i) {
    texts.push_back("1 1 udp 2130706431 127.0.0.1 " + std::to_string(10000 + i) + " typ host");
  }
  for (auto _ : state) {
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto agent = *tunnel::new_agent(ex, {}, lb::loopback_config());
      (void)co_await lb::gather(*agent);
      const auto start = Clock::now();
      const auto added = tunnel::add_remote(*agent, texts);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      if (!added) state.SkipWithError(added.error().message().c_str());
      agent->close();
    });
  }
}
BENCHMARK(BM_AddRemoteFromAHugeAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
