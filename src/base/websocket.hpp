// The WebSocket client: dial a ws:// or wss:// URL with extra handshake headers, read whole
// messages up to a size limit, close with a status and a reason.
//
// A refused handshake is a `HandshakeError` that carries the HTTP status the server answered
// with (401 means the token is no longer valid). A message over the read limit fails the
// read and the connection is closed with status 1009. Control frames are answered by the
// WebSocket layer; nothing else is sent unless the caller does.
// The connection goes through the web proxy that applies to its server (base/proxy.hpp), by
// CONNECT for ws:// and wss:// alike.
// A handshake header that `http::check_header` refuses (a line break in a token, say), or
// a context that has already ended, fails the dial before anything is dialled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/proxy.hpp"

namespace parlox::ws {

class HandshakeError : public Error::Node {
 public:
  HandshakeError(int status, std::string status_line)
      : Error::Node("websocket: handshake answered " + status_line + " instead of 101"), status(status) {}
  int status;
};

struct DialOptions {
  std::vector<http::Header> headers;
  std::string ca_file;  // more roots to trust, besides the system's
  // The proxy settings; none: the system's.
  std::optional<net::ProxyConfig> proxy;
};

// Close statuses we send.
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

class Connection {
 public:
  struct Transport;
  explicit Connection(std::unique_ptr<Transport> transport);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens the connection; the handshake is bounded by `ctx` alone.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> dial(Context ctx, std::string url,
                                                                          DialOptions options);

  void set_read_limit(size_t bytes);
  // One whole message, text or binary. Fails when the peer closes, the network fails, the
  // message is over the limit, or `ctx` ends (which also drops the connection).
  boost::asio::awaitable<Result<std::string>> read(Context ctx);
  // Sends a close frame and waits briefly for the peer's, then drops the connection.
  boost::asio::awaitable<void> close(uint16_t code, std::string reason);
  // Drops the connection without a closing handshake.
  void abort();

 private:
  std::unique_ptr<boost::asio::ssl::context> tls_context_;  // outlives the transport that uses it
  std::unique_ptr<Transport> transport_;
};

}  // namespace parlox::ws
