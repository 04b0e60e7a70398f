#include "base/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <boost/url/rfc/uri_reference_rule.hpp>

#include "base/asio_context.hpp"
#include "base/dial.hpp"
#include "base/text.hpp"

namespace parlox::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 10;
constexpr size_t kChunk = 64 * 1024;

// Where a URL points, split the way a connection needs it.
struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // as written in the URL, brackets and port included
  std::string path;         // path and query, "/" at least
  std::string origin() const { return (tls ? "https://" : "http://") + host_header; }
};

Result<urls::url> parse_absolute(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return fail_with("parse " + quote(url) + ": " + parsed.error().message());
  return urls::url(*parsed);
}

Result<Target> parse_target(std::string_view url) {
  auto parsed = parse_absolute(url);
  if (!parsed) return fail_with(parsed.error());
  const urls::url& u = *parsed;
  Target t;
  const std::string scheme = text::to_lower_ascii(u.scheme());
  if (scheme != "http" && scheme != "https") return fail_with("unsupported protocol scheme " + quote(scheme));
  t.tls = scheme == "https";
  t.host = u.host_address();
  if (t.host.empty()) return fail_with("no host in request URL " + quote(url));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// "Get", "Post": the method as conventional clients name it in their errors.
std::string method_word(std::string_view method) {
  std::string word = text::to_lower_ascii(method);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

// How a request reaches its server: directly, through a proxy's CONNECT tunnel (https), or
// as a request to a forwarding proxy (http). Connections are kept per route.
struct Route {
  std::optional<net::Proxy> proxy;
  bool forwarded = false;  // plain HTTP to the proxy, the URL in the request line

  static Route to(const Target& target, std::optional<net::Proxy> proxy) {
    Route route;
    route.forwarded = proxy.has_value() && !target.tls;
    route.proxy = std::move(proxy);
    return route;
  }
  std::string key(const Target& target) const { return target.origin() + (proxy ? " via " + proxy->name() : ""); }
};

struct Connection {
  std::string route;
  std::optional<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }
};

// What a failed exchange tells the retry logic.
struct Exchange {
  Result<Response> response = fail_with("no response");
  bool got_header = false;  // false: the server may never have seen the request
  bool reusable = false;    // the answer was read whole and the server keeps the connection
};

}  // namespace

std::string Response::status_line() const { return std::to_string(status) + " " + reason; }

std::string Response::header(std::string_view name) const {
  const std::string wanted = text::to_lower_ascii(name);
  for (const auto& h : headers) {
    if (text::to_lower_ascii(h.name) == wanted) return h.value;
  }
  return {};
}

namespace {

// RFC 9110's "tchar": the characters of a method or a header name.
bool is_token(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<> check_header(const Header& header) {
  if (!is_token(header.name)) return fail_with("invalid header name " + quote(header.name));
  if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fail_with("invalid value for header " + quote(header.name) + ": it holds CR, LF or NUL");
  }
  return {};
}

Result<> check_url(std::string_view url) {
  auto target = parse_target(url);
  if (!target) return fail_with(target.error());
  return {};
}

struct Client::Impl {
  asio::any_io_executor executor;
  Options options;
  std::unique_ptr<ssl::context> tls_context;  // made on the first https request
  std::unique_ptr<Connection> idle;
  size_t opened = 0;

  net::ProxyConfig proxies;

  Result<ssl::context*> tls() {
    if (!tls_context) {
      auto context = net::tls_client_context(options.ca_file);
      if (!context) return fail_with(context.error());
      tls_context = std::move(*context);
    }
    return tls_context.get();
  }

  asio::awaitable<Result<tcp::socket>> dial(const Context& ctx, const Target& target, const Route& route) {
    if (!route.proxy) co_return co_await net::dial_tcp(ctx, target.host, target.port);
    if (route.forwarded) co_return co_await net::dial_proxy(ctx, *route.proxy);
    co_return co_await net::dial_tcp_through(ctx, *route.proxy, target.host, target.port);
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(const Context& ctx, const Target& target,
                                                               const Route& route) {
    auto socket = co_await dial(ctx, target, route);
    if (!socket) co_return fail_with(socket.error());
    ++opened;
    auto conn = std::make_unique<Connection>();
    conn->route = route.key(target);
    if (!target.tls) {
      conn->plain.emplace(std::move(*socket));
      co_return conn;
    }
    auto context = tls();
    if (!context) co_return fail_with(context.error());
    conn->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(*socket), **context);
    auto handshake = co_await net::tls_handshake(ctx, *conn->tls, target.host);
    if (!handshake) co_return fail_with(handshake.error());
    co_return conn;
  }

