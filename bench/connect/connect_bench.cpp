// The built parlox binary against a lab in this process (the service's signaling routes and
// the lab's host agent, our own engine at the far end, host candidates on this machine):
//
// - Up: from spawning `parlox connect --json` to reading its "up" event, 20 runs, with the
//   time split at the events between.
// - UDP video: the lab's echo server streams paced 1392-byte datagrams, asked for through
//   the client's forwarded UDP port, so every datagram crosses the host agent's forwarder,
//   its stack and WireGuard, ICE on loopback, then the client's WireGuard, stack and
//   forwarder; the same stream straight over loopback is the floor. The sequence numbers
//   tell loss, duplicates and reordering.
// - The peak resident memory (VmHWM) of the parlox process once up and after each stream.
// - Latency under load: a 64-byte datagram each way every 2 ms through another forwarded
//   port, without and then with a 150 Mb/s video stream: the round trip's percentiles
//   and how many took longer than 2 and 10 ms (what a stalled loop shows as), beside the
//   longest stall of an idle thread of this process meanwhile (the machine's floor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <boost/json.hpp>
#include <linux/sock_diag.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/input_pings.hpp"
#include "common/turn_probe.hpp"
#include "lab/echo.hpp"
#include "lab/http_server.hpp"
#include "lab/service.hpp"
#include "lab/tunnels.hpp"
#include "support/temp_dir.hpp"

