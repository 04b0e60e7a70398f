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
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "base/event.hpp"

namespace parlox::lab {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Child processes that tests start must not inherit the server's sockets (or keep them alive).
template <class Socket>
void keep_from_children(Socket& socket) {
#ifdef _WIN32
  const SOCKET handle = socket.native_handle();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#else
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "/sessions/*/stop" matches "/sessions/abc/stop": a "*" segment matches any one segment.
bool path_matches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() && !path.empty()) {
    const size_t p_end = pattern.find('/', 1), q_end = path.find('/', 1);
    const std::string_view p_seg = pattern.substr(0, p_end), q_seg = path.substr(0, q_end);
    if (p_seg != "/*" && p_seg != q_seg) return false;
    if (p_seg == "/*" && q_seg.size() < 2) return false;
    pattern = p_end == std::string_view::npos ? std::string_view{} : pattern.substr(p_end);
    path = q_end == std::string_view::npos ? std::string_view{} : path.substr(q_end);
  }
  return pattern.empty() && path.empty();
}

}  // namespace

// ---- WebSocket peers -------------------------------------------------------------------

struct WsPeer::State {
  struct Text {
    std::string data;
  };
  struct Binary {
    std::string data;
  };
  struct Close {
    uint16_t code;
    std::string reason;
  };
  struct Drop {};
  using Outgoing = std::variant<Text, Binary, Close, Drop>;

  State(tcp::socket socket, RecordedRequest request)
      : ws(std::move(socket)), wake(ws.get_executor()), handshake(std::move(request)) {}

  websocket::stream<tcp::socket> ws;
  Event wake;  // notified when something is queued
  std::deque<Outgoing> queue;
  RecordedRequest handshake;

  mutable std::mutex mu;
  mutable std::condition_variable ended_cv;
  bool ended = false;
  uint16_t close_code = 0;

  void enqueue(Outgoing item) {
    asio::post(ws.get_executor(), [this, item = std::move(item)]() mutable {
      queue.push_back(std::move(item));
      wake.notify();
    });
  }

  void finish(uint16_t code) {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    close_code = code;
    ended_cv.notify_all();
  }

  asio::awaitable<void> read_until_closed() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) break;
      buffer.clear();
    }
    finish(ws.reason().code);
    wake.notify();
  }

  asio::awaitable<void> write_queued() {
    for (;;) {
      while (!queue.empty()) {
        Outgoing item = std::move(queue.front());
        queue.pop_front();
        boost::system::error_code ec;
        if (auto* text = std::get_if<Text>(&item)) {
          ws.text(true);
          std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(text->data), use_tuple);
        } else if (auto* binary = std::get_if<Binary>(&item)) {
          ws.binary(true);
          std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(binary->data), use_tuple);
        } else if (auto* close = std::get_if<Close>(&item)) {
          std::tie(ec) = co_await ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(close->code), close->reason), use_tuple);
          co_return;
        } else {
          boost::system::error_code ignored;
          beast::get_lowest_layer(ws).close(ignored);
          co_return;
        }
        if (ec) co_return;
      }
      {
        std::lock_guard lock(mu);
        if (ended) co_return;
      }
      co_await wake.wait();
    }
  }
};

const RecordedRequest& WsPeer::handshake() const { return state_->handshake; }
void WsPeer::send_text(std::string message) { state_->enqueue(State::Text{std::move(message)}); }
void WsPeer::send_binary(std::string message) { state_->enqueue(State::Binary{std::move(message)}); }
void WsPeer::close(uint16_t code, std::string reason) { state_->enqueue(State::Close{code, std::move(reason)}); }
void WsPeer::drop() { state_->enqueue(State::Drop{}); }

bool WsPeer::ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

