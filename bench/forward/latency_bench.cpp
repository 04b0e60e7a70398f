// Latency under load: what a player feels while a game streams. A controller's input goes
// each way every 2 ms (a 64-byte datagram from the Moonlight side to an echo at the far
// end and back, on the input port) while the far end sends video on another port: a
// 150 Mb/s stream of 1392-byte datagrams, paced in 1 ms slices as encoders' pacers send.
//
// Through ours (our forwarder, stack and WireGuard device on one event loop, meeting
// wireguard-go in a network namespace) and through the reference (two wireguard-go
// devices joined by a veth pair, kernel sockets at both ends), in turns, each first
// without the stream and then with it:
//
// - the round trip's median, 99th and 99.9th percentiles, and the pings lost;
// - the stream's loss, and its lateness: when each datagram arrived against when the
//   sender's schedule had it leave (so the sender's own delays count too);
// - ours only: the event loop's longest turn, read as the lateness of a timer that the
//   loop is asked to run every millisecond (a turn that holds the loop for 10 ms makes it
//   10 ms late), and how many turns took over 1 and over 2 ms; beside it the same probe on
//   an idle loop of its own thread, the machine's floor (a virtual machine's CPU that
//   stops for a few milliseconds holds every thread on it, ours or not).
//
// Root only. Each phase lasts PARLOX_LATENCY_SECONDS (20 s when unset). On a shared
// machine, `chrt -f 10` in front gives every thread and wireguard-go real-time priority,
// so that what is left is the tunnels' own and the machine's.
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/input_pings.hpp"
#include "common/turn_probe.hpp"
#include "forward/netns_forward.hpp"

namespace parlox::tunnel {
namespace {

using namespace tunnel::bench;
using namespace parlox::bench;
using namespace std::chrono_literals;

constexpr std::uint16_t kVideoPort = 47998;
constexpr std::uint16_t kInputPort = 47999;
constexpr std::size_t kVideoDatagram = 1392;
constexpr double kVideoMbps = 150;

const std::vector<protocol::MoonlightPort> kPorts = {{kVideoPort, "udp"}, {kInputPort, "udp"}};

// One path's sockets: the input's and the video's, at the far end and on the Moonlight
// side, and where the Moonlight side sends.
struct PathEnds {
  int input_near = -1;
  int video_near = -1;
  int video_far = -1;
  sockaddr_in input_to{};
  sockaddr_in video_to{};
  asio::io_context* loop = nullptr;  // ours: runs on this thread during a phase

