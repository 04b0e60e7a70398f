// What the namespace benchmarks of the forwarded path share (root only): the kernel's
// sockets at both ends, our forwarder in front of our stack and WireGuard device meeting
// wireguard-go (`ForwardedToWireguardGo`), the reference of two wireguard-go devices
// beside it (`BothTunnels`), and the figures read from /proc.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/sides.hpp"
#include "wireguard/netns_tunnels.hpp"

namespace parlox::tunnel::bench {

namespace lab = parlox::wireguard::testing;
using Clock = std::chrono::steady_clock;

inline sockaddr_in socket_address(const asio::ip::address& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip.to_v4().to_uint());
  return a;
}

// A kernel UDP socket bound at `ip` and `port` (0: any), with buffers large enough that the
// benchmark's own ends lose nothing.
inline int udp_socket(const asio::ip::address& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  const sockaddr_in a = socket_address(ip, port);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return fd;
}

inline void receive_timeout(int fd, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = ms.count() / 1000;
  tv.tv_usec = (ms.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Runs the loop on this thread until `done` is set by another thread.
inline void run_until(asio::io_context& loop, const std::atomic<bool>& done) {
  while (!done.load()) loop.run_for(std::chrono::milliseconds(5));
}

// Runs `work` on a thread of its own (the kernel ends) while `loop`, when there is one,
// runs the forwarders on this thread. A path without a forwarder has no loop: an io_context
// without work returns at once from every run, and polling it would take a core from the
// path it measures.
inline void run_beside(asio::io_context* loop, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  if (loop != nullptr) run_until(*loop, done);
  t.join();
}

// A kernel UDP echo on a thread of its own, answering on `fd` until it is destroyed.
class UdpEcho {
 public:
  explicit UdpEcho(int fd) : fd_(fd), thread_([this] { serve(); }) {}
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    std::uint8_t buffer[2048];
    receive_timeout(fd_, std::chrono::milliseconds(100));
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The value below which `p` of `sorted` lies.
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(sorted.size()) * p))];
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return percentile(values, 0.5);
}

// The kernel's count of UDP datagrams dropped for a full receive buffer, in this thread's
// namespace.
inline std::uint64_t kernel_udp_receive_drops() {
  std::ifstream snmp("/proc/thread-self/net/snmp");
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

// Packets the kernel dropped on their way out of `interface`; for a TUN device, packets
// that its reader (wireguard-go) did not take in time. Of this thread's namespace.
inline std::uint64_t interface_send_drops(const std::string& interface) {
  std::ifstream dev("/proc/thread-self/net/dev");
  for (std::string line; std::getline(dev, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto name = line.find_first_not_of(' ');
    if (line.compare(name, colon - name, interface) != 0) continue;
    // Eight receive columns, then bytes, packets, errors and drops of sending.
    std::istringstream columns(line.substr(colon + 1));
    std::uint64_t value = 0;
    for (int i = 0; i < 12 && columns >> value; ++i) {
    }
    return value;
  }
  return 0;
}

// CPU seconds (user and system) that a process or thread has used, from its `stat` file
// under /proc: the same clock-tick counts for our thread and for wireguard-go.
inline double cpu_seconds(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string line;
  std::getline(stat, line);
  // The command name may hold spaces: the fields are counted from after its ')'.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds(pid_t pid) { return cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

inline asio::ip::address loopback() { return asio::ip::address_v4::loopback(); }

// Skips the benchmark, saying why, where wireguard-go cannot be met.
inline bool can_meet_wireguard_go(benchmark::State& state) {
  const std::string why = lab::why_no_wireguard_go();
  if (!why.empty()) state.SkipWithError(why.c_str());
  return why.empty();
}

// What `make` gives, made inside `ns`: sockets stay in the namespace they were opened in.
template <class F>
auto in_namespace(const lab::NetnsLab& ns, F make) {
  lab::InsideNamespace inside(ns);
  return make();
}

// Our end with the forwarder in front of it: the Moonlight side meets the forwarder on
// the namespace's loopback, and the forwarder dials wireguard-go's address through our
// stack, where the far end's kernel sockets are.
struct ForwardedToWireguardGo : lab::OurEndToWireguardGo {
  Context ctx = Context::with_cancel(Context::background());
  Logger quiet{Level::error};

  ForwardedToWireguardGo(const std::string& tag, const std::vector<protocol::MoonlightPort>& ports)
      : OurEndToWireguardGo(tag) {
    if (!error.empty()) return;
    auto os = std::make_shared<OsSide>(loop.get_executor());
    auto net = std::make_shared<NetstackSide>(stack.get());
    if (!forward(ctx, os, net, loopback(), far_ip(), ports, quiet)) error = "could not open the forwarder";
  }
  ~ForwardedToWireguardGo() {
    ctx.cancel();
    loop.poll();
  }
  static asio::ip::address far_ip() { return asio::ip::make_address(kTheirs); }
};

inline asio::ip::address reference_far_ip() { return asio::ip::make_address(lab::WireguardGoPair::kB); }

// Both tunnels at once, for figures taken in turns: a shared machine's load then weighs on
// ours and the reference alike. Empty `error` when both are ready.
struct BothTunnels {
  ForwardedToWireguardGo ours;
  lab::WireguardGoPair reference;
  std::string error;

  BothTunnels(const std::string& tag, const std::vector<protocol::MoonlightPort>& ports)
      : ours(tag, ports), reference(tag) {
    if (!ours.error.empty()) {
      error = ours.error;
    } else if (!reference.ready) {
      error = "could not set up two wireguard-go devices";
    }
  }
};

}  // namespace parlox::tunnel::bench
