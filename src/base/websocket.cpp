#include "base/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>

#include "base/asio_context.hpp"
#include "base/dial.hpp"
#include "base/text.hpp"

namespace parlox::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long a closing handshake may take before the connection is simply dropped.
constexpr std::chrono::seconds kCloseWait{1};

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail_with("parse " + quote(url) + ": " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = text::to_lower_ascii(u.scheme());
  if (scheme != "ws" && scheme != "wss") return fail_with("unsupported protocol scheme " + quote(scheme));
  Target t;
  t.tls = scheme == "wss";
  t.host = u.host_address();
  if (t.host.empty()) return fail_with("no host in URL " + quote(url));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace

struct Connection::Transport {
  virtual ~Transport() = default;
  virtual asio::awaitable<Result<>> handshake(const Context& ctx, const Target& target, const DialOptions& options) = 0;
  virtual void set_read_limit(size_t bytes) = 0;
  virtual asio::awaitable<Result<std::string>> read(const Context& ctx) = 0;
  virtual asio::awaitable<void> close(uint16_t code, std::string reason) = 0;
  virtual void abort() = 0;
};

namespace {

template <class Stream>
struct TransportOn final : Connection::Transport {
  template <class... Args>
  explicit TransportOn(Args&&... args) : ws(std::forward<Args>(args)...) {}

  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;

  tcp::socket& socket() { return beast::get_lowest_layer(ws); }

  void abort() override {
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  asio::awaitable<Result<>> handshake(const Context& ctx, const Target& target, const DialOptions& options) override {
    // Our headers replace the library's own (its User-Agent among them).
    ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
      for (const auto& h : headers) request.set(h.name, h.value);
    }));
    const auto executor = co_await asio::this_coro::executor;
    ContextWatch watch(executor, ctx, [this] { abort(); });
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, target.host_header, target.path, use_tuple);
    if (ec == websocket::error::upgrade_declined && !ctx.done()) {
      const int status = static_cast<int>(response.result_int());
      const std::string reason = response.reason().empty() ? std::string(beast::http::obsolete_reason(response.result()))
                                                           : std::string(response.reason());
      co_return fail_with(Error::make<HandshakeError>(status, std::to_string(status) + " " + reason));
    }
    if (ec || ctx.done()) co_return fail_with(net::step_error(ctx, "websocket handshake", ec));
    co_return Result<>{};
  }

  void set_read_limit(size_t bytes) override { ws.read_message_max(bytes); }

  asio::awaitable<Result<std::string>> read(const Context& ctx) override {
    const auto executor = co_await asio::this_coro::executor;
    ContextWatch watch(executor, ctx, [this] { abort(); });
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec == websocket::error::closed && !ctx.done()) {
      const auto& why = ws.reason();
      std::string message = "websocket: closed by the server with status " + std::to_string(why.code);
      if (!why.reason.empty()) message += " " + quote(std::string(why.reason.data(), why.reason.size()));
      co_return fail_with(message);
    }
    if (ec || ctx.done()) co_return fail_with(net::step_error(ctx, "websocket read", ec));
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<void> close(uint16_t code, std::string reason) override {
    if (!ws.is_open()) co_return;
    const auto executor = co_await asio::this_coro::executor;
    const Context limit = Context::with_timeout(Context::background(), kCloseWait);
    ContextWatch watch(executor, limit, [this] { abort(); });
    co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_tuple);
    abort();
  }
};

}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

Connection::~Connection() {
  if (transport_) transport_->abort();
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::dial(Context ctx, std::string url,
                                                                    DialOptions options) {
  auto target = parse_target(url);
  if (!target) co_return fail_with(target.error());
  for (const auto& header : options.headers) {
    if (auto checked = http::check_header(header); !checked) co_return fail_with(Error::wrap("websocket", checked.error()));
  }
  if (auto err = ctx.err()) co_return fail_with(*err);
  net::ProxyConfig proxies = options.proxy ? *options.proxy : net::system_proxy_config();
  auto socket = co_await net::dial_tcp_proxied(ctx, target->host, target->port, std::move(proxies),
                                               target->tls ? net::ProxyScheme::https : net::ProxyScheme::http);
  if (!socket) co_return fail_with(socket.error());

  std::unique_ptr<Transport> transport;
  std::unique_ptr<asio::ssl::context> tls_context;
  if (target->tls) {
    auto context = net::tls_client_context(options.ca_file);
    if (!context) co_return fail_with(context.error());
    tls_context = std::move(*context);
    auto tls = std::make_unique<TransportOn<net::TlsStream>>(std::move(*socket), *tls_context);
    auto handshake = co_await net::tls_handshake(ctx, tls->ws.next_layer(), target->host);
    if (!handshake) co_return fail_with(handshake.error());
    transport = std::move(tls);
  } else {
    transport = std::make_unique<TransportOn<tcp::socket>>(std::move(*socket));
  }
  auto upgraded = co_await transport->handshake(ctx, *target, options);
  if (!upgraded) co_return fail_with(upgraded.error());
  auto connection = std::make_unique<Connection>(std::move(transport));
  connection->tls_context_ = std::move(tls_context);
  co_return connection;
}

void Connection::set_read_limit(size_t bytes) { transport_->set_read_limit(bytes); }

asio::awaitable<Result<std::string>> Connection::read(Context ctx) { return transport_->read(ctx); }

asio::awaitable<void> Connection::close(uint16_t code, std::string reason) {
  return transport_->close(code, std::move(reason));
}

void Connection::abort() { transport_->abort(); }

}  // namespace parlox::ws