std::optional<uint16_t> WsPeer::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  if (!state_->ended_cv.wait_for(lock, timeout, [this] { return state_->ended; })) return std::nullopt;
  return state_->close_code;
}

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
  std::vector<std::tuple<std::string, std::string, Handler>> routes;  // later routes win
  std::map<std::string, Handler> websocket_gates;
  std::deque<std::shared_ptr<WsPeer>> new_peers;
  std::vector<std::shared_ptr<WsPeer>> all_peers;
  std::condition_variable peer_cv;
  Handler fallback = [](const RecordedRequest&) { return Reply::json(404, R"({"title":"Not Found"})"); };
  std::vector<RecordedRequest> recorded;
  std::atomic<size_t> accepted{0};
  std::string public_url;  // empty: made from the listening address

  Reply answer(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      recorded.push_back(request);
      handler = fallback;
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (std::get<0>(*it) == request.method && path_matches(std::get<1>(*it), request.path())) {
          handler = std::get<2>(*it);
          break;
        }
      }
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

      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        if (websocket::is_upgrade(message)) {
          auto peer = co_await upgrade(stream, request, parser.release());
          if (peer) co_await run_peer(peer);
          co_return;
        }
      }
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

  // The gate's answer to an upgrade: a peer when it accepted, after the refusal otherwise.
  asio::awaitable<std::shared_ptr<WsPeer::State>> upgrade(tcp::socket& socket, RecordedRequest request,
                                                          bhttp::request<bhttp::string_body> message) {
    Handler gate;
    {
      std::lock_guard lock(mu);
      recorded.push_back(request);
      auto found = websocket_gates.find(request.path());
      if (found != websocket_gates.end()) gate = found->second;
    }
    Reply reply = gate ? gate(request) : Reply::json(404, R"({"title":"Not Found"})");
    if (reply.hang) reply.delay = std::chrono::hours(24);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), reply.delay);
      co_await timer.async_wait(use_tuple);
    }
    if (reply.status != 101) {
      bhttp::response<bhttp::string_body> refusal;
      refusal.version(11);
      refusal.result(static_cast<unsigned>(reply.status));
      for (const auto& h : reply.headers) refusal.insert(h.name, h.value);
      refusal.body() = std::move(reply.body);
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await bhttp::async_write(socket, refusal, use_tuple);
      co_return nullptr;
    }
    auto state = std::make_shared<WsPeer::State>(std::move(socket), std::move(request));
    auto [ec] = co_await state->ws.async_accept(message, use_tuple);
    if (ec) co_return nullptr;
    co_return state;
  }

  asio::awaitable<void> run_peer(std::shared_ptr<WsPeer::State> state) {
    {
      std::lock_guard lock(mu);
      new_peers.push_back(std::make_shared<WsPeer>(state));
      all_peers.push_back(new_peers.back());
    }
    peer_cv.notify_all();
    asio::co_spawn(loop, [state]() -> asio::awaitable<void> { co_await state->read_until_closed(); }, asio::detached);
    // The reader keeps the peer alive after the writer is done, until the client is.
    co_await state->write_queued();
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
      keep_from_children(socket);
      ++accepted;
      asio::co_spawn(loop, connection(std::move(socket)), asio::detached);
    }
  }
};

HttpServer::HttpServer(std::optional<TlsFiles> tls, uint16_t port, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate_chain);
    impl_->tls->use_private_key_file(tls->private_key, ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol());
  keep_from_children(impl_->acceptor);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->loop.run(); });
}

Handler RouteGuard::wrap(Handler handler) const {
  return [state = state_, handler = std::move(handler)](const RecordedRequest& request) {
    std::lock_guard lock(state->mu);
    if (!state->open) return Reply::json(503, R"({"title":"Service Unavailable"})");
    return handler(request);
  };
}

void RouteGuard::close() {
  std::lock_guard lock(state_->mu);
  state_->open = false;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  impl_->loop.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::url() const {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->public_url.empty()) return impl_->public_url;
  }
  const auto address = impl_->acceptor.local_endpoint().address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(impl_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(port());
}

void HttpServer::set_public_url(std::string url) {
  std::lock_guard lock(impl_->mu);
  impl_->public_url = std::move(url);
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.emplace_back(std::move(method), std::move(path), std::move(handler));
}

void HttpServer::websocket(std::string path, Handler gate) {
  std::lock_guard lock(impl_->mu);
  impl_->websocket_gates[std::move(path)] = std::move(gate);
}

std::vector<std::shared_ptr<WsPeer>> HttpServer::peers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->all_peers;
}

std::shared_ptr<WsPeer> HttpServer::wait_for_peer(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->peer_cv.wait_for(lock, timeout, [this] { return !impl_->new_peers.empty(); })) return nullptr;
  auto peer = impl_->new_peers.front();
  impl_->new_peers.pop_front();
  return peer;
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
