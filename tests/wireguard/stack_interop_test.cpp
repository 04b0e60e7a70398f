// The whole tunnel end against an independent one: our WireGuard engine over a plain UDP
// bind, ending in our lwIP stack, talks to wireguard-go on a TUN device with the kernel's
// TCP/IP stack behind it. Everything lives in a network namespace made by the test (this
// thread moves into it for the test's duration). The kernel's side runs on plain blocking
// sockets in threads of its own. Needs root: skipped with one line otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>

#include "base/asio_context.hpp"
#include "netstack/stack.hpp"
#include "support/coroutine_test.hpp"
#include "wireguard/engine.hpp"
#include "wireguard/netns_lab.hpp"
#include "wireguard/test_util.hpp"
#include "wireguard/udp_bind.hpp"

namespace parlox::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::ipv4_endpoint;
namespace asio = boost::asio;
using netstack::TcpConn;

constexpr const char* kOurAddress = "10.78.0.1";
constexpr const char* kTheirAddress = "10.78.0.2";
constexpr std::uint16_t kTheirPort = 51998;
constexpr std::size_t kBulkBytes = 100u << 20;

// A reproducible byte stream (xorshift), so that each side can make or check it alone.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(out.data() + i, &state_, std::min<std::size_t>(8, out.size() - i));
    }
  }

 private:
  std::uint64_t state_;
};

// SHA-256 over everything given to it.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void add(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    total_ += bytes.size();
  }
  std::string hex() {
    std::array<std::uint8_t, 32> out{};
    EVP_DigestFinal_ex(ctx_, out.data(), nullptr);
    return testing::to_hex(out);
  }
  std::size_t total() const { return total_; }

 private:
  EVP_MD_CTX* ctx_;
  std::size_t total_ = 0;
};

// What one direction of a transfer looked like from its two ends.
struct Transfer {
  std::string sent_hash;
  std::string received_hash;
  std::size_t sent = 0;
  std::size_t received = 0;
};

