#include "ice/stream_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/asio_context.hpp"
#include "base/dial.hpp"
#include "base/net/asio_endpoint.hpp"
#include "ice/stream_framing.hpp"

namespace parlox::ice {

const Error ErrCertificateRefused("certificate refused");

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool is_clean_close(const boost::system::error_code& ec) {
  // A TLS server that drops the connection without close_notify ends the stream just as
  // plainly as a TCP server's FIN: nothing that was whole is lost.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// A failed handshake, with the certificate's problem when that was the cause: OpenSSL
// keeps the verdict of the chain and name checks apart from the handshake's own error.
Error handshake_error(SSL* ssl, const Error& failed) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict == X509_V_OK) return failed;
  return Error::with_cause(std::string("tls handshake: certificate verify failed: ") +
                               X509_verify_cert_error_string(verdict),
                           ErrCertificateRefused);
}

}  // namespace

std::optional<StreamOptions> stream_options(const ServerUri& uri) {
  if (!uri.is_turn()) return std::nullopt;
  const auto transport = uri.server_transport();
  if (transport != ServerTransport::tcp && transport != ServerTransport::tls) return std::nullopt;
  StreamOptions options;
  options.host = uri.host;
  options.port = uri.port;
  options.tls = transport == ServerTransport::tls;
  return options;
}

struct StreamConnection::Impl : std::enable_shared_from_this<StreamConnection::Impl> {
  Impl(asio::any_io_executor ex, const Context& parent, StreamOptions opts, Handlers hs)
      : executor(std::move(ex)), options(std::move(opts)), handlers(std::move(hs)), ctx(Context::with_cancel(parent)) {}

  asio::any_io_executor executor;
  StreamOptions options;
  Handlers handlers;
  Context ctx;  // ends with the parent's, or when the stream ends
  std::unique_ptr<ContextWatch> watch;
  std::unique_ptr<ssl::context> tls_context;
  std::optional<tcp::socket> plain;
  std::optional<net::TlsStream> secure;
  StreamDecoder decoder;
  std::vector<std::uint8_t> sending;  // the write task's alone

  mutable std::mutex mu;  // guards what follows
  std::vector<std::uint8_t> queued;
  bool up = false;
  bool writing = false;  // a write task runs, or is on its way
  bool ended = false;
  StreamStats stats;

  std::string description() const {
    return std::string(options.tls ? "TLS " : "TCP ") + net::join_host_port(options.host, std::to_string(options.port));
  }

  // Marks the end; false when it had come already. Later writes are refused, and no
  // handler is called again.
  bool mark_ended() {
    std::lock_guard lock(mu);
    if (ended) return false;
    ended = true;
    queued.clear();
    return true;
  }

  // Closes the socket, which ends the pending read and write, and the context. On the
  // executor's thread.
  void tear_down() {
    boost::system::error_code ignored;
    if (secure) secure->next_layer().close(ignored);
    if (plain) plain->close(ignored);
    ctx.cancel();
  }

  // The end of the stream by itself: the owner hears why.
  void finish(const Error& why) {
    if (!mark_ended()) return;
    tear_down();
    if (handlers.on_end) handlers.on_end(why);
  }

  bool has_ended() const {
    std::lock_guard lock(mu);
    return ended;
  }

