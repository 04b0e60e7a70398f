// Our device against wireguard-go, an implementation we did not write, with the kernel's
// TCP/IP stack behind its TUN device. Both run inside a network namespace made by the
// test; our UDP socket is opened inside it too and reaches wireguard-go over its loopback,
// so nothing outside the namespace changes. Needs root: skipped with one line otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/internet_checksum.hpp"
#include "wireguard/device.hpp"
#include "wireguard/netns_lab.hpp"
#include "wireguard/uapi.hpp"
#include "wireguard/test_util.hpp"

namespace parlox::wireguard {
namespace {

using namespace std::chrono_literals;
using Datagram = std::vector<std::uint8_t>;

constexpr const char* kOurAddress = "10.77.0.1";
constexpr const char* kTheirAddress = "10.77.0.2";
constexpr std::uint16_t kTheirPort = 51999;

// An IPv4 header for `size` bytes in all, its checksum filled in (the kernel checks it).
Datagram ipv4(const char* from, const char* to, std::uint8_t protocol, std::size_t size) {
  Datagram p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = protocol;
  inet_pton(AF_INET, from, p.data() + 12);
  inet_pton(AF_INET, to, p.data() + 16);
  const std::uint16_t header_sum = parlox::testing::internet_checksum(Bytes(p.data(), 20));
  p[10] = static_cast<std::uint8_t>(header_sum >> 8);
  p[11] = static_cast<std::uint8_t>(header_sum);
  return p;
}

// A UDP datagram inside IPv4; a zero UDP checksum means none, which IPv4 allows.
Datagram udp(const char* from, std::uint16_t from_port, const char* to, std::uint16_t to_port, Bytes body) {
  Datagram p = ipv4(from, to, 17, 28 + body.size());
  p[20] = static_cast<std::uint8_t>(from_port >> 8);
  p[21] = static_cast<std::uint8_t>(from_port);
  p[22] = static_cast<std::uint8_t>(to_port >> 8);
  p[23] = static_cast<std::uint8_t>(to_port);
  p[24] = static_cast<std::uint8_t>((8 + body.size()) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + body.size());
  std::copy(body.begin(), body.end(), p.begin() + 28);
  return p;
}

// An ICMP echo (request type 8, reply type 0) inside IPv4, checksums filled in.
Datagram icmp_echo(const char* from, const char* to, std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                   Bytes body) {
  Datagram p = ipv4(from, to, 1, 28 + body.size());
  p[20] = type;
  p[24] = static_cast<std::uint8_t>(id >> 8);
  p[25] = static_cast<std::uint8_t>(id);
  p[26] = static_cast<std::uint8_t>(seq >> 8);
  p[27] = static_cast<std::uint8_t>(seq);
  std::copy(body.begin(), body.end(), p.begin() + 28);
  const std::uint16_t icmp_sum = parlox::testing::internet_checksum(Bytes(p.data() + 20, p.size() - 20));
  p[22] = static_cast<std::uint8_t>(icmp_sum >> 8);
  p[23] = static_cast<std::uint8_t>(icmp_sum);
  return p;
}

struct UdpSink : Sink {
  int fd = -1;
  std::vector<Datagram> delivered;
  // While holding, what the device sends waits here for the test to let it go.
  bool holding = false;
  std::vector<std::pair<Endpoint, Datagram>> held;

