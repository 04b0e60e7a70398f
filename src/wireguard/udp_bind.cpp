#include "wireguard/udp_bind.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/net/asio_endpoint.hpp"
#include "base/udp_buffers.hpp"

namespace parlox::wireguard {

namespace asio = boost::asio;

namespace {

// A receiver that always finds a datagram waiting never suspends, and the loop's other
// tasks (the stack's output, the forwarders) would starve: it lets the loop run after
// this many.
constexpr int kReceivesBetweenYields = 32;

}  // namespace

struct UdpBind::Socket {
  explicit Socket(const asio::any_io_executor& executor) : socket(executor) {}

  // One datagram into `buffer`: what is already waiting is taken with a non-blocking
  // receive, with no trip through the event loop, as the ICE connection does; only an
  // empty socket waits. So a burst that has arrived is handled back to back, and what it
  // makes the stack send and the forwarders write goes out once for the burst.
  asio::awaitable<boost::system::error_code> receive(MutableBytes buffer, asio::ip::udp::endpoint& from,
                                                     std::size_t& size) {
    boost::system::error_code error;
    if (receives_since_yield < kReceivesBetweenYields) {
      size = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, error);
      if (error != asio::error::would_block) {
        ++receives_since_yield;
        co_return error;
      }
    } else {
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    receives_since_yield = 0;
    size = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                              asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  asio::ip::udp::socket socket;
  bool closed = false;
  int receives_since_yield = 0;
};

std::shared_ptr<UdpBind> UdpBind::make(const asio::any_io_executor& executor, const asio::ip::address& local) {
  return std::shared_ptr<UdpBind>(new UdpBind(executor, local));
}

UdpBind::UdpBind(const asio::any_io_executor& executor, const asio::ip::address& local)
    : executor_(executor), local_(local) {}

UdpBind::~UdpBind() { (void)close(); }

Result<BindOpened> UdpBind::open(std::uint16_t port) {
  if (socket_ && !socket_->closed) return fail_with("udp bind: already open");
  auto socket = std::make_shared<Socket>(executor_);
  boost::system::error_code ec;
  const asio::ip::udp::endpoint local(local_, port);
  socket->socket.open(local.protocol(), ec);
  if (!ec) socket->socket.bind(local, ec);
  if (!ec) socket->socket.non_blocking(true, ec);
  if (!ec) enlarge_buffers(socket->socket);
  if (!ec) ignore_unreachable_reports(socket->socket);
  if (ec) return fail_with("udp bind: listen on " + local.address().to_string() + " port " + std::to_string(port) + ": " + ec.message());
  const std::uint16_t bound = socket->socket.local_endpoint(ec).port();
  socket_ = socket;

  ReceiveFunc receive = [socket](std::span<const MutableBytes> buffers, std::span<std::size_t> sizes,
                                 std::span<BindEndpoint> endpoints) -> asio::awaitable<Result<std::size_t>> {
    if (socket->closed) co_return fail_with(ErrNetClosed);
    asio::ip::udp::endpoint from;
    std::size_t n = 0;
    const boost::system::error_code error = co_await socket->receive(buffers[0], from, n);
    if (socket->closed || error == asio::error::operation_aborted || error == asio::error::bad_descriptor) {
      co_return fail_with(ErrNetClosed);
    }
    if (error) co_return fail_with("udp bind: receive: " + error.message());
    sizes[0] = n;
    endpoints[0] = BindEndpoint(net::from_asio(from));
    co_return std::size_t{1};
  };
  return BindOpened{{std::move(receive)}, bound};
}

Result<> UdpBind::close() {
  if (socket_) {
    socket_->closed = true;
    boost::system::error_code ignored;
    socket_->socket.close(ignored);
  }
  return {};
}

Result<> UdpBind::send(std::span<const Bytes> datagrams, const BindEndpoint& to) {
  if (!socket_ || socket_->closed) return fail_with(ErrNetClosed);
  const asio::ip::udp::endpoint destination = net::to_asio(to.destination());
  for (const Bytes& d : datagrams) {
    boost::system::error_code ec;
    socket_->socket.send_to(asio::buffer(d.data(), d.size()), destination, 0, ec);
    if (ec) return fail_with("udp bind: send to " + to.dst_to_string() + ": " + ec.message());
  }
  return {};
}

Result<BindEndpoint> UdpBind::parse_endpoint(std::string_view text) {
  const auto endpoint = Endpoint::parse(text);
  if (!endpoint) return fail_with("udp bind: invalid endpoint " + quote(text));
  return BindEndpoint(*endpoint);
}

}  // namespace parlox::wireguard
