// The HTTP/1.1 client.
//
// One `send` is one request under a `Context`: the overall time limit (`Options::timeout`)
// becomes a deadline on a derived context, so a limit, a caller's deadline and a caller's
// cancellation all end the request the same way: the socket is closed and the error wraps
// the context's own ("context canceled", "context deadline exceeded"), which callers test
// with `is()`. HTTPS always verifies the peer against the system's CA roots (plus
// `Options::ca_file`, if given) and the host name. Redirects follow the conventional rules:
// at most 10; 301/302/303 turn into a GET without body, 307/308 repeat the request. What
// the request carries stays with its origin (scheme, host and port): a redirect to another
// origin drops the Authorization header, and one that would resend a body there is refused,
// as is any redirect from https to http.
//
// Requests go through the web proxy that applies to their server (base/proxy.hpp: the
// system's settings unless `Options::proxy` says otherwise): https through a CONNECT tunnel,
// http as absolute-form requests to the proxy. The proxy's credentials go in
// Proxy-Authorization to the proxy alone, on every hop; a redirect chooses its proxy afresh.
// A proxy that cannot be reached or refuses fails the request with a message naming it.
//
// The body is read up to `Options::body_limit` bytes and cut there; a failure while reading
// the body keeps what was read and is reported in `Response::body_error`. A connection whose
// answer was read whole is kept for the next request to the same origin.
//
// A request whose context has already ended fails with the context's error before anything
// is dialled or written, and so does a request with a header that `check_header` refuses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/proxy.hpp"

namespace parlox::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::string body;
  bool truncated = false;           // the body went on past the limit
  std::optional<Error> body_error;  // reading the body failed after `body`

  // "404 Not Found": the code, a blank and the reason phrase.
  std::string status_line() const;
  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct Options {
  std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::zero();  // zero: none
  size_t body_limit = std::numeric_limits<size_t>::max();
  bool follow_redirects = true;
  std::string ca_file;  // more roots to trust, besides the system's
  // The proxy settings; none: the system's, read when the client is made.
  std::optional<net::ProxyConfig> proxy;
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  boost::asio::awaitable<Result<Response>> send(const Context& ctx, Request request);

  // How many connections this client has opened (a kept-alive connection is counted once).
  size_t connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a client of its own (no connection is kept for later).
boost::asio::awaitable<Result<Response>> send_once(Context ctx, Request request, Options options);

// Checks that `url` is an absolute http or https URL; the error reads like `send`'s own.
Result<> check_url(std::string_view url);

// Checks that a header can be written as it stands: its name an HTTP token, its value free
// of CR, LF and NUL. A line break in a value would end the header early and let the rest
// pass for headers of its own; values come from the network and from files (a bearer
// token), so every request checks them. The error names the header, never its value.
Result<> check_header(const Header& header);

}  // namespace parlox::http
