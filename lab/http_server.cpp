#include "lab/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

namespace parlox::lab {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (lower(h.name) == lower(name)) return h.value;
  }
  return std::nullopt;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

struct HttpServer::Impl {
  asio::io_context loop;
  tcp::acceptor acceptor{loop};
  std::unique_ptr<ssl::context> tls;
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback = [](const RecordedRequest&) { return Reply::json(404, R"({"title":"Not Found"})"); };
  std::vector<RecordedRequest> recorded;
  std::atomic<size_t> accepted{0};

  Reply answer(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      recorded.push_back(request);
      auto found = routes.find({request.method, request.path()});
      handler = found != routes.end() ? found->second : fallback;
    }
    return handler(request);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      if (ec) co_return;
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      request.body = message.body();

      Reply reply = answer(request);
      if (reply.hang) reply.delay = std::chrono::hours(24);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), reply.delay);
        auto [timer_ec] = co_await timer.async_wait(use_tuple);
        if (timer_ec) co_return;
      }
      bhttp::response<bhttp::string_body> response;
      response.version(11);
      response.result(static_cast<unsigned>(reply.status));
      for (const auto& h : reply.headers) response.insert(h.name, h.value);
      response.body() = std::move(reply.body);
      response.keep_alive(message.keep_alive() && !reply.close);
      response.prepare_payload();
      auto [write_ec, written] = co_await bhttp::async_write(stream, response, use_tuple);
      if (write_ec || !response.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (!tls) {
      co_await serve(socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serve(stream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(loop, connection(std::move(socket)), asio::detached);
    }
  }
};

HttpServer::HttpServer(std::optional<TlsFiles> tls, uint16_t port) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate_chain);
    impl_->tls->use_private_key_file(tls->private_key, ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->loop.run(); });
}

HttpServer::~HttpServer() {
  impl_->loop.stop();
  impl_->thread.join();
}

uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

size_t HttpServer::connections_accepted() const { return impl_->accepted; }

}  // namespace parlox::lab