  // Whether a write task should start now: something to write and none runs. Under `mu`;
  // the caller starts it once the lock is released, as the task takes the lock at once.
  bool claim_writer_locked() {
    if (!up || writing || ended || queued.empty()) return false;
    writing = true;
    return true;
  }
  void start_writer() { asio::co_spawn(executor, write_loop(shared_from_this()), asio::detached); }

  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> into) {
    if (secure) co_return co_await secure->async_read_some(asio::buffer(into.data(), into.size()), kAwait);
    co_return co_await plain->async_read_some(asio::buffer(into.data(), into.size()), kAwait);
  }

  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(const std::vector<std::uint8_t>& bytes) {
    if (secure) co_return co_await asio::async_write(*secure, asio::buffer(bytes), kAwait);
    co_return co_await asio::async_write(*plain, asio::buffer(bytes), kAwait);
  }

  // What was queued goes out in one write, then what was queued meanwhile; the two buffers
  // trade places, so a steady stream of messages allocates nothing.
  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      {
        std::lock_guard lock(self->mu);
        if (self->ended || self->queued.empty()) {
          self->writing = false;
          co_return;
        }
        std::swap(self->queued, self->sending);
      }
      auto [ec, n] = co_await self->write_all(self->sending);
      self->sending.clear();
      if (ec) {
        self->finish(step_failure("write", ec));
        co_return;
      }
      std::lock_guard lock(self->mu);
      self->stats.bytes_out += n;
    }
  }

  static Error step_failure(std::string_view step, const boost::system::error_code& ec) {
    return Error(std::string(step) + ": " + net::lower_first(ec.message()));
  }

  asio::awaitable<Result<>> connect() {
    const TcpConnector& connector = options.connect ? options.connect : TcpConnector(net::dial_tcp);
    auto socket = co_await connector(ctx, options.host, std::to_string(options.port));
    if (!socket) co_return fail_with(socket.error());
    if (!options.tls) {
      plain.emplace(std::move(*socket));
      co_return Result<>{};
    }
    auto context = net::tls_client_context(options.ca_file);
    if (!context) co_return fail_with(context.error());
    tls_context = std::move(*context);
    // TLS 1.2 at the least, whatever the platform's library would settle for.
    SSL_CTX_set_min_proto_version(tls_context->native_handle(), TLS1_2_VERSION);
    secure.emplace(std::move(*socket), *tls_context);
    auto handshake = co_await net::tls_handshake(ctx, *secure, options.host);
    if (!handshake) co_return fail_with(handshake_error(secure->native_handle(), handshake.error()));
    co_return Result<>{};
  }

  Address remote() {
    boost::system::error_code ec;
    const auto endpoint = secure ? secure->next_layer().remote_endpoint(ec) : plain->remote_endpoint(ec);
    return ec ? Address{} : net::from_asio(endpoint);
  }

  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    auto connected = co_await self->connect();
    if (self->has_ended()) {
      self->tear_down();  // a socket the connector gave after the end is closed too
      co_return;
    }
    if (!connected) {
      self->finish(connected.error());
      co_return;
    }
    bool start_writer = false;
    {
      std::lock_guard lock(self->mu);
      self->up = true;
      start_writer = self->claim_writer_locked();
    }
    if (start_writer) self->start_writer();
    if (self->handlers.on_connected) self->handlers.on_connected(self->remote());
    co_await self->read_loop();
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      auto [ec, n] = co_await read_some(decoder.prepare());
      if (has_ended()) co_return;
      if (ec) {
        finish(is_clean_close(ec) ? Error("the server closed the connection") : step_failure("read", ec));
        co_return;
      }
      decoder.commit(n);
      {
        std::lock_guard lock(mu);
        stats.bytes_in += n;
      }
      for (;;) {
        auto message = decoder.next();
        if (!message) {
          finish(message.error());
          co_return;
        }
        if (!*message) break;
        {
          std::lock_guard lock(mu);
          ++stats.messages_in;
        }
        if (handlers.on_message) handlers.on_message(**message);
        if (has_ended()) co_return;  // the owner closed it from the handler
      }
    }
  }
};

std::shared_ptr<StreamConnection> StreamConnection::open(asio::any_io_executor executor, const Context& ctx,
                                                         StreamOptions options, Handlers handlers) {
  auto impl = std::make_shared<Impl>(executor, ctx, std::move(options), std::move(handlers));
  impl->watch = std::make_unique<ContextWatch>(executor, impl->ctx, [weak = std::weak_ptr<Impl>(impl)] {
    if (auto self = weak.lock()) self->finish(*self->ctx.err());
  });
  asio::co_spawn(executor, Impl::run(impl), asio::detached);
  return std::shared_ptr<StreamConnection>(new StreamConnection(std::move(impl)));
}

StreamConnection::~StreamConnection() { close(); }

Result<void> StreamConnection::write(wire::Bytes message) {
  {
    std::lock_guard lock(impl_->mu);
    auto& stats = impl_->stats;
    if (impl_->ended) {
      ++stats.dropped_after_end;
      return fail_with("turn: the stream to the server has ended");
    }
    // Three bytes at most of ChannelData's padding come on top.
    if (impl_->queued.size() + message.size() + 3 > impl_->options.max_queued) {
      ++stats.dropped_queue_full;
      return fail_with("turn: the stream to the server is not moving: its queue is full");
    }
    if (auto r = append_stream_frame(message, impl_->queued); !r) {
      ++stats.dropped_not_a_message;
      return r;
    }
    ++stats.messages_out;
    if (!impl_->claim_writer_locked()) return {};
  }
  impl_->start_writer();
  return {};
}

void StreamConnection::close() {
  if (!impl_->mark_ended()) return;
  // The sockets belong to the executor's thread; `dispatch` runs there at once when this is it.
  asio::dispatch(impl_->executor, [impl = impl_] { impl->tear_down(); });
}

bool StreamConnection::connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->up && !impl_->ended;
}

bool StreamConnection::ended() const { return impl_->has_ended(); }

std::string StreamConnection::description() const { return impl_->description(); }

StreamStats StreamConnection::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

}  // namespace parlox::ice