int kernel_socket(int type, const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = ipv4_endpoint(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{20, 0};  // a stuck tunnel fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// The kernel's end of a bulk connection: takes the stream until our FIN, then sends its
// own and closes.
void kernel_bulk_server(int listener, Transfer& inbound, Transfer& outbound) {
  const int conn = ::accept(listener, nullptr, nullptr);
  if (conn < 0) return;
  std::vector<std::uint8_t> buf(1 << 16);
  Digest received;
  for (;;) {
    const auto n = ::recv(conn, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    received.add(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  inbound.received = received.total();
  inbound.received_hash = received.hex();

  Stream stream(0xfeedface);
  Digest sent;
  while (sent.total() < kBulkBytes) {
    const std::size_t n = std::min(buf.size(), kBulkBytes - sent.total());
    stream.fill(std::span(buf.data(), n));
    if (::send(conn, buf.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    sent.add(std::span(buf.data(), n));
  }
  outbound.sent = sent.total();
  outbound.sent_hash = sent.hex();
  ::shutdown(conn, SHUT_WR);
  while (::recv(conn, buf.data(), buf.size(), 0) > 0) {
  }
  ::close(conn);
}

asio::awaitable<void> send_stream(TcpConn& conn, std::uint64_t seed, std::size_t total, Transfer& out) {
  std::vector<std::uint8_t> chunk(1 << 16);
  Stream stream(seed);
  Digest digest;
  while (digest.total() < total) {
    const std::size_t n = std::min(chunk.size(), total - digest.total());
    stream.fill(std::span(chunk.data(), n));
    if (!co_await conn.write(std::span(chunk.data(), n))) break;
    digest.add(std::span(chunk.data(), n));
  }
  out.sent = digest.total();
  out.sent_hash = digest.hex();
}

asio::awaitable<void> receive_stream(TcpConn& conn, Transfer& in) {
  std::vector<std::uint8_t> buf(1 << 16);
  Digest digest;
  for (;;) {
    auto n = co_await conn.read_some(buf);
    if (!n) {
      EXPECT_TRUE(is(n.error(), netstack::ErrEof)) << n.error().message();
      break;
    }
    digest.add(std::span(buf.data(), *n));
  }
  in.received = digest.total();
  in.received_hash = digest.hex();
}

class StackMeetsWireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testing::why_no_wireguard_go(); !why.empty()) {
      GTEST_SKIP() << "interop with wireguard-go skipped: " << why;
    }
    lab_ = std::make_unique<testing::NetnsLab>("stack");
    ASSERT_TRUE(lab_->made());
    ASSERT_TRUE(lab_->start_wireguard_go("wgs0")) << "wireguard-go made no interface";
    ASSERT_TRUE(lab_->configure_wireguard("wgs0", their_key_.bytes(), kTheirPort, public_key_of(our_key_),
                                          std::string("allowed-ips ") + kOurAddress + "/32",
                                          std::string(kTheirAddress) + "/24"));
    inside_ = std::make_unique<testing::InsideNamespace>(*lab_);
    ASSERT_TRUE(inside_->entered());

    netstack::StackOptions options;
    options.addresses = {asio::ip::make_address(kOurAddress)};
    auto stack = netstack::Stack::create(loop_.get_executor(), options);
    ASSERT_TRUE(stack.has_value()) << stack.error().message();
    stack_ = std::move(*stack);
    DeviceLogger logger;
    logger.debug = [this](std::string_view line) { debug_lines_.emplace_back(line); };
    logger.error = [](std::string_view line) { ADD_FAILURE() << "device error: " << line; };
    EngineOptions engine_options;
    engine_options.settings.mtu = 1280;
    engine_ = std::make_unique<Engine>(loop_.get_executor(), *stack_,
                                       UdpBind::make(loop_.get_executor(), asio::ip::make_address("127.0.0.1")),
                                       logger, engine_options);
    const auto set = engine_->ipc_set("private_key=" + testing::to_hex(our_key_.bytes()) +
                                      "\nreplace_peers=true\npublic_key=" + testing::to_hex(public_key_of(their_key_)) +
                                      "\nendpoint=127.0.0.1:" + std::to_string(kTheirPort) +
                                      "\nallowed_ip=" + kTheirAddress + "/32\n");
    ASSERT_TRUE(set.has_value()) << set.error().message();
  }

  void TearDown() override {
    if (engine_) engine_->close();
    engine_.reset();
    stack_.reset();
    inside_.reset();
    lab_.reset();
  }

  Peer& peer() { return *engine_->core().peers().front(); }

  std::unique_ptr<testing::NetnsLab> lab_;
  std::unique_ptr<testing::InsideNamespace> inside_;
  SecretKey their_key_ = generate_private_key();
  SecretKey our_key_ = generate_private_key();
  asio::io_context loop_;
  std::unique_ptr<netstack::Stack> stack_;
  std::unique_ptr<Engine> engine_;
  std::vector<std::string> debug_lines_;
};

TEST_F(StackMeetsWireguardGo, WeInitiateAndCarryAHundredMebibytesEachWayWithAHalfClose) {
  const int listener = kernel_socket(SOCK_STREAM, kTheirAddress, 5001);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  Transfer up;    // ours to the kernel's
  Transfer down;  // the kernel's to ours
  std::thread kernel(kernel_bulk_server, listener, std::ref(up), std::ref(down));

  parlox::testing::run(loop_, [&]() -> asio::awaitable<void> {
    CO_ASSERT((co_await engine_->up()).has_value());
    auto conn = co_await stack_->dial_tcp(Context::with_timeout(Context::background(), 10s),
                                          {asio::ip::make_address(kTheirAddress), 5001});
    CO_ASSERT(conn.has_value());
    co_await send_stream(*conn, 0xc0ffee, kBulkBytes, up);
    // Our FIN tells the kernel the upload is over; its download must still reach us.
    CO_ASSERT(conn->close_write().has_value());
    co_await receive_stream(*conn, down);
    conn->close();
  }(), 120s);
  ::shutdown(listener, SHUT_RDWR);
  kernel.join();
  ::close(listener);

  EXPECT_EQ(up.sent, kBulkBytes);
  EXPECT_EQ(up.received, kBulkBytes);
  EXPECT_EQ(up.received_hash, up.sent_hash);
  EXPECT_EQ(down.sent, kBulkBytes);
  EXPECT_EQ(down.received, kBulkBytes);
  EXPECT_EQ(down.received_hash, down.sent_hash);
  ASSERT_NE(peer().current_keypair(), nullptr);
  EXPECT_TRUE(peer().current_keypair()->initiator());
}

TEST_F(StackMeetsWireguardGo, TheyInitiateDatagramsAndAConnectionAndKeepTheSessionAlive) {
  parlox::testing::run(loop_, [&]() -> asio::awaitable<void> {
    CO_ASSERT((co_await engine_->up()).has_value());
  }());
  // wireguard-go learns where we are and speaks first; its kernel's sockets reach our
  // stack's UDP endpoint and TCP listener.
  ASSERT_TRUE(lab_->exec("wg set wgs0 peer " + testing::base64(public_key_of(our_key_)) + " endpoint 127.0.0.1:" +
                         std::to_string(engine_->port()) + " persistent-keepalive 1"));
  auto udp = stack_->listen_udp(7777);
  ASSERT_TRUE(udp.has_value());
  auto tcp = stack_->listen_tcp(7778);
  ASSERT_TRUE(tcp.has_value());

  std::vector<std::string> echoed;
  std::string tcp_answer;
  std::atomic<bool> kernel_done{false};
  std::thread kernel([&] {
    const int fd = kernel_socket(SOCK_DGRAM, kTheirAddress, 0);
    const sockaddr_in to = ipv4_endpoint(kOurAddress, 7777);
    for (int i = 0; i < 3; ++i) {
      const std::string message = "datagram " + std::to_string(i);
      ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      char back[64];
      const auto n = ::recv(fd, back, sizeof back, 0);
      echoed.emplace_back(back, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);

    const int conn = kernel_socket(SOCK_STREAM, kTheirAddress, 0);
    const sockaddr_in ours = ipv4_endpoint(kOurAddress, 7778);
    if (::connect(conn, reinterpret_cast<const sockaddr*>(&ours), sizeof ours) == 0) {
      ::send(conn, "hello, lwIP", 11, MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
      char buf[64];
      for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, 0)) > 0;) tcp_answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(conn);
    kernel_done = true;
  });

  parlox::testing::run(loop_, [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 1500> buf{};
    for (int i = 0; i < 3; ++i) {
      auto got = co_await udp->read_from(buf);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(got->second.address(), asio::ip::make_address(kTheirAddress));
      CO_ASSERT(udp->send_to(std::span(buf.data(), got->first), got->second).has_value());
    }
    auto conn = co_await tcp->accept();
    CO_ASSERT(conn.has_value());
    std::string heard;
    for (;;) {
      auto n = co_await conn->read_some(buf);
      if (!n) break;
      heard.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    const std::string answer = "heard: " + heard;
    CO_ASSERT((co_await conn->write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())))
                  .has_value());
    CO_ASSERT(conn->close_write().has_value());
    // Wait for the kernel to close its end.
    while (co_await conn->read_some(buf)) {
    }
    conn->close();
  }());
  // What the device sends in one turn of the loop goes out after that turn: the loop runs
  // until the kernel has read the answer to its end.
  parlox::testing::run(loop_, [&]() -> asio::awaitable<void> {
    while (!kernel_done) co_await sleep_for(Context::background(), 1ms);
  }());
  kernel.join();

  EXPECT_EQ(echoed, (std::vector<std::string>{"datagram 0", "datagram 1", "datagram 2"}));
  EXPECT_EQ(tcp_answer, "heard: hello, lwIP");
  ASSERT_NE(peer().current_keypair(), nullptr);
  EXPECT_FALSE(peer().current_keypair()->initiator());

  // With nothing to carry, wireguard-go's persistent keepalive (empty transport messages of
  // 32 bytes) still arrives every second.
  std::uint64_t before = 0;
  parlox::testing::run(loop_, [&]() -> asio::awaitable<void> {
    co_await sleep_for(Context::background(), 200ms);  // the connection's last segments
    before = peer().rx_bytes();
    for (int i = 0; i < 60 && peer().rx_bytes() == before; ++i) co_await sleep_for(Context::background(), 50ms);
  }());
  EXPECT_GT(peer().rx_bytes(), before) << "no keepalive from wireguard-go";
  EXPECT_EQ((peer().rx_bytes() - before) % 32, 0u) << "more than keepalives arrived";
}

}  // namespace
}  // namespace parlox::wireguard
