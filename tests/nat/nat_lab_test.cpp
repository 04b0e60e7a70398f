// The real parlox binary through real Linux NAT: for each row, two sites behind netfilter
// routers of the row's kinds, coturn and the lab's service on the internet between them,
// the lab's host agent and Moonlight stand-in behind the far router. The client must find
// the row's path, carry TCP, UDP, a 10 Mbit/s stream and the latency ping through the
// forwarded ports; then meet the row's fault: an outage (the path reported lost and
// recovered), a new address or port of the client (the host follows it, or where the host's
// router lets in only answers, the client renews the tunnel while a stream runs), or a
// direct path that opens while the relay carries the tunnel (the path leaves the relay). Each row
// prints how long ICE, the whole set-up and the recovery took. Root only; a row that cannot
// run says why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "lab/echo.hpp"
#include "nat/nat_lab.hpp"

namespace parlox::nat {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Through the forwarded ports in the client's namespace.
constexpr const char* kListen = "127.0.0.1";
constexpr std::uint16_t kTcpEcho = 47984;
constexpr std::uint16_t kRtspEcho = 48010;
constexpr std::uint16_t kUdpEcho = 47999;
constexpr std::uint16_t kVideo = 48100;
constexpr double kStreamMbitS = 10;
constexpr int kStreamMilliseconds = 1000;
constexpr int kStreamDatagram = 1200;
// Long enough for a lost SYN's retransmission (lwIP's first RTO is 3 s).
constexpr int kTcpEchoWaitS = 10;
// A stream may lose a little on a loaded machine; a broken path loses it all.
constexpr double kStreamDelivered = 0.9;
// Long enough to be reported lost (more than 5 s of silence), short enough to recover
// (less than 30 s): what a short outage upstream does.
constexpr auto kOutage = std::chrono::seconds(10);
// The stream that runs while a relayed path gives way to a direct one: longer than the
// pace of the direct checks (5 s), so that the switch falls inside it.
constexpr int kSwitchStreamMilliseconds = 8000;
// Moonlight pings a stream's port twice a second; a server sends to where the pings come
// from. A stream whose end has not come this long after it should have is given up.
constexpr auto kStreamPingEvery = std::chrono::milliseconds(500);
constexpr auto kStreamOverdue = std::chrono::seconds(3);
// A stream that has not begun this long after the request was asked for again: the request
// is one datagram, which a lossy row's link may drop, and a paced stream's first datagrams
// follow it within a few milliseconds.
constexpr auto kStreamAskAgain = std::chrono::milliseconds(300);
// The game stream that runs while the client's router takes a new address: the path is
// lost, reported, renewed, and the stream goes on through the new tunnel.
constexpr double kRenewStreamMbitS = 20;
constexpr int kRenewStreamMilliseconds = 16000;
constexpr auto kReaddressAfter = std::chrono::seconds(2);
constexpr double kMostVideoLostS = 8;
// A lossy link: 5 % of the UDP through the client's router lost each way, from the start.
// The tunnel comes up anyway, and a minute of game stream with a TCP transfer beside it
// never makes the path look lost.
constexpr double kLossyLoss = 0.05;
constexpr double kLossyUpWithinS = 10;
constexpr int kLossyStreamMilliseconds = 60000;
constexpr double kLossyStreamDelivered = 0.93;
constexpr std::size_t kLossyTransferBytes = 8 << 20;
// The host's end goes dark for this long (the host agent's blackout) while a TCP
// connection is held through a forwarded port: the path comes back by itself, and the
// tunnel is not replaced under the connection.
constexpr auto kHostBlackout = std::chrono::seconds(6);
// What the echo of a message sent during the blackout may take: the stack's retransmission
// backs off while the path is dark.
constexpr int kHeldEchoWaitS = 20;
// Where UDP cannot leave the client's router and the relay is reached over TCP or TLS: up
// within 4 s of the start, and a game stream of 5 Mbit/s arrives whole (TCP loses nothing
// on the way to the relay).
constexpr double kStreamRelayUpWithinS = 4;
constexpr double kStreamRelayMbitS = 5;

// What happens to the network once the tunnel is up.
enum class Fault {
  none,
  outage,            // the client's router drops UDP for kOutage
  client_readdress,  // the client's router takes a new outer address
  client_remap,      // the client's router forgets its mappings (new outer ports)
  renewal,           // the client's router takes a new outer address while a stream runs
  open_later,        // the host's router refuses the client's until the relay carries the path
  lossy,             // the client's router loses 5 % of UDP each way from the start
  host_blackout,     // the host agent drops everything for kHostBlackout under a TCP connection
};

struct Row {
  const char* name;
  LabSetup setup;
  const char* path;    // "p2p" or "relay", as first found
  const char* local;   // candidate types of the pair, "" where either would do
  const char* remote;
  Fault fault = Fault::none;
  // Rows whose relay is reached over a stream: its transport in the "up" event, and the
  // stream row's limits.
  const char* relay_transport = "";
  bool stream_relay_limits = false;

