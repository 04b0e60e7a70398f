#include "lab/moonlight.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace parlox::lab {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What a Moonlight (GameStream) host answers at /serverinfo, shortened.
constexpr const char* kServerInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<root status_code=\"200\"><hostname>lab-host</hostname><appversion>7.1.431.-1</appversion>"
    "<GfeVersion>3.23.0.74</GfeVersion><uniqueid>0123456789ABCDEF</uniqueid><HttpsPort>47984</HttpsPort>"
    "<ExternalPort>47989</ExternalPort><mac>00:00:00:00:00:00</mac><PairStatus>0</PairStatus>"
    "<currentgame>0</currentgame><state>SUNSHINE_SERVER_FREE</state></root>\n";

// Programs that tests start must not inherit the server's sockets: a child holding the
// listener keeps it listening after the server has gone away.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

struct MoonlightServer::Impl {
  asio::io_context loop;
  tcp::acceptor acceptor{loop};
  tcp::endpoint local;  // kept: the acceptor closes when the server goes away
  std::thread thread;
  std::list<tcp::socket*> open;  // the loop thread's own

  std::atomic<size_t> accepted{0};
  std::atomic<size_t> answered{0};
  mutable std::mutex mu;
  std::chrono::milliseconds delay{0};
  int status = 200;
  std::optional<size_t> stop_at;  // answered count at which the server goes away
  std::vector<std::string> last_headers;
  bool last_body = false;

  // On the loop thread: no more accepting, every connection closed.
  void go_away() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (tcp::socket* socket : open) socket->close(ignored);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    const auto entry = open.insert(open.end(), &socket);
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
      if (ec) break;
      const auto& request = parser.get();
      std::chrono::milliseconds wait;
      int answer_status;
      {
        std::lock_guard lock(mu);
        last_headers.clear();
        for (const auto& field : request) {
          last_headers.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
        }
        last_body = !request.body().empty();
        wait = delay;
        answer_status = status;
      }
      if (wait.count() > 0) {
        asio::steady_timer timer(loop, wait);
        auto [timer_ec] = co_await timer.async_wait(use_tuple);
        if (timer_ec || !socket.is_open()) break;
      }
      bhttp::response<bhttp::string_body> response;
      response.version(11);
      const bool known = request.target() == "/serverinfo" || request.target().starts_with("/serverinfo?");
      response.result(static_cast<unsigned>(known ? answer_status : 404));
      if (response.result() == bhttp::status::ok) {
        response.set(bhttp::field::content_type, "application/xml");
        response.body() = kServerInfo;
      } else {
        response.set(bhttp::field::content_type, "text/plain");
        response.body() = std::string(response.reason()) + "\n";
      }
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [write_ec, written] = co_await bhttp::async_write(socket, response, use_tuple);
      if (write_ec) break;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        const size_t count = ++answered;
        stop = stop_at && count >= *stop_at;
      }
      if (stop) {
        go_away();
        break;
      }
      if (!response.keep_alive()) break;
    }
    open.erase(entry);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      close_on_exec(socket.native_handle());
      ++accepted;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
    }
  }
};

MoonlightServer::MoonlightServer(const std::string& ip, uint16_t port) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address(ip), port);
  impl_->acceptor.open(endpoint.protocol());
  close_on_exec(impl_->acceptor.native_handle());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->local = impl_->acceptor.local_endpoint();
  asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop.run(); });
}

MoonlightServer::~MoonlightServer() {
  impl_->loop.stop();
  impl_->thread.join();
}

uint16_t MoonlightServer::port() const { return impl_->local.port(); }

std::string MoonlightServer::address() const {
  const auto& endpoint = impl_->local;
  const std::string ip = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

void MoonlightServer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

void MoonlightServer::set_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
}

void MoonlightServer::stop_after(size_t answers) {
  std::lock_guard lock(impl_->mu);
  impl_->stop_at = impl_->answered + answers;
}

size_t MoonlightServer::connections_accepted() const { return impl_->accepted; }
size_t MoonlightServer::requests_answered() const { return impl_->answered; }

std::vector<std::string> MoonlightServer::last_request_headers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_headers;
}

bool MoonlightServer::last_request_had_body() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_body;
}

}  // namespace parlox::lab
