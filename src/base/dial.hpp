// Opening connections: TCP under a context, and the client side of TLS with the peer always
// verified. Shared by the HTTP and WebSocket clients.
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

// A client TLS context that trusts the system's roots, and `ca_file` too when given.
Result<std::unique_ptr<boost::asio::ssl::context>> tls_client_context(const std::string& ca_file);

// The client handshake: SNI for a host name, and the certificate must name `host`.
boost::asio::awaitable<Result<>> tls_handshake(Context ctx, TlsStream& stream, std::string host);

}  // namespace parlox::net
