// The forwarded path as a game stream loads it: kernel sockets as Moonlight, our forwarder
// on loopback, two stacks joined in memory as the tunnel (no allocation per packet), the
// host agent's forwarder in the far stack, and kernel sockets at the far end. Moonlight's
// side and the far end run on threads of their own; the forwarders run on this thread's
// event loop. Each figure is shown beside the same traffic over plain kernel loopback
// between the same two threads (no tunnel, no forwarder).
//
// - UDP video: the Moonlight side sends one datagram, the far end answers with a stream
//   of 1392-byte datagrams paced at a given rate (0: as fast as it can): delivered rate,
//   loss and the 99th percentile of inter-arrival jitter.
// - UDP round trip of a 64-byte datagram to an echo at the far end.
// - Load: 1,000 concurrent TCP connections with a small exchange each; 10,000 UDP flows
//   and the time one sweep takes over them; peak resident memory.
// - One TCP stream through the forwarder, each direction.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tunnel/forward_lab.hpp"
#include "wireguard/engine.hpp"
#include "wireguard/netns_lab.hpp"
#include "wireguard/test_util.hpp"
#include "wireguard/udp_bind.hpp"

namespace parlox::tunnel {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kVideoDatagram = 1392;
constexpr std::uint16_t kUdpPort = 47998;
constexpr std::uint16_t kTcpPort = 47989;

std::size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

sockaddr_in socket_address(const asio::ip::address& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip.to_v4().to_uint());
  return a;
}

int udp_socket(const asio::ip::address& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  const sockaddr_in a = socket_address(ip, port);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return fd;
}

void receive_timeout(int fd, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = ms.count() / 1000;
  tv.tv_usec = (ms.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Runs the loop on this thread until `done` is set by another thread.
void run_until(asio::io_context& loop, const std::atomic<bool>& done) {
  while (!done.load()) loop.run_for(std::chrono::milliseconds(5));
}

// The path under test: either through both forwarders, or straight to the far end.
struct Path {
  bool tunneled;
  std::unique_ptr<ForwardLab> lab;
  asio::ip::address far_ip;
  asio::ip::address near_ip;  // where the Moonlight side sends

  explicit Path(bool through_tunnel, int id) : tunneled(through_tunnel) {
    lab = std::make_unique<ForwardLab>(id, 1280, /*quiet_link=*/true);
    far_ip = lab->service_ip;
    near_ip = tunneled ? lab->listen_ip : lab->service_ip;
  }
  bool start(const std::vector<protocol::MoonlightPort>& ports, bool echoes, const ForwardOptions& options = {}) {
    if (!tunneled) return true;
    return lab->start_host(ports, echoes).has_value() && lab->start_client(ports, options).has_value();
  }
  // Runs the loop while `work` runs on a thread of its own (the kernel ends).
  void run_with(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      work();
      done = true;
    });
    run_until(lab->loop, done);
    t.join();
  }
};

// The kernel's count of UDP datagrams dropped for a full receive buffer.
std::uint64_t kernel_udp_receive_drops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number) {
      if (name == "RcvbufErrors") return std::stoull(number);
    }
  }
  return 0;
}

struct VideoResult {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double seconds = 0;
  double jitter_p99_us = 0;
};

