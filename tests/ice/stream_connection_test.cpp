// The stream to a TURN server against a TCP or TLS server of the test's own on loopback:
// whole messages both ways however the bytes are cut, what TLS sends and accepts, and an
// end that says why.

#include "ice/stream_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <numeric>
#include <thread>

#include "base/asio_context.hpp"
#include "base/dial.hpp"
#include "ice/channel_data.hpp"
#include "ice/stream_framing.hpp"
#include "ice/stun.hpp"
#include "support/coroutine_test.hpp"
#include "support/test_ca.hpp"

namespace parlox::ice {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using parlox::testing::eventually;
using parlox::testing::run;
using ::testing::HasSubstr;
using ::testing::StartsWith;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Bytes channel_data(std::uint16_t channel, std::size_t length) {
  Bytes payload(length);
  std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(channel));
  Bytes out;
  EXPECT_TRUE(emit_channel_data(channel, payload, out).has_value());
  return out;
}

Bytes binding_request() {
  stun::Message m;
  m.transaction_id[0] = 42;
  return stun::emit(m, {.fingerprint = true}).value();
}

Bytes framed(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const auto& m : messages) EXPECT_TRUE(append_stream_frame(m, out).has_value());
  return out;
}

// The server's end of one connection.
struct ServerEnd {
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> secure;

  tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }

  asio::awaitable<bool> write(const Bytes& bytes) {
    auto [ec, n] = secure ? co_await asio::async_write(*secure, asio::buffer(bytes), kAwait)
                          : co_await asio::async_write(*plain, asio::buffer(bytes), kAwait);
    co_return !ec;
  }
  asio::awaitable<Bytes> read_exactly(std::size_t n) {
    Bytes out(n);
    auto [ec, got] = secure ? co_await asio::async_read(*secure, asio::buffer(out), kAwait)
                            : co_await asio::async_read(*plain, asio::buffer(out), kAwait);
    out.resize(got);
    co_return out;
  }
  // True once the client has closed its end; false when it keeps it open for seconds.
  asio::awaitable<bool> sees_end() {
    const Context limit = Context::with_timeout(Context::background(), std::chrono::seconds(5));
    bool gave_up = false;
    ContextWatch watch(socket().get_executor(), limit, [&] {
      gave_up = true;
      socket().cancel();
    });
    std::uint8_t byte;
    auto [ec, n] = secure ? co_await secure->async_read_some(asio::buffer(&byte, 1), kAwait)
                          : co_await plain->async_read_some(asio::buffer(&byte, 1), kAwait);
    co_return ec.failed() && !gave_up;
  }
};

// A loopback listener that takes connections, over TLS with the test CA's certificate when
// it is given one; it keeps the name each client asked for with SNI.
class Listener {
 public:
  Listener(asio::any_io_executor ex, const parlox::testing::TestCa* ca)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (ca == nullptr) return;
    tls_.emplace(ssl::context::tls_server);
    tls_->use_certificate_chain_file(ca->certificate());
    tls_->use_private_key_file(ca->private_key(), ssl::context::pem);
    SSL_CTX_set_tlsext_servername_arg(tls_->native_handle(), &sni_);
    SSL_CTX_set_tlsext_servername_callback(tls_->native_handle(), +[](SSL* ssl, int*, void* arg) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      *static_cast<std::optional<std::string>*>(arg) = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
      return SSL_TLSEXT_ERR_OK;
    });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::optional<std::string>& sni() const { return sni_; }

  asio::awaitable<std::optional<ServerEnd>> accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return std::nullopt;
    socket.set_option(tcp::no_delay(true));
    ServerEnd end;
    if (!tls_) {
      end.plain.emplace(std::move(socket));
      co_return end;
    }
    end.secure.emplace(std::move(socket), *tls_);
    auto [handshake] = co_await end.secure->async_handshake(ssl::stream_base::server, kAwait);
    if (handshake) co_return std::nullopt;
    co_return end;
  }

 private:
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  std::optional<std::string> sni_;
};

// What the stream told its owner.
struct Seen {
  std::vector<Bytes> messages;
  std::optional<Address> remote;
  std::vector<Error> ends;

