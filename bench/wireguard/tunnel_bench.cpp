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
#include "wireguard/engine.hpp"
#include "wireguard/netns_lab.hpp"
#include "wireguard/test_util.hpp"
#include "wireguard/udp_bind.hpp"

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
struct OurTunnel {
  static constexpr const char* kOurs = "10.81.0.1";
  static constexpr const char* kTheirs = "10.81.0.2";

  lab::NetnsLab ns{"bench"};
  std::unique_ptr<lab::InsideNamespace> inside;
  asio::io_context loop;
  std::unique_ptr<netstack::Stack> stack;
  std::unique_ptr<Engine> engine;
  std::string error;

  OurTunnel() {
    const SecretKey ours = generate_private_key();
    const SecretKey theirs = generate_private_key();
    if (!ns.made() || !ns.start_wireguard_go("wgb0") ||
        !ns.configure_wireguard("wgb0", theirs.bytes(), 51997, public_key_of(ours),
                                std::string("allowed-ips ") + kOurs + "/32", std::string(kTheirs) + "/24")) {
      error = "could not set up wireguard-go";
      return;
    }
    inside = std::make_unique<lab::InsideNamespace>(ns);
    netstack::StackOptions options;
    options.addresses = {asio::ip::make_address(kOurs)};
    stack = std::move(*netstack::Stack::create(loop.get_executor(), options));
    EngineOptions engine_options;
    engine_options.settings.mtu = 1280;
    engine = std::make_unique<Engine>(loop.get_executor(), *stack,
                                      UdpBind::make(loop.get_executor(), asio::ip::make_address("127.0.0.1")),
                                      DeviceLogger::silent(), engine_options);
    const auto set = engine->ipc_set("private_key=" + testing::to_hex(ours.bytes()) + "\npublic_key=" +
                                     testing::to_hex(public_key_of(theirs)) + "\nendpoint=127.0.0.1:51997\nallowed_ip=" +
                                     kTheirs + "/32\n");
    if (!set) error = set.error().message();
  }
  ~OurTunnel() {
    if (engine) engine->close();
    engine.reset();
    stack.reset();
    inside.reset();
  }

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
      if (!engine->port()) (void)co_await engine->up();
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
  lab::NetnsLab a("bench-a");
  lab::NetnsLab b("bench-b");
  const SecretKey key_a = generate_private_key();
  const SecretKey key_b = generate_private_key();
  const bool ready =
      a.made() && b.made() &&
      lab::quietly("ip link add pxa0 netns " + a.name() + " type veth peer name pxb0 netns " + b.name()) &&
      a.ip("addr add 192.168.81.1/24 dev pxa0") && a.ip("link set pxa0 up") &&
      b.ip("addr add 192.168.81.2/24 dev pxb0") && b.ip("link set pxb0 up") && a.start_wireguard_go("wga0") &&
      b.start_wireguard_go("wgb0") &&
      a.configure_wireguard("wga0", key_a.bytes(), 51001, public_key_of(key_b),
                            "allowed-ips 10.82.0.2/32 endpoint 192.168.81.2:51002", "10.82.0.1/24") &&
      b.configure_wireguard("wgb0", key_b.bytes(), 51002, public_key_of(key_a),
                            "allowed-ips 10.82.0.1/32 endpoint 192.168.81.1:51001", "10.82.0.2/24") &&
      a.ip("link set wga0 mtu 1280") && b.ip("link set wgb0 mtu 1280");
  if (!ready) {
    state.SkipWithError("could not set up two wireguard-go devices");
    return;
  }
  for (auto _ : state) {
    int listener = -1;
    {
      lab::InsideNamespace inside(b);
      listener = kernel_listener("10.82.0.2", kSinkPort);
    }
    std::size_t moved = 0;
    std::thread sink([&] { moved = drain_one(listener); });
    std::chrono::steady_clock::duration took{};
    {
      lab::InsideNamespace inside(a);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = ipv4_endpoint("10.82.0.2", kSinkPort);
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
