// The bind and the device over ICE connections joined in memory: the bind's contract with
// the WireGuard device, the configuration text, Up's failures, and a tunnel carrying TCP
// between two devices until it is closed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "base/asio_context.hpp"
#include "tunnel/bind.hpp"
#include "tunnel/device.hpp"
#include "support/coroutine_test.hpp"

namespace parlox::tunnel {
namespace {

using parlox::testing::run;

using namespace std::chrono_literals;
namespace asio = boost::asio;

// One end of an ICE connection in memory, keeping the read-deadline contract.
class PipeConn final : public ice::Conn {
 public:
  explicit PipeConn(const asio::any_io_executor& ex) : arrived_(ex) {}
  static void join(PipeConn& a, PipeConn& b) {
    a.peer_ = &b;
    b.peer_ = &a;
  }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (closed) co_return fail_with(ice::ErrConnClosed);
      if (read_error) co_return fail_with(*read_error);
      if (deadline_ && ice::Clock::now() >= *deadline_) co_return fail_with(ice::ErrReadTimeout);
      if (!queue_.empty()) {
        const auto d = std::move(queue_.front());
        queue_.pop_front();
        const std::size_t n = std::min(d.size(), buffer.size());
        std::copy_n(d.begin(), n, buffer.begin());
        co_return n;
      }
      arrived_.expires_at(deadline_.value_or(ice::TimePoint::max()));
      boost::system::error_code ignored;
      co_await arrived_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  void set_read_deadline(std::optional<ice::TimePoint> deadline) override {
    deadline_ = deadline;
    arrived_.cancel();
  }
  Result<void> write(std::span<const std::uint8_t> datagram) override {
    if (closed) return fail_with(ice::ErrConnClosed);
    if (++writes == fail_write_at) return fail_with("network is unreachable");
    if (peer_ != nullptr && !peer_->closed) {
      peer_->queue_.emplace_back(datagram.begin(), datagram.end());
      peer_->arrived_.cancel();
    }
    return {};
  }
  void close() override {
    closed = true;
    ++closes;
    arrived_.cancel();
  }
  ice::CandidateType local_type() const override { return ice::CandidateType::host; }
  ice::CandidateType remote_type() const override { return ice::CandidateType::host; }

  void deliver(std::vector<std::uint8_t> d) {
    queue_.push_back(std::move(d));
    arrived_.cancel();
  }

  bool closed = false;
  int closes = 0;
  int writes = 0;
  int fail_write_at = 0;
  std::optional<Error> read_error;

 private:
  asio::steady_timer arrived_;
  std::optional<ice::TimePoint> deadline_;
  std::deque<std::vector<std::uint8_t>> queue_;
  PipeConn* peer_ = nullptr;
};

struct Receive {
  std::array<std::uint8_t, 2048> buffer{};
  std::size_t sizes[1] = {0};
  wireguard::BindEndpoint endpoints[1];
  wireguard::MutableBytes buffers[1] = {buffer};

  asio::awaitable<Result<std::size_t>> from(wireguard::ReceiveFunc& f) { return f(buffers, sizes, endpoints); }
};

TEST(IceBind, OpenParseEndpointAndBatchSize) {
  asio::io_context loop;
  auto bind = std::make_shared<IceBind>(std::make_shared<PipeConn>(loop.get_executor()));
  for (std::uint16_t asked : {0, 12345, 51820}) {
    auto opened = bind->open(asked);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->port, 51820);
    EXPECT_EQ(opened->receivers.size(), 1u);
  }
  for (std::string_view text : {"", "1.2.3.4:5", "[fd00::1]:51820", "junk"}) {
    auto endpoint = bind->parse_endpoint(text);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->dst_to_string(), "[fd00::1]:51820");
  }
  const IceEndpoint e = fixed_ice_endpoint();
  EXPECT_EQ(e.dst_ip().to_string(), "fd00::1");
  const std::array<std::uint8_t, 18> bytes = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x6c, 0xca};
  EXPECT_EQ(e.dst_to_bytes(), bytes);  // port 51820 = 0xca6c, low byte first
  EXPECT_EQ(e.src_to_string(), "");
  EXPECT_FALSE(e.src_ip().has_value());
  EXPECT_EQ(bind->batch_size(), 1u);
}