  // Test listings (and so ctest's names) show the row by its name, not its bytes.
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

const Row kRows[] = {
    {"home_routers", {RouterKind::filtering, RouterKind::filtering, Servers::stun_and_turn}, "p2p", "srflx", "srflx"},
    {"home_routers_turn_url_only", {RouterKind::filtering, RouterKind::filtering, Servers::turn_only}, "p2p", "srflx",
     "srflx"},
    {"symmetric_against_home_router", {RouterKind::symmetric, RouterKind::filtering, Servers::stun_and_turn}, "relay",
     "", ""},
    {"symmetric_both", {RouterKind::symmetric, RouterKind::symmetric, Servers::stun_and_turn}, "relay", "", ""},
    {"udp_blocked_but_turn", {RouterKind::udp_to_turn_only, RouterKind::filtering, Servers::stun_and_turn}, "relay",
     "relay", ""},
    {"symmetric_against_forwarding_router",
     {RouterKind::symmetric, RouterKind::forwards_everything, Servers::stun_and_turn}, "p2p", "", ""},
    {"outage_10s", {RouterKind::filtering, RouterKind::filtering, Servers::stun_and_turn}, "p2p", "srflx", "srflx",
     Fault::outage},
    {"client_readdressed_host_forwards",
     {RouterKind::filtering, RouterKind::forwards_everything, Servers::stun_and_turn}, "p2p", "", "",
     Fault::client_readdress},
    {"client_remapped_host_forwards", {RouterKind::symmetric, RouterKind::forwards_everything, Servers::stun_and_turn},
     "p2p", "", "", Fault::client_remap},
    {"client_readdressed_host_filters", {RouterKind::filtering, RouterKind::filtering, Servers::stun_and_turn}, "p2p",
     "srflx", "srflx", Fault::renewal},
    {"relay_until_direct_opens", {RouterKind::filtering, RouterKind::filtering, Servers::stun_and_turn}, "relay", "",
     "", Fault::open_later},
    {"lossy_5pct", {RouterKind::filtering, RouterKind::filtering, Servers::stun_and_turn}, "p2p", "srflx", "srflx",
     Fault::lossy},
    {"outage_6s_keeps_tcp", {RouterKind::filtering, RouterKind::filtering, Servers::stun_and_turn}, "p2p", "srflx",
     "srflx", Fault::host_blackout},
    {"udp_blocked_turn_tcp", {RouterKind::udp_blocked, RouterKind::filtering, Servers::turn_tcp}, "relay", "relay", "",
     Fault::none, "TCP", true},
    {"udp_blocked_turn_tls_443",
     {RouterKind::tcp_443_only, RouterKind::filtering, Servers::turns_443, TurnCertificate::trusted, true}, "relay",
     "relay", "", Fault::none, "TLS", true},
    {"proxy_only",
     {RouterKind::proxy_only, RouterKind::filtering, Servers::turns_443, TurnCertificate::trusted, true, true},
     "relay", "relay", "", Fault::none, "TLS", true},
};

// What `parlox netcheck` in the client's machine concludes of each row's network (the
// verdict's word), and why the row's first path is not direct (the path_reason of `up`):
// one line per row. A row left out here fails, so that each new row gets its check.
struct NetcheckSays {
  const char* verdict;
  const char* path_reason;  // "" for a direct path
};
const std::map<std::string, NetcheckSays> kNetcheck = {
    {"home_routers", {"direct", ""}},
    {"home_routers_turn_url_only", {"direct", ""}},
    {"symmetric_against_home_router", {"relay_only", "mapping_varies"}},
    {"symmetric_both", {"relay_only", "mapping_varies"}},
    {"udp_blocked_but_turn", {"relay_only", "udp_blocked"}},
    // This side alone cannot see that the host's router lets everything in: the path is
    // direct all the same.
    {"symmetric_against_forwarding_router", {"relay_only", ""}},
    {"outage_10s", {"direct", ""}},
    {"client_readdressed_host_forwards", {"direct", ""}},
    {"client_remapped_host_forwards", {"relay_only", ""}},  // as the forwarding row
    {"client_readdressed_host_filters", {"direct", ""}},
    // This side's network is fine; the host's router refuses it until the row opens it.
    {"relay_until_direct_opens", {"direct", "direct_unanswered"}},
    {"lossy_5pct", {"direct", ""}},
    {"outage_6s_keeps_tcp", {"direct", ""}},
    // No UDP leaves at all: the relay is reached over TCP or TLS alone.
    {"udp_blocked_turn_tcp", {"relay_only", "udp_blocked"}},
    {"udp_blocked_turn_tls_443", {"relay_only", "udp_blocked"}},
    {"proxy_only", {"relay_only", "udp_blocked"}},
};

Programs built_programs() {
  return {PARLOX_BINARY, PARLOX_LAB_SERVICE, PARLOX_LAB_HOST, PARLOX_LAB_MOONLIGHT};
}

// ---- the client side of the forwarded ports: plain sockets, as Moonlight opens them

struct Socket {
  int fd;
  explicit Socket(int type, int timeout_s = 3) : fd(::socket(AF_INET, type, 0)) {
    const timeval limit{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Socket() { ::close(fd); }
  bool connect_to(std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, kListen, &to.sin_addr);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
};

// What crossed the tunnel, measured inside the client's namespace.
struct Traffic {
  bool tcp = false;
  double tcp_s = 0;  // the TCP echo's time, connection included
  bool udp = false;
  std::uint64_t stream_sent = 0;  // as the far end counted
  std::uint64_t stream_received = 0;
};

// `text` through a connected socket and back, or false.
bool echoed(const Socket& s, const std::string& text) {
  if (::send(s.fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string got(text.size(), '\0');
  for (std::size_t have = 0; have < got.size();) {
    const auto n = ::recv(s.fd, got.data() + have, got.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return got == text;
}

bool tcp_echo() {
  Socket s(SOCK_STREAM, kTcpEchoWaitS);
  return s.connect_to(kTcpEcho) && echoed(s, "through two routers");
}

// UDP may lose a datagram: asked up to three times, as an application would.
bool udp_echo() {
  Socket s(SOCK_DGRAM, 1);
  const std::string text = "datagram through two routers";
  if (!s.connect_to(kUdpEcho)) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::send(s.fd, text.data(), text.size(), 0);
    char buf[256];
    const auto n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n)) == text;
  }
  return false;
}

// Seconds until a UDP echo through the tunnel is answered again, asking every 100 ms;
// negative when none is within `limit_s`.
double seconds_until_udp_answers(double limit_s) {
  const auto start = Clock::now();
  Socket s(SOCK_DGRAM);
  const timeval wait{0, 100'000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (!s.connect_to(kUdpEcho)) return -1;
  while (std::chrono::duration<double>(Clock::now() - start).count() < limit_s) {
    ::send(s.fd, "are you there", 13, 0);
    char buf[64];
    if (::recv(s.fd, buf, sizeof buf, 0) > 0) return std::chrono::duration<double>(Clock::now() - start).count();
  }
  return -1;
}

// The far end's paced stream, as Moonlight receives a game stream: asked for once, then
// pinged from the same port while it runs, so that the server sends to wherever the client
// now is. Counted until its "end <count>", or until it is well overdue; an "end" that the
// network lost leaves the count the stream's rate owed (what the server sends at most).
void video_stream(Traffic& traffic, int milliseconds = kStreamMilliseconds, double mbit_s = kStreamMbitS) {
  Socket s(SOCK_DGRAM);
  const int buffer = 4 << 20;
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const timeval wait{0, 50'000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (!s.connect_to(kVideo)) return;
  const auto ask = lab::stream_request(mbit_s, milliseconds, kStreamDatagram);
  ::send(s.fd, ask.data(), ask.size(), 0);
  auto asked = Clock::now();
  const auto give_up = Clock::now() + std::chrono::milliseconds(milliseconds) + kStreamOverdue;
  auto next_ping = Clock::now() + kStreamPingEvery;
  std::vector<char> buf(2048);
  while (Clock::now() < give_up) {
    if (traffic.stream_received == 0 && Clock::now() >= asked + kStreamAskAgain) {
      ::send(s.fd, ask.data(), ask.size(), 0);
      asked = Clock::now();
    }
    if (Clock::now() >= next_ping) {
      ::send(s.fd, lab::kStreamPing, std::strlen(lab::kStreamPing), 0);
      next_ping += kStreamPingEvery;
    }
    const auto n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    const std::string_view got(buf.data(), static_cast<std::size_t>(n));
    if (got.starts_with("end ")) {
      traffic.stream_sent = std::strtoull(std::string(got.substr(4)).c_str(), nullptr, 10);
      return;
    }
    if (n == kStreamDatagram) ++traffic.stream_received;
  }
  if (traffic.stream_received > 0) {
    traffic.stream_sent = static_cast<std::uint64_t>(mbit_s * 1e6 / 8 / kStreamDatagram * milliseconds / 1000);
  }
}

// `bytes` through the TCP echo and back, written on one thread while read on this one,
// checked byte for byte.
bool tcp_transfer(std::size_t bytes) {
  Socket s(SOCK_STREAM, 20);
  if (!s.connect_to(kTcpEcho)) return false;
  const auto byte_at = [](std::size_t i) { return static_cast<char>((i * 7 + i / 1024) & 0xff); };
  std::thread writer([&] {
    std::vector<char> chunk(64 * 1024);
    for (std::size_t sent = 0; sent < bytes;) {
      const std::size_t n = std::min(chunk.size(), bytes - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(sent + i);
      const auto wrote = ::send(s.fd, chunk.data(), n, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
  });
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  bool same = true;
  while (got < bytes) {
    const auto n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) same = same && buf[static_cast<std::size_t>(i)] == byte_at(got + static_cast<std::size_t>(i));
    got += static_cast<std::size_t>(n);
  }
  ::shutdown(s.fd, SHUT_RDWR);
  writer.join();
  return same && got == bytes;
}

Traffic carry(const Namespace& client, double stream_mbit_s = kStreamMbitS) {
  Traffic traffic;
  client.inside([&] {
    const auto start = Clock::now();
    traffic.tcp = tcp_echo();
    traffic.tcp_s = std::chrono::duration<double>(Clock::now() - start).count();
    traffic.udp = udp_echo();
    video_stream(traffic, kStreamMilliseconds, stream_mbit_s);
  });
  return traffic;
}

// One JSON event per line; the first `up`.
std::optional<json::object> up_event(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto value = json::parse(line, ec);
    if (!ec && value.is_object() && value.as_object().contains("event") && value.as_object().at("event") == "up") {
      return value.as_object();
    }
  }
  return std::nullopt;
}

std::string text_of(const json::object& event, const char* member) {
  const auto* value = event.if_contains(member);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The network check's verdict event, from its JSON lines.
std::optional<json::object> verdict_event(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto value = json::parse(line, ec);
    if (!ec && value.is_object() && text_of(value.as_object(), "check") == "verdict") return value.as_object();
  }
  return std::nullopt;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class NatLab : public ::testing::TestWithParam<Row> {};

TEST_P(NatLab, FindsItsPathAndCarriesTrafficThroughIt) {
  const Row& row = GetParam();
  if (const auto why = why_no_nat_lab(); !why.empty()) GTEST_SKIP() << why;
  Lab lab(row.name, row.setup, built_programs());
  ASSERT_TRUE(lab.ready()) << lab.report();

  // The host's router refuses everything from the client's router: only the relay works.
  if (row.fault == Fault::open_later) {
    ASSERT_TRUE(lab.host().block(lab.client().wan_ip));
  }
  if (row.fault == Fault::lossy) {
    ASSERT_TRUE(lab.client().lose_udp_at_random(kLossyLoss));
  }
  const auto says = kNetcheck.find(row.name);
  ASSERT_NE(says, kNetcheck.end()) << "kNetcheck needs a line for " << row.name;
  // The network check runs beside the tunnel's set-up, in the same machine: it asks the
  // same servers, and the gateway.
  testing::ProcessResult netcheck;
  std::thread checking([&] {
    netcheck = lab.run_on_client({PARLOX_BINARY, "netcheck", "--json", "--api", lab.service_url(), "tunnel-lab"});
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join_checking{checking};
  const auto started = Clock::now();
  auto client = lab.connect();
  // Whatever happens below, a failure shows what the client and the servers logged.
  struct Report {
    Lab& lab;
    Program& client;
    ~Report() {
      if (::testing::Test::HasFailure()) {
        std::cerr << "client events:\n" << client.output() << "\nclient log:\n" << client.log() << "\n" << lab.report();
      }
    }
  } report{lab, *client};

  ASSERT_TRUE(client->wait_for("trying every pair", 20s));
  const auto checks_began = Clock::now();
  ASSERT_TRUE(client->wait_for("\"event\":\"up\"", 45s));
  const double ice_s = std::chrono::duration<double>(Clock::now() - checks_began).count();
  const double up_s = seconds_since(started);
  const auto up = up_event(client->output());
  ASSERT_TRUE(up);
  EXPECT_EQ(text_of(*up, "path"), row.path);
  if (*row.local != '\0') {
    EXPECT_EQ(text_of(*up, "local"), row.local);
  }
  if (*row.remote != '\0') {
    EXPECT_EQ(text_of(*up, "remote"), row.remote);
  }
  std::cout << "nat lab: " << row.name << ": " << text_of(*up, "path") << " (" << text_of(*up, "local")
            << " \u2194 " << text_of(*up, "remote") << "), ICE " << ice_s << " s, up " << up_s << " s" << std::endl;
  EXPECT_EQ(text_of(*up, "path_reason"), says->second.path_reason);
  checking.join();
  EXPECT_EQ(netcheck.exit_code, 0) << netcheck.err;
  const auto verdict = verdict_event(netcheck.out);
  ASSERT_TRUE(verdict) << netcheck.out << netcheck.err;
  std::cout << "nat lab: " << row.name << ": netcheck: " << text_of(*verdict, "message")
            << (text_of(*up, "path_reason").empty() ? "" : "; path_reason " + text_of(*up, "path_reason")) << std::endl;
  EXPECT_EQ(text_of(*verdict, "result"), says->second.verdict) << netcheck.out;
  if (row.fault == Fault::lossy) {
    EXPECT_LT(up_s, kLossyUpWithinS);
  }
  if (*row.relay_transport != '\0') {
    EXPECT_EQ(text_of(*up, "relay_transport"), row.relay_transport);
    EXPECT_NE(client->log().find(std::string("ice: relay over ") + row.relay_transport), std::string::npos);
  }
  if (row.stream_relay_limits) {
    EXPECT_LT(up_s, kStreamRelayUpWithinS);
    // The host's speed test (4 MiB as fast as the path goes) is over before the stream,
    // whose every datagram must arrive, begins.
    EXPECT_TRUE(lab.host_agent_logged("host agent: speed test", 10s));
  }
  // The ticket's API, the servers and the answer, and the TURN server's TLS, all through
  // the proxy's CONNECT.
  if (row.setup.through_proxy) {
    EXPECT_NE(lab.proxy_log().find(std::string("CONNECT ") + Lab::kApiIp + ":443"), std::string::npos) << lab.proxy_log();
    EXPECT_NE(lab.proxy_log().find(std::string("CONNECT ") + Lab::kServersIp + ":443"), std::string::npos)
        << lab.proxy_log();
  }

  const auto check_traffic = [&](const char* when) {
    SCOPED_TRACE(when);
    const Traffic traffic = carry(lab.client_machine(), row.stream_relay_limits ? kStreamRelayMbitS : kStreamMbitS);
    EXPECT_TRUE(traffic.tcp);
    std::cout << "nat lab: " << row.name << ": " << when << ": TCP echo in " << traffic.tcp_s << " s, stream "
              << traffic.stream_received << " of " << traffic.stream_sent << std::endl;
    EXPECT_TRUE(traffic.udp);
    EXPECT_GT(traffic.stream_sent, 0u);
    EXPECT_GE(static_cast<double>(traffic.stream_received), kStreamDelivered * static_cast<double>(traffic.stream_sent));
    if (row.stream_relay_limits) {
      EXPECT_EQ(traffic.stream_received, traffic.stream_sent);
    }
    const auto ping = lab.run_on_client({PARLOX_BINARY, "ping", "--count", "3", kListen});
    EXPECT_EQ(ping.exit_code, 0) << ping.err;
    EXPECT_NE(ping.out.find("\"samples\":3"), std::string::npos) << ping.out;
  };
  check_traffic("once up");

  // The client's router gives it another address or port: the host follows it there.
  if (row.fault == Fault::client_readdress || row.fault == Fault::client_remap) {
    ASSERT_TRUE(row.fault == Fault::client_readdress ? lab.client().readdress("198.51.100.7")
                                                     : lab.client().flush_mappings());
    double back_s = -1;
    lab.client_machine().inside([&] { back_s = seconds_until_udp_answers(10); });
    std::cout << "nat lab: " << row.name << ": traffic back " << back_s << " s after the move" << std::endl;
    EXPECT_GE(back_s, 0);
    EXPECT_EQ(client->output().find("\"event\":\"closed\""), std::string::npos);
    check_traffic("after the move");
  }

  // The client's router takes a new address while a game stream runs, and the host's router
  // lets in only answers: the old path is lost for good, and the client renews the tunnel.
  // The stream goes on through the new one; the session never closes.
  if (row.fault == Fault::renewal) {
    Traffic during;
    std::thread stream([&] {
      lab.client_machine().inside(
          [&] { video_stream(during, kRenewStreamMilliseconds, kRenewStreamMbitS); });
    });
    std::this_thread::sleep_for(kReaddressAfter);
    const bool readdressed = lab.client().readdress("198.51.100.7");
    const auto moved = Clock::now();
    const bool renewed = client->wait_for("reconnected over", 20s);
    const double renewed_s = seconds_since(moved);
    stream.join();
    ASSERT_TRUE(readdressed);
    EXPECT_TRUE(renewed);
    const double per_second = kRenewStreamMbitS * 1e6 / 8 / kStreamDatagram;
    const double lost_s = static_cast<double>(during.stream_sent - std::min(during.stream_sent, during.stream_received)) /
                          per_second;
    std::cout << "nat lab: " << row.name << ": renewed " << renewed_s << " s after the move, stream "
              << during.stream_received << " of " << during.stream_sent << ", " << lost_s << " s of video lost"
              << std::endl;
    EXPECT_GT(during.stream_sent, 0u);
    EXPECT_LT(lost_s, kMostVideoLostS);
    EXPECT_NE(client->output().find("path lost, reconnecting"), std::string::npos);
    EXPECT_EQ(client->output().find("\"event\":\"closed\""), std::string::npos);
    check_traffic("after the renewal");
  }

  // The host's router opens while a stream runs over the relay: the path moves to the
  // direct pair within the direct checks' pace, and the stream goes on through the switch.
  if (row.fault == Fault::open_later) {
    ASSERT_TRUE(lab.host().open_to(lab.client().wan_ip));
    const auto opened = Clock::now();
    Traffic during;
    std::thread stream([&] { lab.client_machine().inside([&] { video_stream(during, kSwitchStreamMilliseconds); }); });
    EXPECT_TRUE(client->wait_for("direct path found, leaving the relay", 10s));
    EXPECT_NE(client->output().find(R"("reason":"path_moved")"), std::string::npos) << "the app's word for it";
    const double switch_s = seconds_since(opened);
    stream.join();
    std::cout << "nat lab: " << row.name << ": left the relay " << switch_s << " s after opening, stream "
              << during.stream_received << " of " << during.stream_sent << " through the switch" << std::endl;
    EXPECT_GT(during.stream_sent, 0u);
    EXPECT_GE(static_cast<double>(during.stream_received), kStreamDelivered * static_cast<double>(during.stream_sent));
    check_traffic("once direct");
  }

  // A minute of game stream through the lossy link, with a TCP transfer beside it: the
  // path is never reported lost, and what UDP loses is no more than the link's share.
  if (row.fault == Fault::lossy) {
    Traffic during;
    bool transferred = false;
    double transfer_s = 0;
    std::thread stream([&] {
      lab.client_machine().inside([&] { video_stream(during, kLossyStreamMilliseconds, kStreamMbitS); });
    });
    std::thread transfer([&] {
      lab.client_machine().inside([&] {
        const auto start = Clock::now();
        transferred = tcp_transfer(kLossyTransferBytes);
        transfer_s = seconds_since(start);
      });
    });
    stream.join();
    transfer.join();
    std::cout << "nat lab: " << row.name << ": stream " << during.stream_received << " of " << during.stream_sent
              << ", " << (kLossyTransferBytes >> 20) << " MiB through the TCP echo in " << transfer_s << " s"
              << std::endl;
    EXPECT_TRUE(transferred);
    EXPECT_GT(during.stream_sent, 0u);
    EXPECT_GE(static_cast<double>(during.stream_received),
              kLossyStreamDelivered * static_cast<double>(during.stream_sent));
    EXPECT_EQ(client->output().find("path lost"), std::string::npos);
  }

  // The host's end goes dark for 6 s while a TCP connection is held through a forwarded
  // port, with a message sent into the dark: the path is reported lost and comes back by
  // itself, the tunnel is not replaced, and the connection carries on, the message included.
  if (row.fault == Fault::host_blackout) {
    std::unique_ptr<Socket> held;
    bool before = false;
    lab.client_machine().inside([&] {
      held = std::make_unique<Socket>(SOCK_STREAM, kHeldEchoWaitS);
      before = held->connect_to(kRtspEcho) && echoed(*held, "before the blackout");
    });
    ASSERT_TRUE(before);
    lab.host_agent().process().send_signal(SIGUSR1);
    const auto dark = Clock::now();
    EXPECT_TRUE(client->wait_for("path lost, trying to recover", 8s));
    bool in_the_dark = false;
    std::thread echo([&] { in_the_dark = echoed(*held, "sent into the dark"); });
    EXPECT_TRUE(client->wait_for("path recovered", 8s));
    const double recovered_s = seconds_since(dark) - std::chrono::duration<double>(kHostBlackout).count();
    echo.join();
    std::cout << "nat lab: " << row.name << ": recovered " << recovered_s << " s after the blackout ended, the held "
              << "connection's echo from the dark " << (in_the_dark ? "arrived" : "lost") << std::endl;
    EXPECT_TRUE(in_the_dark);
    EXPECT_TRUE(echoed(*held, "after the blackout"));
    EXPECT_EQ(client->output().find("reconnecting"), std::string::npos);
    EXPECT_EQ(client->output().find("reconnected over"), std::string::npos);
    check_traffic("after the blackout");
  }

  if (row.fault == Fault::outage) {
    ASSERT_TRUE(lab.client().drop_udp());
    const auto dark = Clock::now();
    EXPECT_TRUE(client->wait_for("path lost, trying to recover", kOutage));
    std::this_thread::sleep_until(dark + kOutage);
    ASSERT_TRUE(lab.client().restore_udp());
    const auto light = Clock::now();
    EXPECT_TRUE(client->wait_for(R"("message":"path recovered","reason":"path_recovered")", 5s));
    std::cout << "nat lab: " << row.name << ": recovered " << seconds_since(light) << " s after the outage ended"
              << std::endl;
    EXPECT_EQ(client->output().find("\"event\":\"closed\""), std::string::npos);
    check_traffic("after the outage");
  }

  // The user ends the tunnel: standard input closes, the client says so and exits with 0.
  client->process().close_stdin();
  const auto ended = client->process().finish();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_NE(ended.out.find("\"message\":\"disconnected\""), std::string::npos);
}

// Where only TCP 443 leaves, coturn's TLS listener there serving a certificate of an
// authority the client does not trust: no relay, so no tunnel; the client ends by itself
// when the checks give up, and its log names the certificate's problem.
TEST(NatLabCertificate, AnotherAuthoritysCertificateGivesNoTunnelAndSaysWhy) {
  if (const auto why = why_no_nat_lab(); !why.empty()) GTEST_SKIP() << why;
  Lab lab("turn_tls_other_ca",
          {RouterKind::tcp_443_only, RouterKind::filtering, Servers::turns_443, TurnCertificate::other_authority, true},
          built_programs());
  ASSERT_TRUE(lab.ready()) << lab.report();
  const auto started = Clock::now();
  auto client = lab.connect();
  ASSERT_TRUE(client->wait_for("trying every pair", 20s)) << client->log();
  const auto ended = client->process().finish();
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_EQ(ended.out.find("\"event\":\"up\""), std::string::npos) << ended.out;
  const std::string log = client->log();
  const auto refused = log.find("certificate verify failed");
  const auto line_start = log.rfind('\n', refused) + 1;
  std::cout << "nat lab: turn_tls_other_ca: no tunnel after " << seconds_since(started) << " s, exit "
            << ended.exit_code << "; " << log.substr(line_start, log.find('\n', refused) - line_start) << std::endl;
  EXPECT_NE(log.find("ice: TURN allocation failed"), std::string::npos) << log;
  EXPECT_NE(log.find("server=\"TLS 203.0.113.10:443\""), std::string::npos) << log;
  EXPECT_NE(log.find("certificate verify failed: unable to get local issuer certificate"), std::string::npos) << log;
  EXPECT_NE((ended.out + log).find("no path to the host"), std::string::npos) << ended.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, NatLab, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlox::nat