  void send_datagram(const Endpoint& to, Bytes datagram) override {
    if (holding) {
      held.emplace_back(to, Datagram(datagram.begin(), datagram.end()));
      return;
    }
    send_now(to, datagram);
  }
  void send_now(const Endpoint& to, Bytes datagram) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to.port);
    std::copy_n(to.ip.bytes.begin(), 4, reinterpret_cast<std::uint8_t*>(&addr.sin_addr));
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  void deliver_packet(Bytes packet) override { delivered.emplace_back(packet.begin(), packet.end()); }
};

class WireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testing::why_no_wireguard_go(); !why.empty()) {
      GTEST_SKIP() << "interop with wireguard-go skipped: " << why;
    }
    lab_ = std::make_unique<testing::NetnsLab>("wg");
    ASSERT_TRUE(lab_->made());
    ASSERT_TRUE(lab_->start_wireguard_go("wgi0")) << "wireguard-go made no interface";

    their_key_ = generate_private_key();
    our_key_ = generate_private_key();
    ASSERT_TRUE(lab_->configure_wireguard("wgi0", their_key_.bytes(), kTheirPort, public_key_of(our_key_),
                                          std::string("allowed-ips ") + kOurAddress + "/32",
                                          std::string(kTheirAddress) + "/24"));
    open_socket_in_namespace();

    const std::string config = "private_key=" + testing::to_hex(our_key_.bytes()) +
                               "\nreplace_peers=true\npublic_key=" + testing::to_hex(public_key_of(their_key_)) +
                               "\nendpoint=127.0.0.1:" + std::to_string(kTheirPort) + "\nallowed_ip=" + kTheirAddress +
                               "/32\n";
    const auto op = parse_set(config);
    ASSERT_TRUE(op) << op.error().message();
    apply_set(device_, *op, Clock::now(), sink_);
  }

  // wireguard-go learns where we are; a persistent keepalive would start handshakes of its own.
  bool tell_them_our_endpoint(const std::string& extra = "") {
    return lab_->exec("wg set wgi0 peer " + testing::base64(public_key_of(our_key_)) + " endpoint 127.0.0.1:" +
                      std::to_string(our_port_) + extra);
  }

  void TearDown() override {
    if (sink_.fd >= 0) ::close(sink_.fd);
    lab_.reset();
  }

  // A UDP socket that lives in the namespace, bound to `address` and a free port.
  int socket_in_namespace(const char* address, std::uint16_t& port) {
    int fd = -1;
    {
      testing::InsideNamespace inside(*lab_);
      if (!inside.entered()) return -1;
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
  }

  void open_socket_in_namespace() {
    sink_.fd = socket_in_namespace("127.0.0.1", our_port_);
    ASSERT_GE(sink_.fd, 0);
  }

  // Feeds the device whatever arrives, and its timers, for up to `limit` or until `done`.
  template <class Done>
  bool pump(std::chrono::milliseconds limit, Done done) {
    const auto end = Clock::now() + limit;
    std::array<std::uint8_t, 2048> buf{};
    while (Clock::now() < end) {
      if (done()) return true;
      pollfd p{sink_.fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(sink_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          Endpoint source{*IpAddress::parse("127.0.0.1"), ntohs(from.sin_port)};
          last_received_ = device_.receive(Bytes(buf.data(), static_cast<std::size_t>(n)), source, Clock::now(), sink_);
          if (last_received_ == Received::keepalive) ++keepalives_;
        }
      }
      device_.tick(Clock::now(), sink_);
    }
    return done();
  }

  bool got_echo(std::uint8_t type, std::uint16_t seq) {
    for (const Datagram& d : sink_.delivered) {
      if (d.size() >= 28 && d[9] == 1 && d[20] == type && (d[26] << 8 | d[27]) == seq) return true;
    }
    return false;
  }

  std::unique_ptr<testing::NetnsLab> lab_;
  SecretKey their_key_;
  SecretKey our_key_;
  std::uint16_t our_port_ = 0;
  Device device_;
  UdpSink sink_;
  Received last_received_ = Received::dropped;
  int keepalives_ = 0;
};

TEST_F(WireguardGo, WeInitiateAndTheKernelAnswersPings) {
  const auto body = testing::bytes_of("parlox ping through wireguard-go");
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(device_.send(icmp_echo(kOurAddress, kTheirAddress, 8, 0x4242, seq, body), Clock::now(), sink_));
    EXPECT_TRUE(pump(3000ms, [&] { return got_echo(0, seq); })) << "no echo reply " << seq;
  }
  ASSERT_NE(device_.peers().front()->current_keypair(), nullptr);
  EXPECT_TRUE(device_.peers().front()->current_keypair()->initiator());
}