namespace parlox {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the host's forwarded ports lead: away from the client's 127.0.0.1 to .9 and from the
// demo's and the tests' 127.0.0.20, which may be running on the same machine.
constexpr const char* kHostTarget = "127.0.0.30";
constexpr std::uint16_t kVideoPort = 47999;
// Where the latency benchmark's pings go: an echo port of the host's, beside the video's.
constexpr std::uint16_t kInputPort = 48100;
constexpr int kVideoDatagram = 1392;
constexpr int kStreamMilliseconds = 2000;
constexpr auto kUpWithin = 20s;

// The lab's far end: signaling routes, the host agent, and echoes on Moonlight's ports at
// the host's target address.
struct Lab {
  Lab() {
    lab::TunnelsOptions options;
    options.host.target = boost::asio::ip::make_address(kHostTarget);
    // The host's own speed test would share the tunnel with what is measured.
    options.host.speed_test_echoes = 0;
    options.host.speed_test_bytes = 0;
    tunnels.emplace(server, service, std::move(options), log);
  }
  lab::HttpServer server;
  lab::Service service{server, "lab-token", {"Ada", "ada@example.com", ""}};
  lab::EchoServer echoes{kHostTarget, {47984, 48010}, {47999, 48100, 48200}};
  Logger log{Level::warning, [](std::string_view) {}};
  std::optional<lab::Tunnels> tunnels;
  testing::TempDir config;
};

// `parlox connect --json` as the desktop app runs it: standard input held open while the
// tunnel is wanted, events read from standard output.
class Client {
 public:
  explicit Client(Lab& lab) {
    const std::string ticket = lab.service.issue_ticket("bench");
    const std::string api = lab.server.url();
    const std::string config = "XDG_CONFIG_HOME=" + lab.config.path().string();
    std::vector<const char*> args{PARLOX_BINARY, "connect", "--json", "--api", api.c_str(), ticket.c_str(), nullptr};
    std::vector<const char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) env.push_back(*e);
    }
    env.push_back(config.c_str());
    env.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    started_ = Clock::now();
    if (posix_spawn(&pid_, PARLOX_BINARY, &actions, nullptr, const_cast<char* const*>(args.data()),
                    const_cast<char* const*>(env.data())) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Client() {
    if (stdin_ >= 0) ::close(stdin_);  // the app lets go: the tunnel closes and parlox exits
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (stdout_ >= 0) ::close(stdout_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads events until "up", noting when each arrived after the spawn; false when no "up"
  // came. Each event is one write of one line, so a line's arrival is when it was sent.
  bool wait_up() {
    if (pid_ <= 0) return false;
    const auto give_up = Clock::now() + kUpWithin;
    std::string pending;
    char buf[4096];
    while (Clock::now() < give_up) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      const auto now = Clock::now() - started_;
      pending.append(buf, static_cast<size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const auto event = boost::json::parse(pending.substr(0, end)).as_object();
        pending.erase(0, end + 1);
        const auto* message = event.if_contains("message");
        events_.push_back({std::string(event.at("event").as_string()),
                           message != nullptr ? std::string(message->as_string()) : std::string(), now});
        if (events_.back().event != "up") continue;
        listen_ = std::string(event.at("listen").as_string());
        return true;
      }
    }
    return false;
  }
  // When the first event with this name (and message start) arrived after the spawn.
  std::optional<Clock::duration> arrival(std::string_view event, std::string_view message = {}) const {
    for (const auto& e : events_) {
      if (e.event == event && e.message.starts_with(message)) return e.at;
    }
    return std::nullopt;
  }
  const std::string& listen() const { return listen_; }

  // The process's peak resident set so far, in KiB.
  std::size_t peak_rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  Clock::time_point started_;
  std::string listen_;
  struct Event {
    std::string event, message;
    Clock::duration at;
  };
  std::vector<Event> events_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The time to "up" and its parts, as the events mark them: the probe answered ("info"),
// signaling and the ICE dial done ("starting WireGuard over it"), the device and its
// stack made ("opening Moonlight's ports on this PC"), the listeners open ("up").
void BM_ConnectToUp(benchmark::State& state) {
  double to_info = 0, to_wireguard = 0, wireguard = 0, ports = 0;
  for (auto _ : state) {
    Lab lab;
    Client client(lab);
    if (!client.wait_up()) {
      state.SkipWithError("no up event");
      return;
    }
    const auto info = client.arrival("info");
    const auto starting = client.arrival("state", "starting WireGuard");
    const auto opening = client.arrival("state", "opening Moonlight's ports");
    const auto up = client.arrival("up");
    if (!info || !starting || !opening || !up) {
      state.SkipWithError("an expected event is missing");
      return;
    }
    to_info = ms(*info);
    to_wireguard = ms(*starting - *info);
    wireguard = ms(*opening - *starting);
    ports = ms(*up - *opening);
    state.SetIterationTime(ms(*up) / 1000);
  }
  state.counters["start_to_info_ms"] = to_info;
  state.counters["signaling_and_ice_ms"] = to_wireguard;
  state.counters["wireguard_and_stack_ms"] = wireguard;
  state.counters["listeners_ms"] = ports;
}

double p90(const std::vector<double>& v) {
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)];
}

BENCHMARK(BM_ConnectToUp)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ComputeStatistics("p90", p90)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Datagrams the kernel dropped anywhere on this machine, IPv4 and IPv6 (/proc/net/snmp and
// snmp6): at a full receive buffer, or refused at a full send buffer (our sockets send
// without waiting).
struct KernelUdpDrops {
  std::uint64_t receive = 0;
  std::uint64_t send = 0;
  KernelUdpDrops operator-(const KernelUdpDrops& before) const { return {receive - before.receive, send - before.send}; }
};

KernelUdpDrops kernel_udp_drops() {
  KernelUdpDrops drops;
  const auto count = [&drops](const std::string& name, const std::string& number) {
    if (name == "RcvbufErrors" || name == "Udp6RcvbufErrors") drops.receive += std::stoull(number);
    if (name == "SndbufErrors" || name == "Udp6SndbufErrors") drops.send += std::stoull(number);
  };
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    for (std::string name, number; names >> name && numbers >> number;) count(name, number);
  }
  std::ifstream snmp6("/proc/net/snmp6");
  for (std::string name, number; snmp6 >> name >> number;) count(name, number);
  return drops;
}

struct StreamResult {
  std::uint64_t sent = 0;        // the far end's count ("end <count>")
  std::uint64_t received = 0;    // datagrams, duplicates included
  std::uint64_t distinct = 0;    // sequence numbers seen
  std::uint64_t reordered = 0;   // arrived after a later one
  std::uint64_t reader_drops = 0;  // lost at this benchmark's own socket (Moonlight's stand-in)
  double seconds = 0;            // first to last arrival
};

// Datagrams the kernel dropped at this socket for a full buffer.
std::uint64_t socket_drops(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return 0;
  return info[SK_MEMINFO_DROPS];
}

// Asks the far end for a paced stream through the forwarded port and counts what arrives,
// until its "end" datagram or a second of quiet.
StreamResult stream(const std::string& listen, double mbit_s, int milliseconds = kStreamMilliseconds) {
  StreamResult r;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Moonlight's own reader keeps up; a small buffer here would measure this bench instead.
  const int buffer = 8 << 20;
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  const timeval quiet{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kVideoPort);
  ::inet_pton(AF_INET, listen.c_str(), &to.sin_addr);
  const std::string ask = lab::stream_request(mbit_s, milliseconds, kVideoDatagram);
  ::sendto(s, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);

  const std::uint64_t expected = static_cast<std::uint64_t>(mbit_s * 1e6 / 8 / kVideoDatagram * milliseconds / 1000);
  std::vector<bool> seen(expected + expected / 10 + 16, false);
  std::uint64_t highest = 0;
  Clock::time_point first, last;
  char buf[2048];
  for (;;) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (n < 64 && std::strncmp(buf, "end ", 4) == 0) {
      r.sent = std::strtoull(std::string(buf + 4, static_cast<size_t>(n) - 4).c_str(), nullptr, 10);
      break;
    }
    if (n != kVideoDatagram) continue;
    last = Clock::now();
    if (r.received++ == 0) first = last;
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = seq << 8 | static_cast<std::uint8_t>(buf[i]);
    if (seq >= seen.size()) seen.resize(seq + 1, false);
    if (!seen[seq]) {
      seen[seq] = true;
      ++r.distinct;
    }
    if (seq < highest) ++r.reordered;
    highest = std::max(highest, seq);
  }
  r.reader_drops = socket_drops(s);
  ::close(s);
  // The "end" datagram can be lost with the rest; the pacer's own count is then the best guess.
  if (r.sent == 0) r.sent = std::max(expected, highest + 1);
  r.seconds = std::chrono::duration<double>(last - first).count();
  return r;
}

