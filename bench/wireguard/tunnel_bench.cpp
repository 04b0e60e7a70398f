// TCP through a whole tunnel end against the same through wireguard-go alone, in the same
// run on the same machine:
//
// - ours: our lwIP stack and WireGuard engine over a UDP bind, to wireguard-go and the
//   kernel's TCP/IP stack in a network namespace (both directions);
// - reference: two wireguard-go devices in two namespaces joined by a veth pair, the
//   kernel's TCP/IP stack on both ends.
//
// Each reports bytes per second; ours also reports the process's peak resident memory
// (VmHWM) after the transfer. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/asio_context.hpp"
#include "netstack/stack.hpp"
#include "wireguard/netns_tunnels.hpp"

namespace parlox::wireguard {
namespace {

namespace asio = boost::asio;
namespace lab = parlox::wireguard::testing;
using namespace std::chrono_literals;
using lab::ipv4_endpoint;

constexpr std::size_t kTransfer = 256u << 20;
constexpr std::uint16_t kSinkPort = 5001;

// A kernel TCP listener; -1 on failure.
int kernel_listener(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = ipv4_endpoint(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection and reads it to the end; gives the byte count.
std::size_t drain_one(int listener) {
  const int conn = ::accept(listener, nullptr, nullptr);
  if (conn < 0) return 0;
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(conn, buf.data(), buf.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(conn);
  return total;
}

// Accepts one connection and writes `total` bytes to it.
void feed_one(int listener, std::size_t total) {
  const int conn = ::accept(listener, nullptr, nullptr);
  if (conn < 0) return;
  std::vector<char> buf(1 << 16, 'x');
  for (std::size_t sent = 0; sent < total;) {
    const ssize_t n = ::send(conn, buf.data(), std::min(buf.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(conn);
}

std::size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Runs `task` on `loop` until it ends or `limit` passes; the loop has other work, so it
// never runs dry by itself.
void run(asio::io_context& loop, asio::awaitable<void> task, std::chrono::seconds limit) {
  bool done = false;
  asio::co_spawn(loop, std::move(task), [&](const std::exception_ptr&) { done = true; });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) loop.run_one_for(100ms);
}

void report(benchmark::State& state, std::size_t bytes, std::chrono::steady_clock::duration took) {
  state.SetIterationTime(std::chrono::duration<double>(took).count());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Our end in a namespace with wireguard-go; this thread stays inside it while alive.
struct OurTunnel : lab::OurEndToWireguardGo {
  OurTunnel() : OurEndToWireguardGo("bench") {}

  // One connection to the kernel's side; `upload` sends, otherwise receives.
  std::chrono::steady_clock::duration transfer(bool upload, std::size_t& moved) {
    const int listener = kernel_listener(kTheirs, kSinkPort);
    std::size_t kernel_moved = 0;
    std::thread kernel([&] {
      if (upload) {
        kernel_moved = drain_one(listener);
      } else {
        feed_one(listener, kTransfer);
      }
    });
    std::chrono::steady_clock::duration took{};
    run(loop, [&]() -> asio::awaitable<void> {
      auto conn = co_await stack->dial_tcp(Context::with_timeout(Context::background(), 10s),
                                           {asio::ip::make_address(kTheirs), kSinkPort});
      if (!conn) co_return;
      std::vector<std::uint8_t> buf(1 << 16, 'x');
      const auto start = std::chrono::steady_clock::now();
      if (upload) {
        for (std::size_t sent = 0; sent < kTransfer; sent += buf.size()) {
          if (!co_await conn->write(buf)) break;
        }
        (void)conn->close_write();
        while (co_await conn->read_some(buf)) {
        }
      } else {
        while (auto n = co_await conn->read_some(buf)) moved += *n;
      }
      took = std::chrono::steady_clock::now() - start;
      conn->close();
    }(), 300s);
    ::shutdown(listener, SHUT_RDWR);
    kernel.join();
    ::close(listener);
    if (upload) moved = kernel_moved;
    return took;
  }
};

void ours(benchmark::State& state, bool upload) {
  if (const auto why = lab::why_no_wireguard_go(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  OurTunnel tunnel;
  if (!tunnel.error.empty()) {
    state.SkipWithError(tunnel.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::size_t moved = 0;
    const auto took = tunnel.transfer(upload, moved);
    if (moved != kTransfer) {
      state.SkipWithError("transfer incomplete");
      return;
    }
    report(state, moved, took);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void BM_OursToWireguardGo(benchmark::State& state) { ours(state, true); }
void BM_WireguardGoToOurs(benchmark::State& state) { ours(state, false); }
BENCHMARK(BM_OursToWireguardGo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_WireguardGoToOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Two wireguard-go devices, one per namespace, over a veth pair.
void BM_WireguardGoToWireguardGo(benchmark::State& state) {
  if (const auto why = lab::why_no_wireguard_go(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  lab::WireguardGoPair pair("bench");
  if (!pair.ready) {
    state.SkipWithError("could not set up two wireguard-go devices");
    return;
  }
  for (auto _ : state) {
    int listener = -1;
    {
      lab::InsideNamespace inside(pair.b);
      listener = kernel_listener(lab::WireguardGoPair::kB, kSinkPort);
    }
    std::size_t moved = 0;
    std::thread sink([&] { moved = drain_one(listener); });
    std::chrono::steady_clock::duration took{};
    {
      lab::InsideNamespace inside(pair.a);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = ipv4_endpoint(lab::WireguardGoPair::kB, kSinkPort);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        std::vector<char> buf(1 << 16, 'x');
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; sent < kTransfer;) {
          const ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char end;
        (void)::recv(fd, &end, 1, 0);
        took = std::chrono::steady_clock::now() - start;
      }
      ::close(fd);
    }
    ::shutdown(listener, SHUT_RDWR);
    sink.join();
    ::close(listener);
    if (moved < kTransfer) {
      state.SkipWithError("transfer incomplete");
      return;
    }
    report(state, moved, took);
  }
}
BENCHMARK(BM_WireguardGoToWireguardGo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace
}  // namespace parlox::wireguard

BENCHMARK_MAIN();
