// TURN over TCP and TLS against a real coturn on loopback: our client core on our stream
// adapter allocates a UDP relay, opens a permission and a channel, and carries data both
// ways to a UDP peer; a certificate that does not name the server ends the allocation
// with the reason; so does the server going away.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.hpp"
#include "base/dial.hpp"
#include "base/net/asio_endpoint.hpp"
#include "ice/coturn.hpp"
#include "ice/stream_connection.hpp"
#include "ice/turn_client.hpp"
#include "support/coroutine_test.hpp"
#include "support/test_ca.hpp"

namespace parlox::ice {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using parlox::testing::eventually;
using parlox::testing::run;
using testing::Coturn;
using ::testing::HasSubstr;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The TURN client on a stream to one server, as the agent will drive it: what the client
// queues is written to the stream, what the stream brings is handed to the client, and the
// stream's end is the allocation's. The test is short enough that no timer comes due.
class StreamTurn {
 public:
  StreamTurn(asio::any_io_executor ex, StreamOptions options, ServerTransport transport) {
    TurnConfig config;
    config.username = Coturn::kUser;
    config.password = Coturn::kPassword;
    config.transport = transport;
    client_.emplace(std::move(config));
    stream_ = StreamConnection::open(ex, Context::background(), std::move(options),
                                     {.on_message =
                                          [this](wire::Bytes message) {
                                            if (auto data = client_->handle_datagram(now(), {}, message)) {
                                              received_.push_back({data->peer, Bytes(data->payload.begin(),
                                                                                     data->payload.end())});
                                            }
                                            pump();
                                          },
                                      .on_end =
                                          [this](const Error& why) {
                                            client_->connection_lost(now(), why);
                                            pump();
                                          }});
  }

  TurnClient& client() { return *client_; }
  StreamConnection& stream() { return *stream_; }
  const std::vector<TurnEvent>& events() const { return events_; }
  bool saw(TurnEvent::Kind kind) const {
    return std::any_of(events_.begin(), events_.end(), [&](const TurnEvent& e) { return e.kind == kind; });
  }
  std::vector<std::pair<Address, Bytes>>& received() { return received_; }

  static TimePoint now() { return Clock::now(); }

  void pump() {
    while (auto message = client_->poll_transmit()) EXPECT_TRUE(stream_->write(*message).has_value());
    while (auto event = client_->poll_event()) events_.push_back(std::move(*event));
  }

  void send(const Address& peer, const Bytes& payload) {
    Bytes out;
    ASSERT_TRUE(client_->wrap(peer, payload, out).has_value());
    ASSERT_TRUE(stream_->write(out).has_value());
  }

 private:
  std::optional<TurnClient> client_;
  std::shared_ptr<StreamConnection> stream_;
  std::vector<TurnEvent> events_;
  std::vector<std::pair<Address, Bytes>> received_;
};

// A UDP peer on loopback, beyond the relay.
class UdpPeer {
 public:
  explicit UdpPeer(asio::any_io_executor ex) : socket_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  Address address() const { return net::from_asio(socket_.local_endpoint()); }

  asio::awaitable<std::optional<std::pair<Address, Bytes>>> receive() {
    Bytes buffer(2048);
    udp::endpoint from;
    const Context ctx = Context::with_timeout(Context::background(), std::chrono::seconds(10));
    ContextWatch watch(socket_.get_executor(), ctx, [this] { socket_.cancel(); });
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, kAwait);
    if (ec) co_return std::nullopt;
    buffer.resize(n);
    co_return std::pair{net::from_asio(from), std::move(buffer)};
  }
  void send_to(const Address& to, const Bytes& payload) {
    socket_.send_to(asio::buffer(payload), net::to_asio<udp>(to));
  }

 private:
  udp::socket socket_;
};

// A connector that reaches coturn on loopback whatever name the URL gives, as a name
// server would: the certificate check still sees the URL's host.
TcpConnector to_loopback(std::uint16_t port) {
  return [port](Context ctx, std::string, std::string) -> asio::awaitable<Result<tcp::socket>> {
    co_return co_await net::dial_tcp(ctx, "127.0.0.1", std::to_string(port));
  };
}