// Arguments: whether the stream crosses the tunnel (0: the echo server straight to this
// socket over loopback, the floor), and the rate.
void BM_UdpVideoEndToEnd(benchmark::State& state) {
  const bool tunneled = state.range(0) != 0;
  const double mbit_s = static_cast<double>(state.range(1));
  StreamResult r;
  std::size_t rss_up = 0, rss_after = 0;
  KernelUdpDrops drops;
  for (auto _ : state) {
    Lab lab;
    std::optional<Client> client;
    std::string to = kHostTarget;
    if (tunneled) {
      client.emplace(lab);
      if (!client->wait_up()) {
        state.SkipWithError("no up event");
        return;
      }
      rss_up = client->peak_rss_kib();
      to = client->listen();
    }
    const KernelUdpDrops before = kernel_udp_drops();
    r = stream(to, mbit_s);
    drops = kernel_udp_drops() - before;
    if (tunneled) rss_after = client->peak_rss_kib();
    state.SetIterationTime(std::max(r.seconds, 1e-6));
  }
  const double lost = static_cast<double>(r.sent - std::min(r.sent, r.distinct));
  state.counters["sent"] = static_cast<double>(r.sent);
  state.counters["delivered_Mbps"] = static_cast<double>(r.distinct) * kVideoDatagram * 8 / (kStreamMilliseconds / 1000.0) / 1e6;
  state.counters["loss_pct"] = r.sent > 0 ? 100.0 * lost / static_cast<double>(r.sent) : 100;
  state.counters["reordered"] = static_cast<double>(r.reordered);
  state.counters["duplicates"] = static_cast<double>(r.received - r.distinct);
  // Where the kernel dropped datagrams on the way, any socket of the path; the rest of the
  // loss is inside the engines (stack pools and queues, the forwarders).
  state.counters["drop_rcvbuf"] = static_cast<double>(drops.receive);
  // Of those, at the benchmark's own reader (which shares the machine with both engines).
  state.counters["drop_reader"] = static_cast<double>(r.reader_drops);
  state.counters["drop_sndbuf"] = static_cast<double>(drops.send);
  if (tunneled) {
    state.counters["parlox_rss_up_MiB"] = static_cast<double>(rss_up) / 1024;
    state.counters["parlox_rss_peak_MiB"] = static_cast<double>(rss_after) / 1024;
  }
}
BENCHMARK(BM_UdpVideoEndToEnd)
    ->ArgNames({"tunnel", "Mbps"})
    ->ArgsProduct({{1, 0}, {20, 80, 150, 500}})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);