TEST_F(WireguardGo, TheyInitiateAndWeEchoDatagrams) {
  // wireguard-go learns where we are, and a socket of the kernel's stack behind it sends
  // to our tunnel address; we echo each datagram back.
  ASSERT_TRUE(tell_them_our_endpoint(" persistent-keepalive 1"));
  std::uint16_t kernel_port = 0;
  const int kernel = socket_in_namespace(kTheirAddress, kernel_port);
  ASSERT_GE(kernel, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7777);
  inet_pton(AF_INET, kOurAddress, &to.sin_addr);
  for (int i = 0; i < 3; ++i) {
    const std::string message = "datagram " + std::to_string(i);
    ::sendto(kernel, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const std::size_t seen = sink_.delivered.size();
    ASSERT_TRUE(pump(3000ms, [&] { return sink_.delivered.size() > seen; })) << "nothing came through, " << i;
    const Datagram& d = sink_.delivered.back();
    ASSERT_GE(d.size(), 28u);
    ASSERT_EQ(d[9], 17) << "UDP";
    const std::uint16_t from_port = static_cast<std::uint16_t>(d[20] << 8 | d[21]);
    EXPECT_EQ(from_port, kernel_port);
    EXPECT_EQ(std::string(d.begin() + 28, d.end()), message);
    ASSERT_TRUE(device_.send(udp(kOurAddress, 7777, kTheirAddress, from_port, Bytes(d.data() + 28, d.size() - 28)),
                             Clock::now(), sink_));
    ASSERT_TRUE(pump(3000ms, [&] {
      pollfd p{kernel, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    })) << "no echo reached the kernel's socket";
    char back[64] = {};
    const auto n = ::recv(kernel, back, sizeof back, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(back, static_cast<std::size_t>(n)), message);
  }
  ::close(kernel);
  ASSERT_NE(device_.peers().front()->current_keypair(), nullptr);
  EXPECT_FALSE(device_.peers().front()->current_keypair()->initiator());
  EXPECT_TRUE(pump(2500ms, [&] { return keepalives_ > 0; })) << "no keepalive from wireguard-go";
}

// Both ends initiate at once: we have a ping to send and wireguard-go a datagram from the
// kernel's socket. Our initiation and our answer to theirs are held, then let go in the
// order of the case (or ours lost); both packets must cross well before wireguard-go's
// 5 s handshake retry.
TEST_F(WireguardGo, InitiationsFromBothEndsConnectAtOnce) {
  enum class Release { ours_then_answer, answer_then_ours, answer_only };
  const std::pair<const char*, Release> cases[] = {
      {"our initiation first", Release::ours_then_answer},
      {"our answer first", Release::answer_then_ours},
      {"our initiation lost", Release::answer_only},
  };
  ASSERT_TRUE(tell_them_our_endpoint());
  std::uint16_t kernel_port = 0;
  const int kernel = socket_in_namespace(kTheirAddress, kernel_port);
  ASSERT_GE(kernel, 0);
  const sockaddr_in to = testing::ipv4_endpoint(kOurAddress, 7777);
  const auto body = testing::bytes_of("crossing");
  std::uint16_t seq = 0;
  for (const auto& [name, release] : cases) {
    SCOPED_TRACE(name);
    // Both ends forget the last case's sessions and handshakes, and their rate limits; our
    // limit on initiations taken from one peer is timed from the last, so it is waited out.
    ASSERT_FALSE(pump(std::chrono::milliseconds(1000 / kInitiationsPerSecond), [] { return false; }));
    device_.stop();
    device_.start(Clock::now(), sink_);
    ASSERT_TRUE(lab_->exec("wg set wgi0 peer " + testing::base64(public_key_of(our_key_)) + " remove"));
    ASSERT_TRUE(tell_them_our_endpoint(std::string(" allowed-ips ") + kOurAddress + "/32"));

    sink_.holding = true;
    ++seq;
    ASSERT_TRUE(device_.send(icmp_echo(kOurAddress, kTheirAddress, 8, 0x4343, seq, body), Clock::now(), sink_));
    ASSERT_EQ(sink_.held.size(), 1u) << "our initiation";
    const std::string message = "datagram " + std::to_string(seq);
    ::sendto(kernel, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(pump(2000ms, [&] { return sink_.held.size() == 2; })) << "their initiation was not answered";
    const auto started = Clock::now();
    sink_.holding = false;
    const auto ours = sink_.held[0];
    const auto answer = sink_.held[1];
    ASSERT_EQ(message_type(ours.second), MessageType::initiation);
    ASSERT_EQ(message_type(answer.second), MessageType::response);
    if (release == Release::ours_then_answer) sink_.send_now(ours.first, ours.second);
    sink_.send_now(answer.first, answer.second);
    if (release == Release::answer_then_ours) sink_.send_now(ours.first, ours.second);
    sink_.held.clear();

    const std::size_t before = sink_.delivered.size();
    EXPECT_TRUE(pump(3000ms, [&] {
      return got_echo(0, seq) && std::any_of(sink_.delivered.begin() + static_cast<std::ptrdiff_t>(before),
                                             sink_.delivered.end(), [&](const Datagram& d) {
                                               return d.size() >= 28 && d[9] == 17 &&
                                                      std::string(d.begin() + 28, d.end()) == message;
                                             });
    })) << "both packets did not cross";
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(device_.peers().front()->staged_packets(), 0u);
  }
  ::close(kernel);
}

}  // namespace
}  // namespace parlox::wireguard
