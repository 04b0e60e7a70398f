#include "base/dial.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.hpp"
#include "base/tls_roots.hpp"

namespace parlox::net {
namespace {

namespace ssl = asio::ssl;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