  void close() {
    for (const int fd : {input_near, video_near, video_far}) ::close(fd);
  }
};

struct PhaseResult {
  Pings pings;
  std::uint64_t video_sent = 0;
  std::uint64_t video_received = 0;
  std::vector<double> lateness_us;
  std::optional<double> longest_turn_ms;
  std::uint64_t turns_over_1ms = 0;
  std::uint64_t turns_over_2ms = 0;
  // The same probe on an idle loop of its own meanwhile: the machine's floor.
  double floor_longest_ms = 0;
  std::uint64_t floor_over_2ms = 0;
};

// The far end streams for `length` once the Moonlight side has said hello (which opens the
// forwarder's flow); the Moonlight side notes each datagram's lateness.
void stream(int far, int near, sockaddr_in to, std::chrono::seconds length, PhaseResult& r) {
  std::thread sender([&] {
    std::uint8_t buffer[kVideoDatagram] = {};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    receive_timeout(far, 5000ms);
    if (::recvfrom(far, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return;
    const auto per_datagram = std::chrono::duration<double>(kVideoDatagram * 8.0 / (kVideoMbps * 1e6));
    const auto count = static_cast<std::uint64_t>(std::chrono::duration<double>(length) / per_datagram);
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(per_datagram * static_cast<double>(i));
      // Paced in 1 ms slices: what is due within half a millisecond goes now.
      if (due > Clock::now() + 500us) std::this_thread::sleep_until(due - 500us);
      const Stamp stamp{i, steady_ns(due)};
      std::memcpy(buffer, &stamp, sizeof stamp);
      ::sendto(far, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    r.video_sent = count;
  });
  std::uint8_t hello = 1;
  ::sendto(near, &hello, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  receive_timeout(near, 3000ms);
  std::vector<bool> seen;
  std::uint8_t buffer[2048];
  for (ssize_t n; (n = ::recv(near, buffer, sizeof buffer, 0)) > 0;) {
    const auto arrived = steady_ns(Clock::now());
    if (static_cast<std::size_t>(n) < sizeof(Stamp)) continue;
    Stamp stamp;
    std::memcpy(&stamp, buffer, sizeof stamp);
    if (stamp.sequence >= seen.size()) seen.resize(stamp.sequence + 1);
    if (seen[stamp.sequence]) continue;
    seen[stamp.sequence] = true;
    ++r.video_received;
    r.lateness_us.push_back(static_cast<double>(arrived - stamp.at_ns) / 1e3);
    receive_timeout(near, 300ms);
  }
  sender.join();
}

PhaseResult run_phase(const PathEnds& ends, std::chrono::seconds length, bool loaded) {
  PhaseResult r;
  PhaseResult video;
  std::optional<TurnProbe> probe;
  if (ends.loop != nullptr) probe.emplace(*ends.loop);
  const FloorProbe floor;
  std::thread streamer;
  if (loaded) streamer = std::thread([&] { stream(ends.video_far, ends.video_near, ends.video_to, length, video); });
  run_beside(ends.loop, [&] { r.pings = ping_every_2ms(ends.input_near, ends.input_to, length); });
  if (streamer.joinable()) {
    // The stream's tail may outlast the pings: the loop must run until it has arrived.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      streamer.join();
      done = true;
    });
    if (ends.loop != nullptr) run_until(*ends.loop, done);
    waiter.join();
  }
  r.video_sent = video.video_sent;
  r.video_received = video.video_received;
  r.lateness_us = std::move(video.lateness_us);
  if (probe) {
    r.longest_turn_ms = probe->longest_ms();
    r.turns_over_1ms = probe->over_1ms();
    r.turns_over_2ms = probe->over_2ms();
  }
  r.floor_longest_ms = floor.probe().longest_ms();
  r.floor_over_2ms = floor.probe().over_2ms();
  return r;
}

void report(benchmark::State& state, const std::string& prefix, PhaseResult& r, bool loaded) {
  std::vector<double>& trips = r.pings.round_trips_us;
  std::sort(trips.begin(), trips.end());
  const std::string phase = prefix + (loaded ? "_loaded_" : "_idle_");
  state.counters[phase + "rtt_p50_us"] = percentile(trips, 0.5);
  state.counters[phase + "rtt_p99_us"] = percentile(trips, 0.99);
  state.counters[phase + "rtt_p999_us"] = percentile(trips, 0.999);
  state.counters[phase + "rtt_max_us"] = trips.empty() ? 0 : trips.back();
  state.counters[phase + "pings_lost"] = static_cast<double>(r.pings.lost());
  if (r.longest_turn_ms) {
    state.counters[phase + "longest_turn_ms"] = *r.longest_turn_ms;
    state.counters[phase + "turns_over_1ms"] = static_cast<double>(r.turns_over_1ms);
    state.counters[phase + "turns_over_2ms"] = static_cast<double>(r.turns_over_2ms);
    state.counters[phase + "floor_longest_ms"] = r.floor_longest_ms;
    state.counters[phase + "floor_over_2ms"] = static_cast<double>(r.floor_over_2ms);
  }
  if (!loaded) return;
  std::sort(r.lateness_us.begin(), r.lateness_us.end());
  state.counters[prefix + "_video_loss_pct"] =
      r.video_sent > 0 ? 100.0 * static_cast<double>(r.video_sent - std::min(r.video_sent, r.video_received)) /
                             static_cast<double>(r.video_sent)
                       : 100;
  state.counters[prefix + "_late_p50_us"] = percentile(r.lateness_us, 0.5);
  state.counters[prefix + "_late_p99_us"] = percentile(r.lateness_us, 0.99);
  state.counters[prefix + "_late_p999_us"] = percentile(r.lateness_us, 0.999);
  state.counters[prefix + "_late_max_us"] = r.lateness_us.empty() ? 0 : r.lateness_us.back();
}

void BM_NetnsLatencyUnderLoad(benchmark::State& state) {
  if (!can_meet_wireguard_go(state)) return;
  BothTunnels tunnels("lat", kPorts);
  if (!tunnels.error.empty()) {
    state.SkipWithError(tunnels.error.c_str());
    return;
  }
  const auto far = ForwardedToWireguardGo::far_ip();
  UdpEcho ours_echo(udp_socket(far, kInputPort));
  UdpEcho reference_echo(in_namespace(tunnels.reference.b, [] { return udp_socket(reference_far_ip(), kInputPort); }));
  PathEnds ours{udp_socket(loopback(), 0), udp_socket(loopback(), 0), udp_socket(far, kVideoPort),
                socket_address(loopback(), kInputPort), socket_address(loopback(), kVideoPort), &tunnels.ours.loop};
  PathEnds reference{
      in_namespace(tunnels.reference.a, [] { return udp_socket(asio::ip::address_v4::any(), 0); }),
      in_namespace(tunnels.reference.a, [] { return udp_socket(asio::ip::address_v4::any(), 0); }),
      in_namespace(tunnels.reference.b, [] { return udp_socket(reference_far_ip(), kVideoPort); }),
      socket_address(reference_far_ip(), kInputPort), socket_address(reference_far_ip(), kVideoPort), nullptr};
  const auto length = latency_phase_length();
  for (auto _ : state) {
    for (const bool loaded : {false, true}) {
      PhaseResult o = run_phase(ours, length, loaded);
      PhaseResult r = run_phase(reference, length, loaded);
      report(state, "ours", o, loaded);
      report(state, "reference", r, loaded);
    }
  }
  ours.close();
  reference.close();
  auto p999 = [&](const char* name) { return state.counters[name].value; };
  if (p999("ours_idle_rtt_p999_us") > 0) {
    state.counters["ours_p999_loaded_over_idle"] = p999("ours_loaded_rtt_p999_us") / p999("ours_idle_rtt_p999_us");
  }
  if (p999("reference_idle_rtt_p999_us") > 0) {
    state.counters["reference_p999_loaded_over_idle"] =
        p999("reference_loaded_rtt_p999_us") / p999("reference_idle_rtt_p999_us");
  }
  state.counters["realtime"] = ::sched_getscheduler(0) == SCHED_OTHER ? 0 : 1;
}
BENCHMARK(BM_NetnsLatencyUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlox::tunnel

BENCHMARK_MAIN();