  template <class Stream>
  asio::awaitable<Exchange> exchange_on(Stream& stream, Connection& conn, const Context& ctx, const Request& request,
                                        const Target& target, const Route& route) {
    Exchange out;
    auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
      return net::step_error(ctx, step, ec);
    };
    ContextWatch watch(executor, ctx, [&conn] { conn.close(); });

    bhttp::request<bhttp::string_body> message;
    message.version(11);
    message.method_string(request.method);
    message.target(route.forwarded ? target.origin() + target.path : target.path);
    message.set(bhttp::field::host, target.host_header);
    for (const auto& h : request.headers) message.insert(h.name, h.value);
    if (route.forwarded && !route.proxy->authorization.empty()) {
      message.set(bhttp::field::proxy_authorization, route.proxy->authorization);
    }
    if (request.body) message.body() = *request.body;
    message.prepare_payload();
    if (auto [ec, n] = co_await bhttp::async_write(stream, message, use_tuple); ec || ctx.done()) {
      out.response = fail_with(failure("write", ec));
      co_return out;
    }

    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);  // the limit below cuts instead of failing
    parser.header_limit(64 * 1024);
    if (request.method == "HEAD") parser.skip(true);
    if (auto [ec, n] = co_await bhttp::async_read_header(stream, conn.buffer, parser, use_tuple); ec || ctx.done()) {
      out.response = fail_with(failure("read", ec));
      co_return out;
    }
    out.got_header = true;

    Response response;
    const auto& head = parser.get();
    response.status = static_cast<int>(head.result_int());
    response.reason = head.reason().empty() ? std::string(bhttp::obsolete_reason(head.result())) : std::string(head.reason());
    // Only the proxy asks for its own credentials: the server never saw the request.
    if (route.forwarded && response.status == 407) {
      out.response = fail_with("proxy " + route.proxy->name() + " refused the request: " + response.status_line());
      co_return out;
    }
    for (const auto& field : head) response.headers.push_back({std::string(field.name_string()), std::string(field.value())});

    const size_t limit = options.body_limit;
    std::vector<char> chunk(kChunk);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read(stream, conn.buffer, parser, use_tuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      const size_t got = chunk.size() - parser.get().body().size;
      const size_t room = limit - response.body.size();
      response.body.append(chunk.data(), std::min(got, room));
      if (got > room || (response.body.size() == limit && !parser.is_done())) {
        response.truncated = true;
        break;
      }
      if (ec || ctx.done()) {
        response.body_error = failure("read body", ec);
        break;
      }
    }
    out.reusable = parser.is_done() && parser.keep_alive() && !response.truncated && !response.body_error;
    out.response = std::move(response);
    co_return out;
  }

  // One request and its answer, on the kept connection to that origin when there is one.
  // A kept connection that the server has meanwhile closed fails before any answer; an
  // idempotent request then goes again on a fresh one.
  asio::awaitable<Result<Response>> round_trip(const Context& ctx, const Request& request, const Target& target) {
    // An ended context must not even reach a kept connection: the write would go out
    // before the watch closes it.
    if (auto err = ctx.err()) co_return fail_with(*err);
    auto proxy = net::proxy_for(proxies, target.tls ? net::ProxyScheme::https : net::ProxyScheme::http, target.host,
                                target.port);
    if (!proxy) co_return fail_with(proxy.error());
    const Route route = Route::to(target, std::move(*proxy));
    std::unique_ptr<Connection> conn;
    if (idle && idle->route == route.key(target)) conn = std::move(idle);
    idle.reset();
    bool reused = conn != nullptr;
    for (;;) {
      if (!conn) {
        auto fresh = co_await connect(ctx, target, route);
        if (!fresh) co_return fail_with(fresh.error());
        conn = std::move(*fresh);
      }
      Exchange ex;
      if (conn->tls) {
        ex = co_await exchange_on(*conn->tls, *conn, ctx, request, target, route);
      } else {
        ex = co_await exchange_on(*conn->plain, *conn, ctx, request, target, route);
      }
      if (!ex.response && reused && !ex.got_header && !ctx.done() && is_idempotent(request.method)) {
        conn.reset();
        reused = false;
        continue;
      }
      if (ex.reusable) idle = std::move(conn);
      co_return std::move(ex.response);
    }
  }
};