// A UDP socket aimed at the client's forwarded `port`, with a receive buffer the stream
// cannot overflow.
int forwarded_socket(const std::string& listen, std::uint16_t port, sockaddr_in& to) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buffer = 8 << 20;
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, listen.c_str(), &to.sin_addr);
  return s;
}

void report_pings(benchmark::State& state, const std::string& phase, bench::Pings& pings) {
  auto& trips = pings.round_trips_us;
  // When the slow ones left, on the steady clock (perf record -k mono uses the same).
  if (std::getenv("PARLOX_LATENCY_TRACE") != nullptr) {
    for (std::size_t i = 0; i < trips.size(); ++i) {
      if (trips[i] > 2000) std::fprintf(stderr, "%s%.0f us at %.6f\n", phase.c_str(), trips[i], static_cast<double>(pings.sent_ns[i]) / 1e9);
    }
  }
  std::sort(trips.begin(), trips.end());
  auto at = [&trips](double p) {
    return trips.empty() ? 0.0 : trips[std::min(trips.size() - 1, static_cast<std::size_t>(static_cast<double>(trips.size()) * p))];
  };
  state.counters[phase + "rtt_p50_us"] = at(0.5);
  state.counters[phase + "rtt_p99_us"] = at(0.99);
  state.counters[phase + "rtt_p999_us"] = at(0.999);
  state.counters[phase + "rtt_max_us"] = trips.empty() ? 0 : trips.back();
  state.counters[phase + "over_2ms"] = static_cast<double>(std::count_if(trips.begin(), trips.end(), [](double t) { return t > 2000; }));
  state.counters[phase + "over_10ms"] = static_cast<double>(std::count_if(trips.begin(), trips.end(), [](double t) { return t > 10000; }));
  state.counters[phase + "pings_lost"] = static_cast<double>(pings.lost());
}

// PARLOX_LATENCY_SECONDS long each (20 s when unset): pings alone, then pings beside the
// stream. The stream is asked for in pieces of at most 20 s, back to back. A second of
// pings first is not counted: the first ones wait for the WireGuard handshake.
void BM_LatencyUnderLoad(benchmark::State& state) {
  const int seconds = static_cast<int>(bench::latency_phase_length().count());
  constexpr double kMbps = 150;
  for (auto _ : state) {
    Lab lab;
    Client client(lab);
    if (!client.wait_up()) {
      state.SkipWithError("no up event");
      return;
    }
    sockaddr_in input_to{};
    const int input = forwarded_socket(client.listen(), kInputPort, input_to);
    (void)bench::ping_every_2ms(input, input_to, std::chrono::seconds(1));
    std::optional<bench::FloorProbe> floor;
    floor.emplace();
    bench::Pings idle = bench::ping_every_2ms(input, input_to, std::chrono::seconds(seconds));
    const double idle_floor_ms = floor->probe().longest_ms();
    floor.emplace();
    StreamResult video;
    std::thread streamer([&] {
      for (int left = seconds; left > 0; left -= 20) {
        const int piece = std::min(left, 20);
        const StreamResult r = stream(client.listen(), kMbps, piece * 1000);
        video.sent += r.sent;
        video.distinct += r.distinct;
      }
    });
    bench::Pings loaded = bench::ping_every_2ms(input, input_to, std::chrono::seconds(seconds));
    streamer.join();
    ::close(input);
    report_pings(state, "idle_", idle);
    report_pings(state, "loaded_", loaded);
    state.counters["idle_floor_longest_ms"] = idle_floor_ms;
    state.counters["loaded_floor_longest_ms"] = floor->probe().longest_ms();
    state.counters["video_loss_pct"] =
        video.sent > 0 ? 100.0 * static_cast<double>(video.sent - std::min(video.sent, video.distinct)) / static_cast<double>(video.sent) : 100;
    state.counters["parlox_rss_peak_MiB"] = static_cast<double>(client.peak_rss_kib()) / 1024;
  }
}
BENCHMARK(BM_LatencyUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlox

BENCHMARK_MAIN();