// Allocation, permission, a Send indication out and a Data indication back, then a channel
// with ChannelData both ways (odd lengths, so that the padding counts).
asio::awaitable<void> relay_both_ways(StreamTurn& turn, UdpPeer& peer) {
  CO_ASSERT(turn.client().allocate(StreamTurn::now()).has_value());
  turn.pump();
  CO_ASSERT(co_await eventually([&] { return !turn.events().empty(); }));
  CO_ASSERT(turn.events().front().kind == TurnEvent::Kind::allocated);
  const auto relayed = turn.client().relayed_address();
  CO_ASSERT(relayed.has_value());

  CO_ASSERT(turn.client().create_permission(StreamTurn::now(), peer.address()).has_value());
  turn.pump();
  CO_ASSERT(co_await eventually([&] { return turn.saw(TurnEvent::Kind::permission_created); }));
  turn.send(peer.address(), text("out by a Send indication"));
  auto got = co_await peer.receive();
  CO_ASSERT(got);
  EXPECT_EQ(got->first, *relayed) << "the relay sends from its UDP address";
  EXPECT_EQ(got->second, text("out by a Send indication"));
  peer.send_to(*relayed, text("back by a Data indication"));
  CO_ASSERT(co_await eventually([&] { return turn.received().size() == 1; }));
  EXPECT_EQ(turn.received()[0], std::pair(peer.address(), text("back by a Data indication")));

  CO_ASSERT(turn.client().bind_channel(StreamTurn::now(), peer.address()).has_value());
  turn.pump();
  CO_ASSERT(co_await eventually([&] { return turn.saw(TurnEvent::Kind::channel_bound); }));
  for (const std::string_view payload : {"odd", "ChannelData, padded", "x"}) {
    turn.send(peer.address(), text(payload));
    got = co_await peer.receive();
    CO_ASSERT(got);
    EXPECT_EQ(got->second, text(payload));
  }
  for (const std::string_view payload : {"odd", "ChannelData, padded", "x"}) peer.send_to(*relayed, text(payload));
  CO_ASSERT(co_await eventually([&] { return turn.received().size() == 4; }));
  EXPECT_EQ(turn.received()[1].second, text("odd"));
  EXPECT_EQ(turn.received()[2].second, text("ChannelData, padded"));
  EXPECT_EQ(turn.received()[3].second, text("x"));
  EXPECT_FALSE(turn.saw(TurnEvent::Kind::failed));
}

class TurnOverStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_coturn()) GTEST_SKIP() << "coturn is not installed";
  }
};

TEST_F(TurnOverStream, RelaysUdpBothWaysUntilTheServerGoes) {
  const parlox::testing::TestCa ca("DNS:localhost,IP:127.0.0.1");
  enum class Trust { none, ca_file, roots_setting };
  const struct {
    std::string_view name;
    ServerTransport transport;
    std::string host;
    Trust trust;
  } cases[] = {
      {"TCP", ServerTransport::tcp, "127.0.0.1", Trust::none},
      // SSL_CERT_FILE is the usual setting that adds roots; the HTTP client honours it too.
      {"TLS to a name, the CA trusted by the roots setting", ServerTransport::tls, "localhost", Trust::roots_setting},
      {"TLS to an IP address", ServerTransport::tls, "127.0.0.1", Trust::ca_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool tls = c.transport == ServerTransport::tls;
    Coturn coturn(tls ? testing::CoturnOptions{.certificate = ca.certificate(), .private_key = ca.private_key()}
                      : testing::CoturnOptions{.tcp = true});
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    std::optional<parlox::testing::ScopedEnv> roots;
    if (c.trust == Trust::roots_setting) roots.emplace("SSL_CERT_FILE", ca.ca_file());
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      StreamOptions options{.host = c.host, .port = tls ? coturn.tls_port() : coturn.port(), .tls = tls};
      if (c.trust == Trust::ca_file) options.ca_file = ca.ca_file();
      StreamTurn turn(ex, options, c.transport);
      UdpPeer peer(ex);
      co_await relay_both_ways(turn, peer);
      if (::testing::Test::HasFailure()) co_return;

      coturn.stop();
      CO_ASSERT(co_await eventually([&] { return turn.saw(TurnEvent::Kind::failed); }));
      EXPECT_EQ(turn.client().state(), TurnState::failed);
      EXPECT_THAT(turn.events().back().error->message(), HasSubstr("turn: the connection to the server ended: "));
    });
  }
}

// The allocation never starts over TLS to a server whose certificate does not name the
// URL's host or comes from a CA nobody trusts; the end names the certificate's problem.
TEST_F(TurnOverStream, RefusesACertificateThatDoesNotNameTheServer) {
  const parlox::testing::TestCa ca("DNS:localhost,IP:127.0.0.1");
  Coturn coturn({.certificate = ca.certificate(), .private_key = ca.private_key()});
  ASSERT_TRUE(coturn.ready()) << coturn.log();
  const struct {
    std::string_view name;
    std::string host;
    bool trusted;
    std::string_view problem;
  } cases[] = {
      {"another name", "turn.parlox.test", true, "hostname mismatch"},
      {"another IP address", "127.0.0.2", true, "IP address mismatch"},
      {"a CA nobody trusts", "localhost", false, "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      StreamOptions options{.host = c.host, .port = coturn.tls_port(), .tls = true,
                            .connect = to_loopback(coturn.tls_port())};
      if (c.trusted) options.ca_file = ca.ca_file();
      StreamTurn turn(ex, options, ServerTransport::tls);
      CO_ASSERT(turn.client().allocate(StreamTurn::now()).has_value());
      turn.pump();
      CO_ASSERT(co_await eventually([&] { return turn.saw(TurnEvent::Kind::failed); }));
      const Error& error = *turn.events().back().error;
      EXPECT_EQ(error.message(), "turn: the connection to the server ended: tls handshake: certificate verify failed: " +
                                     std::string(c.problem));
      EXPECT_TRUE(is(error, ErrCertificateRefused));
      EXPECT_FALSE(turn.client().relayed_address());
    });
  }
}

}  // namespace
}  // namespace parlox::ice