TEST(IceBind, CloseWakesABlockedReceiveAndOpenRestoresIt) {
  asio::io_context loop;
  auto conn = std::make_shared<PipeConn>(loop.get_executor());
  auto bind = std::make_shared<IceBind>(conn);
  run(loop, [&]() -> asio::awaitable<void> {
    auto opened = bind->open(0);
    CO_ASSERT(opened.has_value());
    Receive r;
    std::optional<Result<std::size_t>> blocked;
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> { blocked = co_await r.from(opened->receivers[0]); }, asio::detached);
    co_await sleep_for(Context::background(), 20ms);
    EXPECT_FALSE(blocked.has_value());
    CO_ASSERT(bind->close().has_value());
    co_await sleep_for(Context::background(), 5ms);
    CO_ASSERT(blocked.has_value());
    EXPECT_TRUE(is(blocked->error(), wireguard::ErrNetClosed)) << blocked->error().message();
    EXPECT_FALSE(conn->closed) << "closing the bind leaves the ICE connection open";

    auto reopened = bind->open(0);
    CO_ASSERT(reopened.has_value());
    conn->deliver({1, 2, 3});
    auto got = co_await r.from(reopened->receivers[0]);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(r.sizes[0], 3u);
    EXPECT_EQ(r.endpoints[0].dst_to_string(), "[fd00::1]:51820");
  }());
}

TEST(IceBind, ReceiveErrorsAndSendStopsAtTheFirstFailure) {
  asio::io_context loop;
  auto conn = std::make_shared<PipeConn>(loop.get_executor());
  auto peer = std::make_shared<PipeConn>(loop.get_executor());
  PipeConn::join(*conn, *peer);
  auto bind = std::make_shared<IceBind>(conn);
  run(loop, [&]() -> asio::awaitable<void> {
    auto opened = bind->open(0);
    CO_ASSERT(opened.has_value());
    Receive r;
    // Another error passes through unchanged; the connection's end becomes the closed error.
    const Error other("ice: something else");
    conn->read_error = other;
    auto first = co_await r.from(opened->receivers[0]);
    CO_ASSERT(!first.has_value());
    EXPECT_TRUE(is(first.error(), other));
    conn->read_error.reset();
    conn->close();
    auto second = co_await r.from(opened->receivers[0]);
    CO_ASSERT(!second.has_value());
    EXPECT_TRUE(is(second.error(), wireguard::ErrNetClosed));
  }());

  auto conn2 = std::make_shared<PipeConn>(loop.get_executor());
  auto bind2 = std::make_shared<IceBind>(conn2);
  conn2->fail_write_at = 2;
  const std::uint8_t a = 1, b = 2, c = 3;
  const wireguard::Bytes batch[3] = {{&a, 1}, {&b, 1}, {&c, 1}};
  auto sent = bind2->send(batch, fixed_ice_endpoint());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "network is unreachable");
  EXPECT_EQ(conn2->writes, 2) << "nothing after the failed datagram is sent";

  ASSERT_TRUE(bind2->shutdown().has_value());
  EXPECT_TRUE(conn2->closed);
}

KeyPair fixed_keys() {
  KeyPair k;
  for (std::size_t i = 0; i < 32; ++i) k.private_key[i] = static_cast<std::uint8_t>(i);
  k.private_key[0] &= 248;
  k.private_key[31] = (k.private_key[31] & 127) | 64;
  return k;
}