  StreamConnection::Handlers handlers() {
    return {.on_connected = [this](const Address& a) { remote = a; },
            .on_message = [this](wire::Bytes m) { messages.emplace_back(m.begin(), m.end()); },
            .on_end = [this](const Error& why) { ends.push_back(why); }};
  }
};

StreamOptions options_for(std::string host, std::uint16_t port, bool tls, const parlox::testing::TestCa* ca) {
  StreamOptions o;
  o.host = std::move(host);
  o.port = port;
  o.tls = tls;
  if (ca != nullptr) o.ca_file = ca->ca_file();
  return o;
}

// Messages go out framed, in the order written (those written before the connection was up
// included), and come in whole however the server's writes cut them; a TLS client names a
// host name with SNI, never an IP address, and takes a certificate that names the URL's
// host, by name or by IP address.
TEST(StreamConnection, CarriesWholeMessagesBothWays) {
  const parlox::testing::TestCa ca("DNS:localhost,IP:127.0.0.1");
  const struct {
    std::string_view name;
    bool tls;
    std::string host;
    std::optional<std::string> sni;
  } cases[] = {
      {"TCP", false, "127.0.0.1", std::nullopt},
      {"TLS to a name", true, "localhost", "localhost"},
      {"TLS to an IP address", true, "127.0.0.1", std::nullopt},
  };
  const std::vector<Bytes> out = {binding_request(), channel_data(0x4000, 5), channel_data(0x4001, 0)};
  const std::vector<Bytes> in = {channel_data(0x4002, 7), binding_request(), channel_data(0x4003, 2000),
                                 channel_data(0x4004, 1)};
  // Where the server's writes cut the stream: inside a header, inside ChannelData's data,
  // inside its padding, and two messages in one write.
  const Bytes stream = framed(in);
  const std::vector<std::size_t> cuts = {1, 3, 9, 11, 40, 60, stream.size() - 1, stream.size()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener listener(ex, c.tls ? &ca : nullptr);
      Seen seen;
      auto stream_to_server =
          StreamConnection::open(ex, Context::background(), options_for(c.host, listener.port(), c.tls, &ca),
                                 seen.handlers());
      for (const auto& m : out) EXPECT_TRUE(stream_to_server->write(m).has_value());
      auto server = co_await listener.accept();
      CO_ASSERT(server);
      EXPECT_EQ(listener.sni(), c.sni);
      EXPECT_EQ(co_await server->read_exactly(framed(out).size()), framed(out));

      std::size_t at = 0;
      for (const std::size_t cut : cuts) {
        CO_ASSERT(co_await server->write(Bytes(stream.begin() + at, stream.begin() + cut)));
        at = cut;
        co_await sleep_for(Context::background(), std::chrono::milliseconds(2));  // lets each piece be read alone
      }
      CO_ASSERT(co_await eventually([&] { return seen.messages.size() == in.size(); }));
      EXPECT_EQ(seen.messages, in);
      EXPECT_TRUE(stream_to_server->connected());
      EXPECT_EQ(seen.remote, Address::parse("127.0.0.1:" + std::to_string(listener.port())).value());
      const auto stats = stream_to_server->stats();
      EXPECT_EQ(stats.messages_in, in.size());
      EXPECT_EQ(stats.bytes_in, stream.size());
      EXPECT_EQ(stats.bytes_out, framed(out).size());

      // A TLS server that leaves without its closing alert ends the stream just as plainly.
      server->socket().close();
      CO_ASSERT(co_await eventually([&] { return !seen.ends.empty(); }));
      EXPECT_EQ(seen.ends.front().message(), "the server closed the connection");
      EXPECT_FALSE(stream_to_server->write(out[1]).has_value());
    });
  }
}