// The far end answers the first datagram with `count` paced datagrams; the Moonlight side
// counts what arrives until the stream has been quiet for a moment.
// `far` is bound at the far end, `near` on the Moonlight side; `to` is where the Moonlight
// side sends (the forwarder, or the far end itself). `loop` runs meanwhile.
VideoResult video(asio::io_context& loop, int far, int near, sockaddr_in to, double mbps, std::uint64_t count) {
  VideoResult r;
  std::thread sender([&] {
    std::uint8_t buffer[2048] = {};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    receive_timeout(far, std::chrono::milliseconds(5000));
    if (::recvfrom(far, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return;
    const double per_datagram_s = mbps > 0 ? kVideoDatagram * 8.0 / (mbps * 1e6) : 0;
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
      if (per_datagram_s > 0) {
        // Paced in 1 ms slices, as encoders' pacers send.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i * per_datagram_s));
        if (due > Clock::now() + std::chrono::microseconds(500)) std::this_thread::sleep_until(due - std::chrono::microseconds(500));
      }
      std::memcpy(buffer, &i, sizeof i);
      ::sendto(far, buffer, kVideoDatagram, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    r.sent = count;
  });
  std::atomic<bool> received_all{false};
  std::thread receiver([&] {
    std::uint8_t buffer[2048] = {1};
    ::sendto(near, buffer, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    receive_timeout(near, std::chrono::milliseconds(3000));
    std::vector<Clock::time_point> arrivals;
    arrivals.reserve(count);
    while (arrivals.size() < count) {
      if (::recv(near, buffer, sizeof buffer, 0) <= 0) break;
      arrivals.push_back(Clock::now());
      if (arrivals.size() == 1) receive_timeout(near, std::chrono::milliseconds(300));
    }
    r.received = arrivals.size();
    if (arrivals.size() > 2) {
      r.seconds = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
      const double mean_gap = r.seconds / static_cast<double>(arrivals.size() - 1);
      std::vector<double> deviations;
      for (std::size_t i = 1; i < arrivals.size(); ++i) {
        deviations.push_back(std::abs(std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count() - mean_gap));
      }
      std::sort(deviations.begin(), deviations.end());
      r.jitter_p99_us = deviations[deviations.size() * 99 / 100] * 1e6;
    }
    received_all = true;
  });
  run_until(loop, received_all);
  receiver.join();
  sender.join();
  return r;
}

VideoResult video(Path& path, double mbps, std::uint64_t count) {
  const int far = udp_socket(path.far_ip, kUdpPort);
  const int near = udp_socket(asio::ip::make_address("127.0.0.1"), 0);
  const VideoResult r = video(path.lab->loop, far, near, socket_address(path.near_ip, kUdpPort), mbps, count);
  ::close(far);
  ::close(near);
  return r;
}

void BM_UdpVideo(benchmark::State& state) {
  const bool tunneled = state.range(0) != 0;
  const double mbps = static_cast<double>(state.range(1));
  // About a second of stream at the paced rates; 100,000 datagrams unpaced.
  const std::uint64_t count = mbps > 0 ? static_cast<std::uint64_t>(mbps * 1e6 / (kVideoDatagram * 8)) : 100000;
  VideoResult r;
  std::uint64_t kernel_drops = 0, link_drops = 0, stack_drops = 0;
  for (auto _ : state) {
    Path path(tunneled, 30);
    if (!path.start({{kUdpPort, "udp"}}, /*echoes=*/false)) {
      state.SkipWithError("could not open the forwarders");
      return;
    }
    const std::uint64_t kernel_before = kernel_udp_receive_drops();
    r = video(path, mbps, count);
    kernel_drops = kernel_udp_receive_drops() - kernel_before;
    link_drops = path.lab->ring->dropped();
    stack_drops = path.lab->client_stack->dropped_packets() + path.lab->host_stack->dropped_packets();
    state.SetIterationTime(std::max(r.seconds, 1e-6));
  }
  // Where the lost datagrams went: kernel socket buffers, the in-memory link, lwIP's
  // packet pool (the rest is the stack's per-socket receive queue).
  state.counters["drop_kernel"] = static_cast<double>(kernel_drops);
  state.counters["drop_link"] = static_cast<double>(link_drops);
  state.counters["drop_pool"] = static_cast<double>(stack_drops);
  state.counters["delivered_Mbps"] = r.seconds > 0 ? static_cast<double>(r.received) * kVideoDatagram * 8 / r.seconds / 1e6 : 0;
  state.counters["loss_pct"] = r.sent > 0 ? 100.0 * static_cast<double>(r.sent - std::min(r.sent, r.received)) / static_cast<double>(r.sent) : 100;
  state.counters["jitter_p99_us"] = r.jitter_p99_us;
}
BENCHMARK(BM_UdpVideo)
    ->ArgNames({"tunnel", "Mbps"})
    ->ArgsProduct({{1, 0}, {20, 80, 150, 500, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_UdpRoundTrip64(benchmark::State& state) {
  Path path(state.range(0) != 0, 31);
  if (!path.start({{kUdpPort, "udp"}}, /*echoes=*/false)) {
    state.SkipWithError("could not open the forwarders");
    return;
  }
  const int far = udp_socket(path.far_ip, kUdpPort);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::uint8_t buffer[2048];
    receive_timeout(far, std::chrono::milliseconds(100));
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(far, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(far, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::vector<double> trips;
  for (auto _ : state) {
    path.run_with([&] {
      const int near = udp_socket(asio::ip::make_address("127.0.0.1"), 0);
      const sockaddr_in to = socket_address(path.near_ip, kUdpPort);
      receive_timeout(near, std::chrono::milliseconds(1000));
      std::uint8_t buffer[64] = {};
      for (int i = 0; i < 3000; ++i) {
        const auto start = Clock::now();
        ::sendto(near, buffer, sizeof buffer, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (::recv(near, buffer, sizeof buffer, 0) != sizeof buffer) continue;
        if (i >= 500) trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      ::close(near);
    });
  }
  stop = true;
  echo.join();
  ::close(far);
  std::sort(trips.begin(), trips.end());
  if (trips.empty()) {
    state.SkipWithError("no round trip completed");
    return;
  }
  state.counters["median_us"] = trips[trips.size() / 2];
  state.counters["p99_us"] = trips[trips.size() * 99 / 100];
  state.counters["completed"] = static_cast<double>(trips.size());
}
BENCHMARK(BM_UdpRoundTrip64)->ArgName("tunnel")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 flows take 10,000 client sockets here and as many dialed sockets at the far end:
// more than a default hard limit of 20,000. Root may raise the hard limit; others get theirs.
void raise_file_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit wanted{65536, 65536};
  if (limit.rlim_max < wanted.rlim_max && ::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// 1,000 connections open at once through one forwarded port, each sending 100 bytes and
// reading them back from the far echo; all are held open until the last has answered.
void BM_Load1000TcpConnections(benchmark::State& state) {
  raise_file_limit();
  constexpr int kConnections = 1000;
  const std::size_t rss_before = peak_rss_kib();
  int completed = 0;
  for (auto _ : state) {
    Path path(true, 32);
    if (!path.start({{kTcpPort, "tcp"}}, /*echoes=*/true)) {
      state.SkipWithError("could not open the forwarders");
      return;
    }
    auto& loop = path.lab->loop;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    bool finished = false;
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kConnections; ++i) {
        asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
          auto s = std::make_unique<tcp::socket>(loop);
          auto [ec] = co_await s->async_connect(tcp::endpoint(path.near_ip, kTcpPort), kNoThrow);
          if (ec) co_return;
          std::array<std::uint8_t, 100> out{}, in{};
          auto [wec, w] = co_await asio::async_write(*s, asio::buffer(out), kNoThrow);
          if (wec) co_return;
          auto [rec, r] = co_await asio::async_read(*s, asio::buffer(in), kNoThrow);
          (void)w;
          (void)r;
          if (rec) co_return;
          ++completed;
          sockets.push_back(std::move(s));
        }, asio::detached);
      }
      co_await eventually([&] { return completed == kConnections; }, std::chrono::milliseconds(60000));
      finished = true;
    }, asio::detached);
    const auto start = Clock::now();
    while (!finished) loop.run_for(std::chrono::milliseconds(5));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["completed"] = completed;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
}
BENCHMARK(BM_Load1000TcpConnections)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 client source ports on one UDP port: each sends one datagram and gets the far
// echo's answer. Then the sweep's time over the 10,000 flows: once keeping them all, once
// expiring them all (the flows' clock is driven past the expiry).
void BM_Load10000UdpFlows(benchmark::State& state) {
  raise_file_limit();
  constexpr int kFlows = 10000;
  const std::size_t rss_before = peak_rss_kib();
  int answered = 0;
  std::vector<SweepReport> sweeps;
  for (auto _ : state) {
    Path path(true, 33);
    FlowClock::time_point now = FlowClock::now();
    ForwardOptions options;
    options.sweep_period = std::chrono::milliseconds(200);
    options.now = [&] { return now; };
    options.on_sweep = [&](const SweepReport& r) {
      if (r.visited > 0) sweeps.push_back(r);
    };
    if (!path.start({{kUdpPort, "udp"}}, /*echoes=*/true, options)) {
      state.SkipWithError("could not open the forwarders");
      return;
    }
    auto& loop = path.lab->loop;
    bool finished = false;
    const auto start = Clock::now();
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      std::vector<udp::socket> clients;
      clients.reserve(kFlows);
      for (int i = 0; i < kFlows; ++i) clients.emplace_back(loop, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      std::array<std::uint8_t, 100> datagram{};
      // In waves of 100 new clients: each wave's flows are answered before the next
      // comes, and every flow stays in the table to the end.
      constexpr int kWave = 100;
      for (int first = 0; first < kFlows; first += kWave) {
        for (int i = first; i < first + kWave; ++i) {
          clients[static_cast<std::size_t>(i)].send_to(asio::buffer(datagram), udp::endpoint(path.near_ip, kUdpPort));
        }
        auto wave_answered = [&] {
          for (int i = first; i < first + kWave; ++i) {
            if (clients[static_cast<std::size_t>(i)].available() == 0) return false;
          }
          return true;
        };
        co_await eventually(wave_answered, std::chrono::milliseconds(2000));
        for (int i = first; i < first + kWave; ++i) {
          auto& c = clients[static_cast<std::size_t>(i)];
          if (c.available() > 0) {
            c.receive(asio::buffer(datagram));
            ++answered;
          }
        }
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      const std::size_t kept = sweeps.size();
      co_await eventually([&] { return sweeps.size() > kept; });
      now += std::chrono::seconds(121);
      const std::size_t before_expiry = sweeps.size();
      co_await eventually([&] { return sweeps.size() > before_expiry; });
      finished = true;
    }, asio::detached);
    while (!finished) loop.run_for(std::chrono::milliseconds(5));
  }
  state.counters["answered"] = answered;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
  if (sweeps.size() >= 2) {
    const auto& keep = sweeps[sweeps.size() - 2];
    const auto& expire = sweeps.back();
    state.counters["sweep_keep_ms"] = std::chrono::duration<double, std::milli>(keep.took).count();
    state.counters["sweep_keep_visited"] = static_cast<double>(keep.visited);
    state.counters["sweep_expire_ms"] = std::chrono::duration<double, std::milli>(expire.took).count();
    state.counters["sweep_expired"] = static_cast<double>(expire.expired);
  }
}
BENCHMARK(BM_Load10000UdpFlows)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One TCP stream of 128 MiB through the forwarder, towards the far end (arg 1) or from
// it (arg 0); tunnel 0 is plain loopback.
void BM_TcpStream(benchmark::State& state) {
  const bool tunneled = state.range(0) != 0;
  const bool upload = state.range(1) != 0;
  constexpr std::size_t kTotal = 128u << 20;
  std::size_t moved = 0;
  for (auto _ : state) {
    Path path(tunneled, 34);
    if (!path.start({{kTcpPort, "tcp"}}, /*echoes=*/false)) {
      state.SkipWithError("could not open the forwarders");
      return;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = socket_address(path.far_ip, kTcpPort);
    ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ::listen(listener, 4);
    auto pump = [](int fd, bool send) {
      std::vector<char> chunk(1 << 16, 'x');
      std::size_t total = 0;
      for (;;) {
        const ssize_t n = send ? ::send(fd, chunk.data(), std::min(chunk.size(), kTotal - total), MSG_NOSIGNAL)
                               : ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        if (send && total == kTotal) break;
      }
      return total;
    };
    std::thread far([&] {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) return;
      if (upload) {
        moved = pump(conn, false);
      } else {
        pump(conn, true);
      }
      ::close(conn);
    });
    Clock::duration took{};
    path.run_with([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = socket_address(path.near_ip, kTcpPort);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
      const auto start = Clock::now();
      if (upload) {
        pump(fd, true);
        ::shutdown(fd, SHUT_WR);
        char end;
        (void)::recv(fd, &end, 1, 0);
      } else {
        moved = pump(fd, false);
      }
      took = Clock::now() - start;
      ::close(fd);
    });
    far.join();
    ::close(listener);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  if (moved != kTotal) state.SkipWithError("transfer incomplete");
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}
BENCHMARK(BM_TcpStream)->ArgNames({"tunnel", "up"})->ArgsProduct({{1, 0}, {1, 0}})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Against the reference of independent parts, in network namespaces (root only): ours is
// this forwarder on loopback with our stack and WireGuard device, meeting wireguard-go and
// the kernel's stack in a namespace; the reference is two wireguard-go devices joined by a
// veth pair, plain kernel sockets at both ends and no forwarder. The same video stream
// crosses both, an MTU of 1280 inside each tunnel.
namespace lab = parlox::wireguard::testing;

struct NetnsOurs {
  static constexpr const char* kOurs = "10.83.0.1";
  static constexpr const char* kTheirs = "10.83.0.2";

  lab::NetnsLab ns{"fwd"};
  std::unique_ptr<lab::InsideNamespace> inside;
  asio::io_context loop;
  std::unique_ptr<netstack::Stack> stack;
  std::unique_ptr<wireguard::Engine> engine;
  Context ctx = Context::with_cancel(Context::background());
  Logger quiet{Level::error};
  std::string error;

  NetnsOurs() {
    const wireguard::SecretKey ours = wireguard::generate_private_key();
    const wireguard::SecretKey theirs = wireguard::generate_private_key();
    if (!ns.made() || !ns.start_wireguard_go("wgf0") ||
        !ns.configure_wireguard("wgf0", theirs.bytes(), 51983, wireguard::public_key_of(ours),
                                std::string("allowed-ips ") + kOurs + "/32", std::string(kTheirs) + "/24") ||
        !ns.ip("link set wgf0 mtu 1280")) {
      error = "could not set up wireguard-go";
      return;
    }
    inside = std::make_unique<lab::InsideNamespace>(ns);
    netstack::StackOptions options{.addresses = {asio::ip::make_address(kOurs)}};
    stack = std::move(*netstack::Stack::create(loop.get_executor(), options));
    wireguard::EngineOptions engine_options;
    engine_options.settings.mtu = 1280;
    engine = std::make_unique<wireguard::Engine>(
        loop.get_executor(), *stack, wireguard::UdpBind::make(loop.get_executor(), asio::ip::make_address("127.0.0.1")),
        wireguard::DeviceLogger::silent(), engine_options);
    const auto set = engine->ipc_set("private_key=" + wireguard::testing::to_hex(ours.bytes()) + "\npublic_key=" +
                                     wireguard::testing::to_hex(wireguard::public_key_of(theirs)) +
                                     "\nendpoint=127.0.0.1:51983\nallowed_ip=" + kTheirs + "/32\n");
    if (!set) {
      error = set.error().message();
      return;
    }
    bool up = false;
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      (void)co_await engine->up();
      // One datagram brings the handshake about before the stream starts.
      if (auto conn = stack->dial_udp({asio::ip::make_address(kTheirs), 9})) {
        const std::uint8_t hello = 0;
        (void)conn->send(std::span(&hello, 1));
        co_await pause(std::chrono::milliseconds(300));
      }
      up = true;
    }, asio::detached);
    while (!up) loop.run_one_for(std::chrono::milliseconds(10));
    auto os = std::make_shared<OsSide>(loop.get_executor());
    auto net = std::make_shared<NetstackSide>(stack.get());
    if (!forward(ctx, os, net, asio::ip::make_address("127.0.0.1"), asio::ip::make_address(kTheirs),
                 {{kUdpPort, "udp"}}, quiet)) {
      error = "could not open the forwarder";
    }
  }
  ~NetnsOurs() {
    ctx.cancel();
    loop.poll();
    if (engine) engine->close();
    engine.reset();
    stack.reset();
    inside.reset();
  }
};

struct NetnsReference {
  lab::NetnsLab a{"fwd-a"};
  lab::NetnsLab b{"fwd-b"};
  bool ready = false;

  NetnsReference() {
    const wireguard::SecretKey key_a = wireguard::generate_private_key();
    const wireguard::SecretKey key_b = wireguard::generate_private_key();
    ready = a.made() && b.made() &&
            lab::quietly("ip link add pfa0 netns " + a.name() + " type veth peer name pfb0 netns " + b.name()) &&
            a.ip("addr add 192.168.84.1/24 dev pfa0") && a.ip("link set pfa0 up") &&
            b.ip("addr add 192.168.84.2/24 dev pfb0") && b.ip("link set pfb0 up") && a.start_wireguard_go("wga0") &&
            b.start_wireguard_go("wgb0") &&
            a.configure_wireguard("wga0", key_a.bytes(), 51011, wireguard::public_key_of(key_b),
                                  "allowed-ips 10.84.0.2/32 endpoint 192.168.84.2:51012", "10.84.0.1/24") &&
            b.configure_wireguard("wgb0", key_b.bytes(), 51012, wireguard::public_key_of(key_a),
                                  "allowed-ips 10.84.0.1/32 endpoint 192.168.84.1:51011", "10.84.0.2/24") &&
            a.ip("link set wga0 mtu 1280") && b.ip("link set wgb0 mtu 1280");
  }
};

void BM_NetnsUdpVideo(benchmark::State& state) {
  if (const auto why = lab::why_no_wireguard_go(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const bool ours = state.range(0) != 0;
  const double mbps = static_cast<double>(state.range(1));
  const std::uint64_t count = mbps > 0 ? static_cast<std::uint64_t>(mbps * 1e6 / (kVideoDatagram * 8)) : 100000;
  VideoResult r;
  std::uint64_t kernel_drops = 0;
  for (auto _ : state) {
    if (ours) {
      NetnsOurs tunnel;
      if (!tunnel.error.empty()) {
        state.SkipWithError(tunnel.error.c_str());
        return;
      }
      const int far = udp_socket(asio::ip::make_address(NetnsOurs::kTheirs), kUdpPort);
      const int near = udp_socket(asio::ip::make_address("127.0.0.1"), 0);
      const std::uint64_t before = kernel_udp_receive_drops();
      r = video(tunnel.loop, far, near, socket_address(asio::ip::make_address("127.0.0.1"), kUdpPort), mbps, count);
      kernel_drops = kernel_udp_receive_drops() - before;
      ::close(far);
      ::close(near);
    } else {
      NetnsReference reference;
      if (!reference.ready) {
        state.SkipWithError("could not set up two wireguard-go devices");
        return;
      }
      int far = -1, near = -1;
      {
        lab::InsideNamespace inside(reference.b);
        far = udp_socket(asio::ip::make_address("10.84.0.2"), kUdpPort);
      }
      std::uint64_t before = 0;
      {
        lab::InsideNamespace inside(reference.a);
        near = udp_socket(asio::ip::make_address("0.0.0.0"), 0);
        before = kernel_udp_receive_drops();
      }
      asio::io_context idle;
      r = video(idle, far, near, socket_address(asio::ip::make_address("10.84.0.2"), kUdpPort), mbps, count);
      {
        lab::InsideNamespace inside(reference.a);
        kernel_drops = kernel_udp_receive_drops() - before;
      }
      ::close(far);
      ::close(near);
    }
    state.SetIterationTime(std::max(r.seconds, 1e-6));
  }
  state.counters["delivered_Mbps"] = r.seconds > 0 ? static_cast<double>(r.received) * kVideoDatagram * 8 / r.seconds / 1e6 : 0;
  state.counters["loss_pct"] = r.sent > 0 ? 100.0 * static_cast<double>(r.sent - std::min(r.sent, r.received)) / static_cast<double>(r.sent) : 100;
  state.counters["jitter_p99_us"] = r.jitter_p99_us;
  state.counters["drop_kernel"] = static_cast<double>(kernel_drops);
}
BENCHMARK(BM_NetnsUdpVideo)
    ->ArgNames({"ours", "Mbps"})
    ->ArgsProduct({{1, 0}, {20, 80, 150, 500, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlox::tunnel

BENCHMARK_MAIN();