TEST(TunnelDevice, ConfigurationTextIsTheSixLinesInABufferNeverOutgrown) {
  const KeyPair keys = fixed_keys();
  const std::string host(64, 'a');
  struct Case {
    const char* agent;
    const char* allowed_ip;
  };
  // The longest texts of each family too: the buffer that holds the key must not be moved
  // to a larger one, which would leave the key in freed memory.
  for (const Case& c : std::vector<Case>{
           {"10.0.0.1", "10.0.0.1/32"},
           {"255.255.255.255", "255.255.255.255/32"},
           {"fd7a::1", "fd7a::1/128"},  // an IPv6 agent address is a host route too
           {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
           {"::ffff:255.255.255.255", "::ffff:255.255.255.255/128"},
       }) {
    SCOPED_TRACE(c.agent);
    const SecretText config = device_config(keys, host, asio::ip::make_address(c.agent));
    EXPECT_EQ(config.view(), "private_key=" + std::string(keys.private_hex().view()) +
                                 "\nreplace_peers=true\npublic_key=" + host + "\nendpoint=[fd00::1]:51820\nallowed_ip=" +
                                 c.allowed_ip + "\npersistent_keepalive_interval=15\n");
    EXPECT_EQ(config.capacity(), config.size()) << "sized for the whole text when made";
  }
}

TEST(TunnelDevice, UpFailuresLeaveNothingButTheAgent) {
  asio::io_context loop;
  run(loop, [&]() -> asio::awaitable<void> {
    auto conn = std::make_shared<PipeConn>(loop.get_executor());
    auto keys = generate_key();
    CO_ASSERT(keys.has_value());
    for (const std::string& bad : std::vector<std::string>{"", "not base64!", "AAAA", std::string(42, 'A') + "=="}) {
      auto device = co_await up(loop.get_executor(), conn, bad, asio::ip::make_address("10.0.0.2"),
                                asio::ip::make_address("10.0.0.1"), *keys, nullptr);
      CO_ASSERT(!device.has_value());
      EXPECT_EQ(device.error().message(), "tunnel: invalid WireGuard key") << bad;
    }
    auto stackless = co_await up(loop.get_executor(), conn, keys->public_base64(), asio::ip::address_v4::any(),
                                 asio::ip::make_address("10.0.0.1"), *keys, nullptr);
    CO_ASSERT(!stackless.has_value());
    EXPECT_EQ(stackless.error().message().rfind("tunnel: netstack: ", 0), 0u) << stackless.error().message();
    EXPECT_FALSE(conn->closed);
    EXPECT_EQ(conn->closes, 0);
  }());
}

TEST(TunnelDevice, RefusedConfigurationNamesTheLineUnderOnePrefix) {
  asio::io_context loop;
  run(loop, [&]() -> asio::awaitable<void> {
    auto conn = std::make_shared<PipeConn>(loop.get_executor());
    auto keys = generate_key();
    CO_ASSERT(keys.has_value());
    // An agent address with a zone (its text names the interface) is no route: the device
    // refuses the configuration.
    const auto zoned = asio::ip::make_address("fe80::1%1");
    auto device = co_await up(loop.get_executor(), conn, keys->public_base64(), asio::ip::make_address("10.0.0.2"),
                              zoned, *keys, nullptr);
    CO_ASSERT(!device.has_value());
    EXPECT_EQ(device.error().message(),
              "tunnel: wireguard config: uapi: line 5: invalid allowed_ip \"" + zoned.to_string() + "/128\"");
    EXPECT_FALSE(conn->closed);
  }());
}

TEST(TunnelDevice, TwoDevicesCarryTcpAndCloseEndsEverything) {
  asio::io_context loop;
  auto client_conn = std::make_shared<PipeConn>(loop.get_executor());
  auto host_conn = std::make_shared<PipeConn>(loop.get_executor());
  PipeConn::join(*client_conn, *host_conn);
  run(loop, [&]() -> asio::awaitable<void> {
    auto client_keys = generate_key();
    auto host_keys = generate_key();
    CO_ASSERT(client_keys && host_keys);
    const auto client_ip = asio::ip::make_address("10.44.0.2");
    const auto host_ip = asio::ip::make_address("10.44.0.1");
    auto host = co_await up(loop.get_executor(), host_conn, client_keys->public_base64(), host_ip, client_ip,
                            *host_keys, nullptr);
    CO_ASSERT(host.has_value());
    auto client = co_await up(loop.get_executor(), client_conn, host_keys->public_base64(), client_ip, host_ip,
                              *client_keys, nullptr);
    CO_ASSERT(client.has_value());
    // Padding follows the tunnel's MTU, not WireGuard's usual 1420.
    EXPECT_EQ((*client)->dev->core().settings().mtu, kTunnelMtu);
    EXPECT_EQ((*host)->dev->core().settings().mtu, kTunnelMtu);

    auto listener = (*host)->net->listen_tcp(47989);
    CO_ASSERT(listener.has_value());
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      auto conn = co_await listener->accept();
      if (!conn) co_return;
      std::array<std::uint8_t, 64> buf{};
      for (;;) {
        auto n = co_await conn->read_some(buf);
        if (!n) break;
        auto echoed = co_await conn->write(std::span(buf.data(), *n));
        if (!echoed) break;
      }
    }, asio::detached);
    auto conn = co_await (*client)->net->dial_tcp(Context::with_timeout(Context::background(), 10s), {host_ip, 47989});
    CO_ASSERT(conn.has_value());
    const std::string hello = "moonlight";
    auto wrote = co_await conn->write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    CO_ASSERT(wrote.has_value());
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await conn->read_some(buf);
    CO_ASSERT(n.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), hello);

    // The client's own listener, as the speed-test responder would have.
    auto own = (*client)->net->listen_tcp(9);
    CO_ASSERT(own.has_value());
    const Context done = (*client)->wait();
    EXPECT_FALSE(done.done());
    (*client)->close();
    EXPECT_TRUE(done.done());
    EXPECT_TRUE(client_conn->closed);
    auto accepted = co_await own->accept();
    EXPECT_FALSE(accepted.has_value());
    auto after = co_await conn->read_some(buf);
    EXPECT_FALSE(after.has_value());
    // A second close, by the device or the caller on the agent, is harmless.
    (*client)->close();
    client_conn->close();
    (*host)->close();
  }());
}

}  // namespace
}  // namespace parlox::tunnel