// Every way a stream ends is told once, with its reason, and nothing can be written after.
TEST(StreamConnection, EndsOnceSayingWhy) {
  enum class Fault { nothing_listens, out_of_step, reset, context_ends };
  const struct {
    std::string_view name;
    Fault fault;
    std::string_view says;  // how the reason begins
    const Error* carries;
  } cases[] = {
      {"nothing listens", Fault::nothing_listens, "dial tcp 127.0.0.1:", &net::ErrNoConnection},
      {"out of step", Fault::out_of_step,
       "turn: stream out of step: byte 0x16 starts no STUN message or ChannelData", nullptr},
      {"reset", Fault::reset, "read: ", nullptr},
      {"the context ends", Fault::context_ends, "context canceled", &ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<Listener> listener(std::in_place, ex, nullptr);
      const auto port = listener->port();
      if (c.fault == Fault::nothing_listens) listener.reset();
      const Context ctx = Context::with_cancel(Context::background());
      Seen seen;
      auto stream_to_server = StreamConnection::open(ex, ctx, options_for("127.0.0.1", port, false, nullptr),
                                                     seen.handlers());
      std::optional<ServerEnd> server;
      if (listener) {
        server = co_await listener->accept();
        CO_ASSERT(server);
        CO_ASSERT(co_await eventually([&] { return seen.remote.has_value(); }));
      }
      switch (c.fault) {
        case Fault::nothing_listens:
          break;
        case Fault::out_of_step: {
          const Bytes tls_record = {0x16, 0x03, 0x03, 0x00, 0x05};
          CO_ASSERT(co_await server->write(tls_record));
          break;
        }
        case Fault::reset:
          server->socket().set_option(asio::socket_base::linger(true, 0));
          server->socket().close();
          break;
        case Fault::context_ends:
          ctx.cancel();
          break;
      }
      CO_ASSERT(co_await eventually([&] { return !seen.ends.empty(); }));
      co_await sleep_for(Context::background(), std::chrono::milliseconds(20));
      CO_ASSERT(seen.ends.size() == 1u);
      EXPECT_THAT(seen.ends.front().message(), StartsWith(std::string(c.says)));
      if (c.carries != nullptr) {
        EXPECT_TRUE(is(seen.ends.front(), *c.carries));
      }
      EXPECT_TRUE(stream_to_server->ended());
      EXPECT_FALSE(stream_to_server->write(channel_data(0x4000, 1)).has_value());
      EXPECT_EQ(stream_to_server->stats().dropped_after_end, 1u);
      if (server && c.fault != Fault::reset) {
        const bool closed = co_await server->sees_end();
        EXPECT_TRUE(closed) << "the connection stayed open";
      }
    });
  }
}

// The owner's close ends the connection without a word back, whether it came once the
// stream was up or while the connector was still at work (one that finishes after all,
// as a proxy's exchange may); what is written afterwards is refused.
TEST(StreamConnection, CloseByTheOwnerIsSilentAndLeavesNothingOpen) {
  for (const bool while_connecting : {false, true}) {
    SCOPED_TRACE(while_connecting ? "while connecting" : "once up");
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Listener listener(ex, nullptr);
      bool let_through = !while_connecting;
      StreamOptions options = options_for("127.0.0.1", listener.port(), false, nullptr);
      options.connect = [&](Context, std::string host, std::string port) -> asio::awaitable<Result<tcp::socket>> {
        co_await eventually([&] { return let_through; });
        co_return co_await net::dial_tcp(Context::background(), host, port);  // deaf to the end
      };
      Seen seen;
      auto stream_to_server = StreamConnection::open(ex, Context::background(), options, seen.handlers());
      if (while_connecting) {
        stream_to_server->close();
        let_through = true;
      }
      auto server = co_await listener.accept();
      CO_ASSERT(server);
      if (!while_connecting) {
        CO_ASSERT(co_await eventually([&] { return stream_to_server->connected(); }));
        stream_to_server->close();
        stream_to_server->close();
      }
      EXPECT_TRUE(co_await server->sees_end());
      co_await sleep_for(Context::background(), std::chrono::milliseconds(20));
      EXPECT_TRUE(seen.ends.empty());
      EXPECT_EQ(seen.remote.has_value(), !while_connecting);
      EXPECT_FALSE(stream_to_server->write(binding_request()).has_value());
    });
  }
}

