#include "wireguard/udp_bind.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/net/asio_endpoint.hpp"
#include "base/net/udp_batch.hpp"
#include "base/udp_buffers.hpp"

namespace parlox::wireguard {

namespace asio = boost::asio;

namespace {

// A receiver that always finds datagrams waiting never suspends, and the loop's other
// tasks (the stack's output, the forwarders) would starve: it lets the loop run after
// this many.
constexpr std::size_t kReceivesBetweenYields = 32;
// Datagrams taken from the socket in one call, and handed to the device as one batch.
constexpr std::size_t kBatch = 32;

}  // namespace

struct UdpBind::Socket {
  explicit Socket(const asio::any_io_executor& executor) : socket(executor) {}

  // A batch into `buffers`: what is already waiting is taken without a trip through the
  // event loop, as the ICE connection does; only an empty socket waits. So a burst that
  // has arrived is handled back to back, and what it makes the stack send and the
  // forwarders write goes out once for the burst.
  asio::awaitable<boost::system::error_code> receive(std::span<const MutableBytes> buffers, std::size_t& count) {
    boost::system::error_code error;
    if (received_since_yield >= kReceivesBetweenYields) {
      received_since_yield = 0;
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    for (;;) {
      count = batch->receive(buffers, receptions, error);
      if (error != asio::error::would_block) break;
      received_since_yield = 0;
      co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return error;
    }
    received_since_yield += count;
    co_return error;
  }

  asio::ip::udp::socket socket;
  std::unique_ptr<net::UdpBatch> batch;
  std::array<net::Reception, kBatch> receptions{};
  std::array<net::Outgoing, net::UdpBatch::kMaxBatch> outgoing{};
  bool closed = false;
  std::size_t received_since_yield = 0;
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
  if (!ec) socket->batch = std::make_unique<net::UdpBatch>(socket->socket);
  if (ec) return fail_with("udp bind: listen on " + local.address().to_string() + " port " + std::to_string(port) + ": " + ec.message());
  const std::uint16_t bound = socket->socket.local_endpoint(ec).port();
  socket_ = socket;

  ReceiveFunc receive = [socket](std::span<const MutableBytes> buffers, std::span<std::size_t> sizes,
                                 std::span<BindEndpoint> endpoints) -> asio::awaitable<Result<std::size_t>> {
    if (socket->closed) co_return fail_with(ErrNetClosed);
    const std::size_t room = std::min({buffers.size(), sizes.size(), endpoints.size(), kBatch});
    std::size_t n = 0;
    const boost::system::error_code error = co_await socket->receive(buffers.first(room), n);
    if (socket->closed || error == asio::error::operation_aborted || error == asio::error::bad_descriptor) {
      co_return fail_with(ErrNetClosed);
    }
    if (error) co_return fail_with("udp bind: receive: " + error.message());
    for (std::size_t i = 0; i < n; ++i) {
      sizes[i] = socket->receptions[i].size;
      endpoints[i] = BindEndpoint(net::from_asio(socket->receptions[i].sender));
    }
    co_return n;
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
  Socket& s = *socket_;
  while (!datagrams.empty()) {
    const std::size_t n = std::min(datagrams.size(), s.outgoing.size());
    for (std::size_t i = 0; i < n; ++i) s.outgoing[i] = {datagrams[i], &destination};
    boost::system::error_code ec;
    const std::size_t sent = s.batch->send(std::span(s.outgoing.data(), n), ec);
    if (ec || sent == 0) return fail_with("udp bind: send to " + to.dst_to_string() + ": " + ec.message());
    datagrams = datagrams.subspan(sent);
  }
  return {};
}

std::size_t UdpBind::batch_size() const { return kBatch; }

Result<BindEndpoint> UdpBind::parse_endpoint(std::string_view text) {
  const auto endpoint = Endpoint::parse(text);
  if (!endpoint) return fail_with("udp bind: invalid endpoint " + quote(text));
  return BindEndpoint(*endpoint);
}

}  // namespace parlox::wireguard
