// Opening connections: TCP under a context, directly or through a web proxy's CONNECT
// tunnel, and the client side of TLS with the peer always verified. Shared by the HTTP and
// WebSocket clients, and by anything else that reaches a server over TCP.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/proxy.hpp"

namespace parlox::net {

using tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

// Carried inside every failure to reach a server (no address for its name, a refused or
// unreachable connection), so that callers can tell "nothing answered there" from
// the other failures; the message stays the dial's own.
extern const Error ErrNoConnection;  // "no connection"

// System messages start with a capital ("Connection refused"); ours are lower-case phrases.
std::string lower_first(std::string message);

// The context's own error when it has ended (the step failed because of it), otherwise
// "<step>: <reason>".
Error step_error(const Context& ctx, std::string_view step, const boost::system::error_code& ec);

// Resolves `host` and connects to the first address that answers, with Nagle off. A
// context that has already ended gives its error before anything is looked up.
// Errors read "dial tcp <host>:<port>: <reason>".
boost::asio::awaitable<Result<tcp::socket>> dial_tcp(Context ctx, std::string host, std::string port);

// TCP to the proxy itself. Errors name it, never its credentials:
// "proxy 10.0.0.1:3128 cannot be reached: dial tcp 10.0.0.1:3128: connection refused"
// (carrying `ErrNoConnection` like any dial).
boost::asio::awaitable<Result<tcp::socket>> dial_proxy(Context ctx, Proxy proxy);

// TCP to `host`:`port` through `proxy`'s CONNECT tunnel, with its credentials (if any) as
// Proxy-Authorization: the socket that comes back carries the bytes to and from that
// server. A proxy that answers anything but 2xx gives "proxy 10.0.0.1:3128 refused
// CONNECT: 403 Forbidden".
boost::asio::awaitable<Result<tcp::socket>> dial_tcp_through(Context ctx, Proxy proxy, std::string host,
                                                             std::string port);

// TCP to `host`:`port` through whatever proxy `config` gives for `scheme` traffic to that
// server (CONNECT), directly when none does. What a TLS client of a server other than the
// API calls before its handshake (a TURN server over TLS, say).
boost::asio::awaitable<Result<tcp::socket>> dial_tcp_proxied(Context ctx, std::string host, std::string port,
                                                             ProxyConfig config,
                                                             ProxyScheme scheme = ProxyScheme::https);
// The same with the system's proxy settings, for TLS traffic.
boost::asio::awaitable<Result<tcp::socket>> dial_tcp_proxied(Context ctx, std::string host, std::string port);

// A client TLS context that trusts the system's roots, and `ca_file` too when given.
Result<std::unique_ptr<boost::asio::ssl::context>> tls_client_context(const std::string& ca_file);

// The client handshake: SNI for a host name, and the certificate must name `host`.
boost::asio::awaitable<Result<>> tls_handshake(Context ctx, TlsStream& stream, std::string host);

}  // namespace parlox::net