namespace {

void erase_header(std::vector<Header>& headers, std::string_view name) {
  const std::string wanted = text::to_lower_ascii(name);
  std::erase_if(headers, [&](const Header& h) { return text::to_lower_ascii(h.name) == wanted; });
}

// Credentials stay with their origin: the same scheme, host and port.
bool same_origin(const Target& a, const Target& b) {
  return a.tls == b.tls && text::to_lower_ascii(a.host) == text::to_lower_ascii(b.host) && a.port == b.port;
}

// The request that a redirect answer asks for, or an error that explains why there is none.
Result<Request> follow(Request request, const Response& response, const Target& from) {
  auto base = parse_absolute(request.url);
  if (!base) return fail_with(base.error());
  const std::string location = response.header("Location");
  auto reference = urls::parse_uri_reference(location);
  if (!reference) return fail_with("failed to parse Location header " + quote(location) + ": " + reference.error().message());
  urls::url next;
  if (auto resolved = urls::resolve(*base, *reference, next); !resolved) {
    return fail_with("failed to resolve Location header " + quote(location) + ": " + resolved.error().message());
  }
  next.remove_fragment();
  request.url = std::string(next.buffer());
  if (response.status != 307 && response.status != 308) {
    if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
    request.body.reset();
    erase_header(request.headers, "Content-Type");
    erase_header(request.headers, "Content-Length");
  }
  auto to = parse_target(request.url);
  if (!to) return fail_with(to.error());
  if (from.tls && !to->tls) return fail_with("refusing a redirect from https to http");
  if (!same_origin(from, *to)) {
    // A 307/308 would carry the body (a tunnel token, say) along: not to another origin.
    if (request.body) return fail_with("refusing to send the request body to another origin " + quote(to->origin()));
    erase_header(request.headers, "Authorization");
  }
  return request;
}

}  // namespace

Client::Client(asio::any_io_executor executor, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->options = std::move(options);
  impl_->proxies = impl_->options.proxy ? *impl_->options.proxy : net::system_proxy_config();
}

Client::~Client() = default;

size_t Client::connections_opened() const { return impl_->opened; }

asio::awaitable<Result<Response>> Client::send(const Context& ctx, Request request) {
  const Context op = impl_->options.timeout > std::chrono::steady_clock::duration::zero()
                         ? Context::with_timeout(ctx, impl_->options.timeout)
                         : ctx;
  for (int redirects = 0;; ++redirects) {
    auto target = parse_target(request.url);
    if (!target) co_return fail_with(target.error());
    const std::string prefix = method_word(request.method) + " " + quote(request.url);
    if (!is_token(request.method)) co_return fail_with(prefix + ": invalid method " + quote(request.method));
    for (const auto& header : request.headers) {
      if (auto checked = check_header(header); !checked) co_return fail_with(Error::wrap(prefix, checked.error()));
    }
    auto response = co_await impl_->round_trip(op, request, *target);
    if (!response) co_return fail_with(Error::wrap(prefix, response.error()));
    if (!impl_->options.follow_redirects || !is_redirect(response->status) || response->header("Location").empty()) {
      co_return response;
    }
    if (redirects == kMaxRedirects) co_return fail_with(prefix + ": stopped after 10 redirects");
    auto next = follow(std::move(request), *response, *target);
    if (!next) co_return fail_with(Error::wrap(prefix, next.error()));
    request = std::move(*next);
  }
}

asio::awaitable<Result<Response>> send_once(Context ctx, Request request, Options options) {
  // (The executor is fetched in a statement of its own: g++ 12 mishandles temporaries that
  // share a full expression with co_await.)
  const auto executor = co_await asio::this_coro::executor;
  Client client(executor, std::move(options));
  co_return co_await client.send(ctx, std::move(request));
}

}  // namespace parlox::http
