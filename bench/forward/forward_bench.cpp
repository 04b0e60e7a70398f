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
// - TCP request and answer, the answer written in two pieces.
//
// As root, the same figures against wireguard-go in network namespaces (see below): the
// video stream, its CPU time per GB, the round trip and one TCP stream each way, through
// our forwarder, stack and WireGuard device beside two wireguard-go devices with kernel
// sockets at both ends.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "forward/netns_forward.hpp"
#include "tunnel/forward_lab.hpp"

namespace parlox::tunnel {
namespace {

using namespace testing;
using namespace bench;
using lab::WireguardGoPair;

constexpr std::size_t kVideoDatagram = 1392;
constexpr std::uint16_t kUdpPort = 47998;
constexpr std::uint16_t kTcpPort = 47989;
// What the namespace benchmarks forward.
const std::vector<protocol::MoonlightPort> kNetnsPorts = {{kUdpPort, "udp"}, {kTcpPort, "tcp"}};

std::size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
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
  bool start(const std::vector<protocol::MoonlightPort>& ports, bool echoes, ForwardOptions options = {}) {
    if (!tunneled) return true;
    // The client's forwarder counts its traffic, as the program's does.
    if (!options.counters) options.counters = std::make_shared<TrafficCounters>();
    return lab->start_host(ports, echoes).has_value() && lab->start_client(ports, options).has_value();
  }
  // Runs the loop while `work` runs on a thread of its own (the kernel ends).
  void run_with(const std::function<void()>& work) { run_beside(&lab->loop, work); }
};

struct VideoResult {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double seconds = 0;
  double jitter_p99_us = 0;
};

// The far end answers the first datagram with `count` paced datagrams; the Moonlight side
// counts what arrives until the stream has been quiet for a moment.
// `far` is bound at the far end, `near` on the Moonlight side; `to` is where the Moonlight
// side sends (the forwarder, or the far end itself). `loop`, if any, runs meanwhile.
VideoResult video(asio::io_context* loop, int far, int near, sockaddr_in to, double mbps, std::uint64_t count) {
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
  if (loop != nullptr) run_until(*loop, received_all);
  receiver.join();
  sender.join();
  return r;
}

void report_video(benchmark::State& state, const VideoResult& r) {
  state.counters["delivered_Mbps"] = r.seconds > 0 ? static_cast<double>(r.received) * kVideoDatagram * 8 / r.seconds / 1e6 : 0;
  state.counters["loss_pct"] = r.sent > 0 ? 100.0 * static_cast<double>(r.sent - std::min(r.sent, r.received)) / static_cast<double>(r.sent) : 100;
  state.counters["jitter_p99_us"] = r.jitter_p99_us;
}

VideoResult video(Path& path, double mbps, std::uint64_t count) {
  const int far = udp_socket(path.far_ip, kUdpPort);
  const int near = udp_socket(asio::ip::make_address("127.0.0.1"), 0);
  const VideoResult r = video(&path.lab->loop, far, near, socket_address(path.near_ip, kUdpPort), mbps, count);
  ::close(far);
  ::close(near);
  return r;
}

// About a second of stream at a paced rate; 100,000 datagrams unpaced (rate 0).
std::uint64_t video_datagram_count(double mbps) {
  return mbps > 0 ? static_cast<std::uint64_t>(mbps * 1e6 / (kVideoDatagram * 8)) : 100000;
}

void BM_UdpVideo(benchmark::State& state) {
  const bool tunneled = state.range(0) != 0;
  const double mbps = static_cast<double>(state.range(1));
  const std::uint64_t count = video_datagram_count(mbps);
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
  report_video(state, r);
}
BENCHMARK(BM_UdpVideo)
    ->ArgNames({"tunnel", "Mbps"})
    ->ArgsProduct({{1, 0}, {20, 80, 150, 500, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// `count` round trips of a 64-byte datagram from `near` to `to`, one at a time; the times
// in microseconds of those after the first `warm_up`. A lost datagram costs a second.
void round_trips(int near, sockaddr_in to, int count, int warm_up, std::vector<double>& trips) {
  receive_timeout(near, std::chrono::milliseconds(1000));
  std::uint8_t buffer[64] = {};
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    ::sendto(near, buffer, sizeof buffer, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (::recv(near, buffer, sizeof buffer, 0) != sizeof buffer) continue;
    if (i >= warm_up) trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// The median and 99th percentile of round-trip times in microseconds, and their count.
void report_trips(benchmark::State& state, std::vector<double>& trips) {
  std::sort(trips.begin(), trips.end());
  if (trips.empty()) {
    state.SkipWithError("no round trip completed");
    return;
  }
  state.counters["median_us"] = percentile(trips, 0.5);
  state.counters["p99_us"] = percentile(trips, 0.99);
  state.counters["completed"] = static_cast<double>(trips.size());
}

void BM_UdpRoundTrip64(benchmark::State& state) {
  Path path(state.range(0) != 0, 31);
  if (!path.start({{kUdpPort, "udp"}}, /*echoes=*/false)) {
    state.SkipWithError("could not open the forwarders");
    return;
  }
  UdpEcho echo(udp_socket(path.far_ip, kUdpPort));
  std::vector<double> trips;
  for (auto _ : state) {
    path.run_with([&] {
      const int near = udp_socket(asio::ip::make_address("127.0.0.1"), 0);
      round_trips(near, socket_address(path.near_ip, kUdpPort), 3000, 500, trips);
      ::close(near);
    });
  }
  report_trips(state, trips);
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
// echo's answer. The table keeps kMaxFlowsPerPort of them, the older ones giving way as
// the waves come. Then the sweep's time over what is kept: once keeping them all, once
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
      // comes, so a flow gives way only after its answer.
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

constexpr std::size_t kStreamBytes = 128u << 20;

// Sends `kStreamBytes` on `fd`.
void send_stream(int fd) {
  const std::vector<char> chunk(1 << 16, 'x');
  for (std::size_t total = 0; total < kStreamBytes;) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kStreamBytes - total), MSG_NOSIGNAL);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

// One TCP stream: its bytes and pauses as its reader saw them, its time as the client saw it.
struct StreamResult {
  std::size_t moved = 0;
  double seconds = 0;
  // The time between reads in pauses longer than 40 ms, after the first read: the stream
  // standing still (its sender waiting for a retransmission timer), not a busy machine's
  // scheduling gaps.
  double stalled_s = 0;
  // The longest time between two reads after the first: the stream's worst pause.
  double longest_pause_s = 0;
  double mb_per_s() const { return seconds > 0 ? static_cast<double>(moved) / seconds / 1e6 : 0; }
};

// Reads `fd` to the end into `r`.
void receive_stream(int fd, StreamResult& r) {
  constexpr auto kStall = std::chrono::milliseconds(40);
  std::vector<char> chunk(1 << 16);
  std::optional<Clock::time_point> last;
  for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;) {
    const auto now = Clock::now();
    if (last) {
      const double pause = std::chrono::duration<double>(now - *last).count();
      if (now - *last > kStall) r.stalled_s += pause;
      r.longest_pause_s = std::max(r.longest_pause_s, pause);
    }
    last = now;
    r.moved += static_cast<std::size_t>(n);
  }
}

// One TCP stream of `kStreamBytes` between the kernel socket `client`, connecting to `to`,
// and the first connection accepted on `listener`: from the client when `upload`, else
// towards it. Timed at the client, from connected to the far end's close. `loop`, if
// any, runs the forwarders on this thread meanwhile. Closes `client`.
StreamResult tcp_stream(asio::io_context* loop, int client, sockaddr_in to, int listener, bool upload) {
  StreamResult r;
  std::thread far([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    if (upload) {
      receive_stream(conn, r);
    } else {
      send_stream(conn);
    }
    ::close(conn);
  });
  run_beside(loop, [&] {
    if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::shutdown(listener, SHUT_RDWR);
      return;
    }
    const auto start = Clock::now();
    if (upload) {
      send_stream(client);
      ::shutdown(client, SHUT_WR);
      char end;
      (void)::recv(client, &end, 1, 0);
    } else {
      receive_stream(client, r);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  far.join();
  ::close(client);
  return r;
}

int tcp_listener(const asio::ip::address& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in at = socket_address(ip, port);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  ::listen(fd, 4);
  return fd;
}

int tcp_client() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// One TCP stream of 128 MiB through the forwarder, towards the far end (arg 1) or from
// it (arg 0); tunnel 0 is plain loopback.
void BM_TcpStream(benchmark::State& state) {
  const bool tunneled = state.range(0) != 0;
  const bool upload = state.range(1) != 0;
  StreamResult r;
  for (auto _ : state) {
    Path path(tunneled, 34);
    if (!path.start({{kTcpPort, "tcp"}}, /*echoes=*/false)) {
      state.SkipWithError("could not open the forwarders");
      return;
    }
    const int listener = tcp_listener(path.far_ip, kTcpPort);
    r = tcp_stream(&path.lab->loop, tcp_client(), socket_address(path.near_ip, kTcpPort), listener, upload);
    ::close(listener);
    state.SetIterationTime(std::max(r.seconds, 1e-6));
  }
  if (r.moved != kStreamBytes) state.SkipWithError("transfer incomplete");
  state.SetBytesProcessed(static_cast<std::int64_t>(r.moved));
}
BENCHMARK(BM_TcpStream)->ArgNames({"tunnel", "up"})->ArgsProduct({{1, 0}, {1, 0}})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads exactly `n` bytes; false when the stream ends first.
bool read_exactly(int fd, char* into, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Request and answer over one TCP connection, the answer written in two pieces (a head,
// then a body) as HTTP and RTSP servers write theirs: each piece must go on without
// waiting for the acknowledgement of the one before it.
void BM_TcpAnswerInTwoWrites(benchmark::State& state) {
  constexpr int kExchanges = 1000;
  constexpr int kWarmUp = 100;
  constexpr std::size_t kRequest = 64, kHead = 40, kBody = 64;
  Path path(state.range(0) != 0, 35);
  if (!path.start({{kTcpPort, "tcp"}}, /*echoes=*/false)) {
    state.SkipWithError("could not open the forwarders");
    return;
  }
  const int listener = tcp_listener(path.far_ip, kTcpPort);
  std::thread far([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    const int on = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char request[kRequest];
    const std::vector<char> head(kHead, 'h'), body(kBody, 'b');
    while (read_exactly(conn, request, kRequest)) {
      ::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
      ::send(conn, body.data(), body.size(), MSG_NOSIGNAL);
    }
    ::close(conn);
  });
  std::vector<double> trips;
  for (auto _ : state) {
    path.run_with([&] {
      const int client = tcp_client();
      const sockaddr_in to = socket_address(path.near_ip, kTcpPort);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::shutdown(listener, SHUT_RDWR);
        ::close(client);
        return;
      }
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const std::vector<char> request(kRequest, 'r');
      char answer[kHead + kBody];
      for (int i = 0; i < kExchanges; ++i) {
        const auto start = Clock::now();
        ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
        if (!read_exactly(client, answer, sizeof answer)) break;
        if (i >= kWarmUp) trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      ::close(client);
    });
  }
  far.join();
  ::close(listener);
  report_trips(state, trips);
}
BENCHMARK(BM_TcpAnswerInTwoWrites)->ArgName("tunnel")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NetnsUdpVideo(benchmark::State& state) {
  if (!can_meet_wireguard_go(state)) return;
  const bool ours = state.range(0) != 0;
  const double mbps = static_cast<double>(state.range(1));
  const std::uint64_t count = video_datagram_count(mbps);
  VideoResult r;
  std::uint64_t kernel_drops = 0, tun_drops = 0, stack_drops = 0;
  for (auto _ : state) {
    if (ours) {
      ForwardedToWireguardGo tunnel("fwd", kNetnsPorts);
      if (!tunnel.error.empty()) {
        state.SkipWithError(tunnel.error.c_str());
        return;
      }
      const int far = udp_socket(tunnel.far_ip(), kUdpPort);
      const int near = udp_socket(loopback(), 0);
      const std::uint64_t before = kernel_udp_receive_drops();
      r = video(&tunnel.loop, far, near, socket_address(loopback(), kUdpPort), mbps, count);
      kernel_drops = kernel_udp_receive_drops() - before;
      tun_drops = interface_send_drops(tunnel.kInterface);
      stack_drops = tunnel.stack->dropped_packets();
      ::close(far);
      ::close(near);
    } else {
      WireguardGoPair reference("fwd");
      if (!reference.ready) {
        state.SkipWithError("could not set up two wireguard-go devices");
        return;
      }
      const int far = in_namespace(reference.b, [] { return udp_socket(reference_far_ip(), kUdpPort); });
      const int near = in_namespace(reference.a, [] { return udp_socket(asio::ip::address_v4::any(), 0); });
      const std::uint64_t before = in_namespace(reference.a, kernel_udp_receive_drops);
      r = video(nullptr, far, near, socket_address(reference_far_ip(), kUdpPort), mbps, count);
      kernel_drops = in_namespace(reference.a, kernel_udp_receive_drops) - before;
      tun_drops = in_namespace(reference.b, [] { return interface_send_drops(WireguardGoPair::kInterfaceB); });
      ::close(far);
      ::close(near);
    }
    state.SetIterationTime(std::max(r.seconds, 1e-6));
  }
  report_video(state, r);
  // Where the lost datagrams went: kernel socket buffers at the near end (ours: also our
  // device's UDP socket), the far end's TUN device (packets, so two a datagram, that
  // wireguard-go did not read in time), our stack's packet pool.
  state.counters["drop_kernel"] = static_cast<double>(kernel_drops);
  state.counters["drop_tun"] = static_cast<double>(tun_drops);
  if (ours) state.counters["drop_pool"] = static_cast<double>(stack_drops);
}
// Three runs of each, as the machine's load varies from one second to the next: the
// aggregates' medians are the figures.
BENCHMARK(BM_NetnsUdpVideo)
    ->ArgNames({"ours", "Mbps"})
    ->ArgsProduct({{1, 0}, {20, 80, 150, 500, 0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Round trips of a 64-byte datagram from the Moonlight side to a kernel echo at the far
// end: five rounds of 1,000 through ours, then 1,000 through the reference, after 500 of
// each to warm up. Medians and 99th percentiles of each, and what ours adds.
void BM_NetnsUdpRoundTrip64(benchmark::State& state) {
  if (!can_meet_wireguard_go(state)) return;
  BothTunnels tunnels("fwd", kNetnsPorts);
  if (!tunnels.error.empty()) {
    state.SkipWithError(tunnels.error.c_str());
    return;
  }
  UdpEcho ours_echo(udp_socket(ForwardedToWireguardGo::far_ip(), kUdpPort));
  UdpEcho reference_echo(in_namespace(tunnels.reference.b, [] { return udp_socket(reference_far_ip(), kUdpPort); }));
  const int ours_near = udp_socket(loopback(), 0);
  const int reference_near = in_namespace(tunnels.reference.a, [] { return udp_socket(asio::ip::address_v4::any(), 0); });
  constexpr int kRounds = 5;
  constexpr int kPerRound = 1000;
  std::vector<double> ours, reference;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const int warm_up = round == 0 ? 500 : 0;
      run_beside(&tunnels.ours.loop, [&] {
        round_trips(ours_near, socket_address(loopback(), kUdpPort), kPerRound + warm_up, warm_up, ours);
      });
      run_beside(nullptr, [&] {
        round_trips(reference_near, socket_address(reference_far_ip(), kUdpPort), kPerRound + warm_up, warm_up, reference);
      });
    }
  }
  ::close(ours_near);
  ::close(reference_near);
  if (ours.empty() || reference.empty()) {
    state.SkipWithError("no round trip completed");
    return;
  }
  std::sort(ours.begin(), ours.end());
  std::sort(reference.begin(), reference.end());
  state.counters["ours_median_us"] = percentile(ours, 0.5);
  state.counters["ours_p99_us"] = percentile(ours, 0.99);
  state.counters["reference_median_us"] = percentile(reference, 0.5);
  state.counters["reference_p99_us"] = percentile(reference, 0.99);
  state.counters["added_median_us"] = percentile(ours, 0.5) - percentile(reference, 0.5);
  state.counters["lost"] = static_cast<double>(2 * kRounds * kPerRound) - static_cast<double>(ours.size() + reference.size());
}
BENCHMARK(BM_NetnsUdpRoundTrip64)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time per GB of video at 150 Mb/s, ours beside the reference, so that a change that
// saves or costs CPU shows as a ratio. Ours is this thread, which runs our forwarder,
// stack and WireGuard device (the work of the client); the reference is the wireguard-go
// that takes the stream at the near end and hands it to the kernel, which does the same
// part of the path there (the kernel's work on its TUN writes is charged to it). Three
// rounds of six seconds each, in turns; the medians.
void BM_NetnsVideoCpu(benchmark::State& state) {
  if (!can_meet_wireguard_go(state)) return;
  constexpr double kMbps = 150;
  const std::uint64_t count = 6 * video_datagram_count(kMbps);
  BothTunnels tunnels("fwd", kNetnsPorts);
  if (!tunnels.error.empty() || tunnels.reference.a.wireguard_go_pids().empty()) {
    state.SkipWithError(tunnels.error.empty() ? "no wireguard-go to measure" : tunnels.error.c_str());
    return;
  }
  const pid_t reference_near = tunnels.reference.a.wireguard_go_pids().front();
  const int ours_far = udp_socket(ForwardedToWireguardGo::far_ip(), kUdpPort);
  const int ours_near = udp_socket(loopback(), 0);
  const int reference_far = in_namespace(tunnels.reference.b, [] { return udp_socket(reference_far_ip(), kUdpPort); });
  const int reference_near_socket = in_namespace(tunnels.reference.a, [] { return udp_socket(asio::ip::address_v4::any(), 0); });
  auto per_gb = [](double cpu_s, const VideoResult& r) {
    return r.received > 0 ? cpu_s / (static_cast<double>(r.received) * kVideoDatagram / 1e9) : 0;
  };
  std::vector<double> ours, reference, ours_loss, reference_loss;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const double ours_before = cpu_seconds("/proc/thread-self/stat");
      const VideoResult o = video(&tunnels.ours.loop, ours_far, ours_near, socket_address(loopback(), kUdpPort), kMbps, count);
      ours.push_back(per_gb(cpu_seconds("/proc/thread-self/stat") - ours_before, o));
      const double reference_before = cpu_seconds(reference_near);
      const VideoResult r =
          video(nullptr, reference_far, reference_near_socket, socket_address(reference_far_ip(), kUdpPort), kMbps, count);
      reference.push_back(per_gb(cpu_seconds(reference_near) - reference_before, r));
      ours_loss.push_back(100.0 * static_cast<double>(o.sent - std::min(o.sent, o.received)) / static_cast<double>(count));
      reference_loss.push_back(100.0 * static_cast<double>(r.sent - std::min(r.sent, r.received)) / static_cast<double>(count));
    }
  }
  for (const int fd : {ours_far, ours_near, reference_far, reference_near_socket}) ::close(fd);
  state.counters["ours_cpu_s_per_GB"] = median(ours);
  state.counters["reference_cpu_s_per_GB"] = median(reference);
  state.counters["ours_over_reference"] = median(reference) > 0 ? median(ours) / median(reference) : 0;
  state.counters["ours_loss_pct"] = median(ours_loss);
  state.counters["reference_loss_pct"] = median(reference_loss);
}
BENCHMARK(BM_NetnsVideoCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// One TCP stream of 128 MiB from the Moonlight side towards the far end (up 1) or back
// (up 0): three rounds, each through ours and then through the reference. The median rate
// of each, ours over the reference, the median time a stream stood still, its longest
// pause, and the tunnel's datagrams lost at kernel socket buffers over the three rounds.
void BM_NetnsTcpStream(benchmark::State& state) {
  if (!can_meet_wireguard_go(state)) return;
  const bool upload = state.range(0) != 0;
  BothTunnels tunnels("fwd", kNetnsPorts);
  if (!tunnels.error.empty()) {
    state.SkipWithError(tunnels.error.c_str());
    return;
  }
  const int ours_listener = tcp_listener(ForwardedToWireguardGo::far_ip(), kTcpPort);
  const int reference_listener = in_namespace(tunnels.reference.b, [] { return tcp_listener(reference_far_ip(), kTcpPort); });
  // The tunnel's datagrams dropped at full kernel socket buffers (wireguard-go's, and ours
  // of our device) in each path's namespaces: the losses its TCP senders had to repair.
  auto reference_drops = [&] {
    return in_namespace(tunnels.reference.a, kernel_udp_receive_drops) +
           in_namespace(tunnels.reference.b, kernel_udp_receive_drops);
  };
  const std::uint64_t ours_drops_before = kernel_udp_receive_drops();
  const std::uint64_t reference_drops_before = reference_drops();
  std::vector<double> ours, reference, ours_stalled, reference_stalled;
  double ours_longest_pause_s = 0, reference_longest_pause_s = 0;
  bool complete = true;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const StreamResult o =
          tcp_stream(&tunnels.ours.loop, tcp_client(), socket_address(loopback(), kTcpPort), ours_listener, upload);
      const StreamResult r = tcp_stream(nullptr, in_namespace(tunnels.reference.a, tcp_client),
                                        socket_address(reference_far_ip(), kTcpPort), reference_listener, upload);
      complete = complete && o.moved == kStreamBytes && r.moved == kStreamBytes;
      ours.push_back(o.mb_per_s());
      reference.push_back(r.mb_per_s());
      ours_stalled.push_back(o.stalled_s);
      reference_stalled.push_back(r.stalled_s);
      ours_longest_pause_s = std::max(ours_longest_pause_s, o.longest_pause_s);
      reference_longest_pause_s = std::max(reference_longest_pause_s, r.longest_pause_s);
    }
  }
  ::close(ours_listener);
  ::close(reference_listener);
  if (!complete) {
    state.SkipWithError("transfer incomplete");
    return;
  }
  state.counters["ours_MBps"] = median(ours);
  state.counters["reference_MBps"] = median(reference);
  state.counters["ours_over_reference"] = median(ours) / median(reference);
  state.counters["ours_stalled_s"] = median(ours_stalled);
  state.counters["reference_stalled_s"] = median(reference_stalled);
  // The longest pause of the three streams (the aim: none over 100 ms).
  state.counters["ours_longest_pause_ms"] = 1e3 * ours_longest_pause_s;
  state.counters["reference_longest_pause_ms"] = 1e3 * reference_longest_pause_s;
  state.counters["ours_drop_kernel"] = static_cast<double>(kernel_udp_receive_drops() - ours_drops_before);
  state.counters["reference_drop_kernel"] = static_cast<double>(reference_drops() - reference_drops_before);
}
BENCHMARK(BM_NetnsTcpStream)->ArgName("up")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlox::tunnel

BENCHMARK_MAIN();