// The connect step is the owner's to replace (a web proxy's CONNECT goes there): it is asked
// for the URL's host and port, and until it answers, writes wait in a queue whose bound
// holds whatever the writer does.
TEST(StreamConnection, WritesWaitForThePluggedConnectorWithinTheQueueBound) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex, nullptr);
    std::vector<std::pair<std::string, std::string>> asked;
    bool let_through = false;
    StreamOptions options = options_for("turn.example.net", 443, false, nullptr);
    options.max_queued = 4096;
    options.connect = [&](Context ctx, std::string host,
                          std::string port) -> asio::awaitable<Result<tcp::socket>> {
      asked.emplace_back(host, port);
      co_await eventually([&] { return let_through || ctx.done(); });
      co_return co_await net::dial_tcp(ctx, "127.0.0.1", std::to_string(listener.port()));
    };
    Seen seen;
    auto stream_to_server = StreamConnection::open(ex, Context::background(), options, seen.handlers());
    const Bytes message = channel_data(0x4000, 1000);  // 1004 bytes on the stream
    std::vector<Bytes> accepted;
    for (int i = 0; i < 6; ++i) {
      if (stream_to_server->write(message)) accepted.push_back(message);
    }
    EXPECT_EQ(accepted.size(), 4u);
    EXPECT_FALSE(stream_to_server->write(Bytes{0x80, 0, 0, 0}).has_value());
    const auto stats = stream_to_server->stats();
    EXPECT_EQ(stats.dropped_queue_full, 2u);
    EXPECT_EQ(stats.dropped_not_a_message, 1u);

    let_through = true;
    auto server = co_await listener.accept();
    CO_ASSERT(server);
    EXPECT_EQ(co_await server->read_exactly(framed(accepted).size()), framed(accepted));
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"turn.example.net", "443"}}));
    EXPECT_EQ(stream_to_server->description(), "TCP turn.example.net:443");
    stream_to_server->close();
  });
}

// The data path may write from a thread of its own: every message arrives once, in the
// order written, while the loop's thread sends.
TEST(StreamConnection, WritesFromAnotherThreadArriveInOrder) {
  constexpr int kMessages = 3000;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener listener(ex, nullptr);
    Seen seen;
    auto stream_to_server = StreamConnection::open(ex, Context::background(),
                                                   options_for("127.0.0.1", listener.port(), false, nullptr),
                                                   seen.handlers());
    auto server = co_await listener.accept();
    CO_ASSERT(server);
    std::thread writer([&] {
      Bytes message;
      for (int i = 0; i < kMessages;) {
        const Bytes payload = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0xAA};
        EXPECT_TRUE(emit_channel_data(0x4000, payload, message).has_value());
        if (stream_to_server->write(message)) {
          ++i;
        } else {
          std::this_thread::yield();  // the queue is full for a moment
        }
      }
    });
    const Bytes all = co_await server->read_exactly(kMessages * 8);
    writer.join();
    CO_ASSERT(all.size() == kMessages * 8u);
    for (int i = 0; i < kMessages; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * 8;
      CO_ASSERT((all[at + 4] << 8 | all[at + 5]) == i);
    }
    stream_to_server->close();
  });
}

TEST(StreamConnection, OptionsFollowTheUrl) {
  const struct {
    std::string_view url;
    std::optional<std::tuple<std::string, std::uint16_t, bool>> options;
  } cases[] = {
      {"turn:turn.example.net?transport=tcp", std::tuple{"turn.example.net", 3478, false}},
      {"turns:turn.example.net:443?transport=tcp", std::tuple{"turn.example.net", 443, true}},
      {"turns:[2001:db8::1]", std::tuple{"2001:db8::1", 5349, true}},
      {"turn:turn.example.net", std::nullopt},
      {"turns:turn.example.net?transport=udp", std::nullopt},
      {"stuns:stun.example.net", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto options = stream_options(parse_server_uri(c.url).value());
    ASSERT_EQ(options.has_value(), c.options.has_value());
    if (!options) continue;
    EXPECT_EQ(std::tuple(options->host, options->port, options->tls), *c.options);
  }
}

}  // namespace
}  // namespace parlox::ice
