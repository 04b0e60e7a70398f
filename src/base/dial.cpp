#include "base/dial.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/asio_context.hpp"
#include "base/net/endpoint.hpp"
#include "base/tls_roots.hpp"

namespace parlox::net {
namespace {

namespace ssl = asio::ssl;
namespace bhttp = boost::beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The most a proxy's answer to CONNECT may take, its header being all of it.
constexpr size_t kMaxConnectAnswer = 16 * 1024;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string host_port(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// A dial step that failed by itself (not by the context's end) as a failure to reach the
// server.
Error no_connection(const Context& ctx, std::string_view step, const boost::system::error_code& ec) {
  Error err = step_error(ctx, step, ec);
  if (ctx.done()) return err;
  return Error::with_cause(err.message(), ErrNoConnection);
}

// A host or a port as the CONNECT line carries it: nothing that would end the word or the
// line (the host may come from the network, in a server's URL).
bool fits_request_line(std::string_view word) {
  return !word.empty() && word.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

std::string status_reason(const bhttp::response_header<>& head) {
  return head.reason().empty() ? std::string(bhttp::obsolete_reason(head.result())) : std::string(head.reason());
}

}  // namespace

const Error ErrNoConnection("no connection");

std::string lower_first(std::string message) {
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return message;
}

Error step_error(const Context& ctx, std::string_view step, const boost::system::error_code& ec) {
  if (auto err = ctx.err()) return *err;
  return Error(std::string(step) + ": " + lower_first(ec.message()));
}

asio::awaitable<Result<tcp::socket>> dial_tcp(Context ctx, std::string host, std::string port) {
  if (auto err = ctx.err()) co_return fail_with(*err);
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::resolver::results_type endpoints;
  {
    ContextWatch watch(executor, ctx, [&resolver] { resolver.cancel(); });
    auto [ec, found] = co_await resolver.async_resolve(host, port, use_tuple);
    if (ec || ctx.done()) co_return fail_with(no_connection(ctx, "dial tcp: lookup " + host, ec));
    endpoints = std::move(found);
  }
  tcp::socket socket(executor);
  {
    ContextWatch watch(executor, ctx, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (ec || ctx.done()) co_return fail_with(no_connection(ctx, "dial tcp " + host_port(host, port), ec));
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

asio::awaitable<Result<tcp::socket>> dial_proxy(Context ctx, Proxy proxy) {
  auto socket = co_await dial_tcp(ctx, proxy.host, proxy.port);
  if (socket) co_return std::move(*socket);
  if (ctx.done()) co_return fail_with(socket.error());
  co_return fail_with(Error::wrap("proxy " + proxy.name() + " cannot be reached", socket.error()));
}

namespace {

// The CONNECT exchange with a proxy on `socket`, for a tunnel to `authority`.
asio::awaitable<Result<>> open_tunnel(const Context& ctx, tcp::socket& socket, const Proxy& proxy,
                                      const std::string& authority) {
  const std::string who = "proxy " + proxy.name();
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  const auto executor = co_await asio::this_coro::executor;
  ContextWatch watch(executor, ctx, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), use_tuple); ec || ctx.done()) {
    co_return fail_with(step_error(ctx, who + " did not take CONNECT", ec));
  }
  boost::beast::flat_buffer buffer(kMaxConnectAnswer);
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kMaxConnectAnswer);
  parser.skip(true);  // an answer to CONNECT has no body, whatever its header says
  if (auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple); ec || ctx.done()) {
    co_return fail_with(step_error(ctx, who + " did not answer CONNECT", ec));
  }
  const auto& head = parser.get();
  if (head.result_int() < 200 || head.result_int() > 299) {
    co_return fail_with(who + " refused CONNECT: " + std::to_string(head.result_int()) + " " + status_reason(head));
  }
  // The server's side speaks only after ours: bytes already here came from the proxy, and
  // the stream would not start where the caller expects it to.
  if (buffer.size() != 0) co_return fail_with(who + " sent more than its answer to CONNECT");
  co_return Result<>{};
}

}  // namespace

asio::awaitable<Result<tcp::socket>> dial_tcp_through(Context ctx, Proxy proxy, std::string host, std::string port) {
  const std::string authority = join_host_port(host, port);
  if (!fits_request_line(host) || !fits_request_line(port)) {
    co_return fail_with("no CONNECT through a proxy to " + quote(authority) + ": not a host and port");
  }
  auto socket = co_await dial_proxy(ctx, proxy);
  if (!socket) co_return fail_with(socket.error());
  auto tunnel = co_await open_tunnel(ctx, *socket, proxy, authority);
  if (!tunnel) co_return fail_with(tunnel.error());
  co_return std::move(*socket);
}

asio::awaitable<Result<tcp::socket>> dial_tcp_proxied(Context ctx, std::string host, std::string port,
                                                      ProxyConfig config, ProxyScheme scheme) {
  auto proxy = proxy_for(config, scheme, host, port);
  if (!proxy) co_return fail_with(proxy.error());
  if (!*proxy) co_return co_await dial_tcp(std::move(ctx), std::move(host), std::move(port));
  co_return co_await dial_tcp_through(std::move(ctx), std::move(**proxy), std::move(host), std::move(port));
}

asio::awaitable<Result<tcp::socket>> dial_tcp_proxied(Context ctx, std::string host, std::string port) {
  ProxyConfig config = system_proxy_config();
  co_return co_await dial_tcp_proxied(std::move(ctx), std::move(host), std::move(port), std::move(config));
}

Result<std::unique_ptr<ssl::context>> tls_client_context(const std::string& ca_file) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (!add_system_roots(context->native_handle())) return fail_with("tls: the system's root certificates cannot be read");
  if (!ca_file.empty()) context->load_verify_file(ca_file, ec);
  if (ec) return fail_with("tls: " + lower_first(ec.message()));
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

asio::awaitable<Result<>> tls_handshake(Context ctx, TlsStream& stream, std::string host) {
  // OpenSSL checks the name itself, as part of the chain's verdict: a mismatch then reads
  // "hostname mismatch" or "IP address mismatch" in SSL_get_verify_result, where a check
  // in a verify callback leaves only "unspecified certificate verification error".
  SSL* const session = stream.native_handle();
  const bool named = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1
                                         : SSL_set_tlsext_host_name(session, host.c_str()) == 1 &&
                                               SSL_set1_host(session, host.c_str()) == 1;
  if (!named) co_return fail_with("tls handshake: cannot check a certificate for " + quote(host));
  const auto executor = co_await asio::this_coro::executor;
  ContextWatch watch(executor, ctx, [&stream] {
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  });
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec || ctx.done()) co_return fail_with(step_error(ctx, "tls handshake", ec));
  co_return Result<>{};
}

}  // namespace parlox::net
