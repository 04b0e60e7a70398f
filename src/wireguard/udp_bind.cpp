#include "wireguard/udp_bind.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/net/asio_endpoint.hpp"
#include "base/udp_buffers.hpp"

namespace parlox::wireguard {

namespace asio = boost::asio;

struct UdpBind::Socket {
  explicit Socket(const asio::any_io_executor& executor) : socket(executor) {}
  asio::ip::udp::socket socket;
  bool closed = false;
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
  if (!ec) enlarge_buffers(socket->socket);
  if (!ec) ignore_unreachable_reports(socket->socket);
  if (ec) return fail_with("udp bind: listen on " + local.address().to_string() + " port " + std::to_string(port) + ": " + ec.message());
  const std::uint16_t bound = socket->socket.local_endpoint(ec).port();
  socket_ = socket;

  ReceiveFunc receive = [socket](std::span<const MutableBytes> buffers, std::span<std::size_t> sizes,
                                 std::span<BindEndpoint> endpoints) -> asio::awaitable<Result<std::size_t>> {
    if (socket->closed) co_return fail_with(ErrNetClosed);
    asio::ip::udp::endpoint from;
    boost::system::error_code error;
    const std::size_t n = co_await socket->socket.async_receive_from(
        asio::buffer(buffers[0].data(), buffers[0].size()), from, asio::redirect_error(asio::use_awaitable, error));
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
