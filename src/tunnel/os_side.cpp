// The side over the operating system's sockets, on Asio. System errors become lower-case
// messages in the form "<op> <network> <endpoint>: <step>: <reason>"; the end of stream
// and the use of a socket this side closed become the stack's sentinels, so the relay
// tells them apart the same way on both sides.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstring>

#include "base/asio_context.hpp"
#include "base/dial.hpp"
#include "base/net/udp_batch.hpp"
#include "base/udp_buffers.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/sides.hpp"

namespace parlox::tunnel {
namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

Endpoint from_asio(const auto& e) { return {e.address(), e.port()}; }

Error io_error(bool closed, const error_code& ec) {
  if (ec == asio::error::eof) return netstack::ErrEof;
  if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return netstack::ErrClosed;
  return Error(net::lower_first(ec.message()));
}

// Sends one datagram at once when the socket has room, with no trip through the event
// loop, and waits for room only when there is none. A reply task so forwards everything
// the tunnel's reader has handed it in one go: the reader takes a burst of datagrams
// without a trip per datagram either, and a task that went round the loop for each one
// would fall behind it. The socket must be in non-blocking mode.
template <class TrySend, class AsyncSend>
asio::awaitable<error_code> send_datagram(TrySend try_send, AsyncSend async_send) {
  error_code ec;
  try_send(ec);
  if (ec != asio::error::would_block) co_return ec;
  auto [waited, n] = co_await async_send();
  (void)n;
  co_return waited;
}

// A socket or acceptor that remembers whether this side closed it: an operation that the
// close ends reports the stack's ErrClosed rather than "operation aborted".
template <class Handle>
struct Owned {
  Handle handle;
  bool closed = false;

  void close() {
    closed = true;
    error_code ignored;
    handle.close(ignored);
  }
  Error error(const error_code& ec) const { return io_error(closed, ec); }
};

class OsStream final : public Stream {
 public:
  explicit OsStream(tcp::socket socket) : socket_{std::move(socket)} {
    error_code ignored;
    // Small requests and answers (RTSP, HTTP) go out at once.
    socket_.handle.set_option(tcp::no_delay(true), ignored);
    remote_ = from_asio(socket_.handle.remote_endpoint(ignored));
  }
  ~OsStream() override { close(); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await socket_.handle.async_read_some(asio::buffer(buffer.data(), buffer.size()), kNoThrow);
    if (ec && n == 0) co_return fail_with(socket_.error(ec));
    co_return n;
  }
  asio::awaitable<Result<>> write(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(socket_.handle, asio::buffer(data.data(), data.size()), kNoThrow);
    (void)n;
    if (ec) co_return fail_with(socket_.error(ec));
    co_return Result<>{};
  }
  Result<> close_write() override {
    error_code ec;
    socket_.handle.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return fail_with(socket_.error(ec));
    return {};
  }
  void close() override { socket_.close(); }
  // A zero linger turns the close into a reset.
  void abort() override {
    error_code ignored;
    socket_.handle.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close();
  }
  Endpoint remote_endpoint() const override { return remote_; }

 private:
  Owned<tcp::socket> socket_;
  Endpoint remote_;
};

class OsListener final : public StreamListener {
 public:
  explicit OsListener(tcp::acceptor acceptor) : acceptor_{std::move(acceptor)} {
    error_code ignored;
    local_ = from_asio(acceptor_.handle.local_endpoint(ignored));
  }
  ~OsListener() override { close(); }

  asio::awaitable<Result<std::unique_ptr<Stream>>> accept() override {
    auto [ec, socket] = co_await acceptor_.handle.async_accept(kNoThrow);
    if (ec) co_return fail_with(acceptor_.error(ec));
    co_return std::make_unique<OsStream>(std::move(socket));
  }
  void close() override { acceptor_.close(); }
  Endpoint local_endpoint() const override { return local_; }

 private:
  Owned<tcp::acceptor> acceptor_;
  Endpoint local_;
};

// Datagrams taken from a socket a batch at a time and handed out one by one: a dialed
// service (a game's video) sends in bursts, and a burst costs one system call rather than
// two per datagram (the receive, and the one that finds the socket empty before a wait).
// The buffers are made at the first read and their pages cost memory only once used.
class ReceivedBatch {
 public:
  static constexpr std::size_t kSlots = 8;

  explicit ReceivedBatch(udp::socket& socket) : batch_(socket) {}

  bool empty() const { return next_ == count_; }
  // Takes what is waiting into the slots: would_block when nothing is.
  error_code fill() {
    if (!storage_) {
      storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * kDatagramBuffer);
      for (std::size_t i = 0; i < kSlots; ++i) slots_[i] = std::span(storage_.get() + i * kDatagramBuffer, kDatagramBuffer);
    }
    error_code ec;
    count_ = batch_.receive(slots_, receptions_, ec);
    next_ = 0;
    drained_ = !ec && count_ < kSlots;
    return ec;
  }
  // The next datagram into `buffer`, cut to its size as a read would.
  std::size_t take(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(receptions_[next_].size, buffer.size());
    std::memcpy(buffer.data(), slots_[next_].data(), n);
    ++next_;
    return n;
  }
  // The last fill found the socket empty once it had taken what it did.
  bool drained() const { return drained_; }
  void waited() { drained_ = false; }

 private:
  net::UdpBatch batch_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<std::span<std::uint8_t>, kSlots> slots_{};
  std::array<net::Reception, kSlots> receptions_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  bool drained_ = false;
};

class OsDatagramConn final : public DatagramConn {
 public:
  explicit OsDatagramConn(udp::socket socket) : socket_{std::move(socket)}, received_(socket_.handle) {
    error_code ignored;
    socket_.handle.non_blocking(true, ignored);
  }
  ~OsDatagramConn() override { close(); }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    while (received_.empty()) {
      error_code ec = received_.drained() ? error_code(asio::error::would_block) : received_.fill();
      if (ec == asio::error::would_block) {
        received_.waited();
        auto [waited] = co_await socket_.handle.async_wait(udp::socket::wait_read, kNoThrow);
        ec = waited;
      }
      if (ec) co_return fail_with(socket_.error(ec));
    }
    co_return received_.take(buffer);
  }
  bool more_waiting() const override { return !received_.empty(); }
  asio::awaitable<Result<>> write(std::span<const std::uint8_t> datagram) override {
    const auto bytes = asio::buffer(datagram.data(), datagram.size());
    const error_code ec = co_await send_datagram([&](error_code& e) { socket_.handle.send(bytes, 0, e); },
                                                 [&] { return socket_.handle.async_send(bytes, kNoThrow); });
    if (ec) co_return fail_with(socket_.error(ec));
    co_return Result<>{};
  }
  void close() override { socket_.close(); }

 private:
  Owned<udp::socket> socket_;
  ReceivedBatch received_;
};

// The datagrams a packet endpoint sends to its clients, gathered: a reply task forwarding a
// burst from the tunnel says that more follows (more_follows), and the burst leaves in one
// call, segmented where the system can, with its last datagram. A datagram with nothing
// gathered before it goes at once, as does one too long for a slot (after those before it).
class GatheredSends {
 public:
  static constexpr std::size_t kSlots = net::UdpBatch::kMaxBatch;
  // Room for a datagram of an MTU of 1500; longer ones go alone.
  static constexpr std::size_t kSlotBytes = 1500;

  explicit GatheredSends(udp::socket& socket)
      : socket_(socket), batch_(socket), storage_(std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * kSlotBytes)) {}

  // Holds `datagram` (`hold`: more follows) or sends it with what is held; it must fit a
  // slot. would_block: the socket is full, and what it did not take (this datagram among
  // them) stays held: the caller waits for room and calls `send_held` until it gives
  // something else.
  error_code send(std::span<const std::uint8_t> datagram, const udp::endpoint& to, bool hold) {
    if (count_ == 0 && !hold) {
      error_code ec;
      socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
      if (ec == asio::error::would_block) take(datagram, to);
      return ec;
    }
    take(datagram, to);
    if (hold && count_ < kSlots) return {};
    return send_held();
  }

  // Sends what is held, as far as the socket takes it.
  error_code send_held() {
    if (count_ == 0) return {};
    error_code ec;
    const std::size_t sent = batch_.send(std::span(outgoing_.data(), count_), ec);
    if (ec && ec != asio::error::would_block) return drop(ec);
    // What the socket did not take moves to the front, slots and all.
    for (std::size_t i = sent; i < count_; ++i) {
      std::swap(slots_[i - sent], slots_[i]);
      outgoing_[i - sent] = outgoing_[i];
    }
    count_ -= sent;
    return ec;
  }

 private:
  void take(std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
    std::uint8_t* slot = storage_.get() + slots_[count_] * kSlotBytes;
    std::memcpy(slot, datagram.data(), datagram.size());
    destinations_[slots_[count_]] = to;
    outgoing_[count_] = {std::span<const std::uint8_t>(slot, datagram.size()), &destinations_[slots_[count_]]};
    ++count_;
  }
  error_code drop(const error_code& ec) {
    count_ = 0;
    return ec;
  }

  udp::socket& socket_;
  net::UdpBatch batch_;
  std::unique_ptr<std::uint8_t[]> storage_;
  // Which slot each held datagram is in, in order.
  std::array<std::size_t, kSlots> slots_ = [] {
    std::array<std::size_t, kSlots> order{};
    for (std::size_t i = 0; i < kSlots; ++i) order[i] = i;
    return order;
  }();
  std::array<udp::endpoint, kSlots> destinations_{};
  std::array<net::Outgoing, kSlots> outgoing_{};
  std::size_t count_ = 0;
};

class OsPacketEndpoint final : public PacketEndpoint {
 public:
  explicit OsPacketEndpoint(udp::socket socket) : socket_{std::move(socket)}, sends_(socket_.handle) {
    error_code ignored;
    socket_.handle.non_blocking(true, ignored);
    local_ = from_asio(socket_.handle.local_endpoint(ignored));
  }
  ~OsPacketEndpoint() override { close(); }

  asio::awaitable<Result<Received>> read_from(std::span<std::uint8_t> buffer) override {
    auto [ec, n] =
        co_await socket_.handle.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender_, kNoThrow);
    if (ec) co_return fail_with(socket_.error(ec));
    co_return Received{n, from_asio(sender_)};
  }
  asio::awaitable<Result<>> write_to(std::span<const std::uint8_t> datagram, const Endpoint& to) override {
    const udp::endpoint destination(to.ip, to.port);
    const bool hold = std::exchange(hold_next_, false);
    const bool fits = datagram.size() <= GatheredSends::kSlotBytes;
    error_code ec = fits ? sends_.send(datagram, destination, hold) : sends_.send_held();
    while (ec == asio::error::would_block) ec = co_await send_held_when_room();
    if (!ec && !fits) {
      // Too long to hold: alone, after those before it.
      const auto bytes = asio::buffer(datagram.data(), datagram.size());
      ec = co_await send_datagram([&](error_code& e) { socket_.handle.send_to(bytes, destination, 0, e); },
                                  [&] { return socket_.handle.async_send_to(bytes, destination, kNoThrow); });
    }
    if (ec) co_return fail_with(socket_.error(ec));
    co_return Result<>{};
  }
  void more_follows() override { hold_next_ = true; }
  void close() override { socket_.close(); }
  Endpoint local_endpoint() const override { return local_; }

 private:
  asio::awaitable<error_code> send_held_when_room() {
    auto [waited] = co_await socket_.handle.async_wait(udp::socket::wait_write, kNoThrow);
    co_return waited ? waited : sends_.send_held();
  }

  Owned<udp::socket> socket_;
  GatheredSends sends_;
  bool hold_next_ = false;
  udp::endpoint sender_;
  Endpoint local_;
};

std::string failed(std::string_view op, const Endpoint& e, std::string_view step, const error_code& ec) {
  return std::string(op) + " " + to_string(e) + ": " + std::string(step) + ": " + net::lower_first(ec.message());
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Stream>>> OsSide::dial_tcp(Context ctx, Endpoint to) {
  if (auto err = ctx.err()) co_return fail_with(Error::wrap("dial tcp " + to_string(to), *err));
  const tcp::endpoint remote(to.ip, to.port);
  tcp::socket socket(executor_);
  error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec && source_ip) socket.bind(tcp::endpoint(*source_ip, 0), ec);
  if (ec) co_return fail_with(failed("dial tcp", to, "bind", ec));
  {
    ContextWatch watch(executor_, ctx, [&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    auto [connect_ec] = co_await socket.async_connect(remote, kNoThrow);
    ec = connect_ec;
  }
  if (auto err = ctx.err()) co_return fail_with(Error::wrap("dial tcp " + to_string(to), *err));
  if (ec) co_return fail_with(failed("dial tcp", to, "connect", ec));
  co_return std::make_unique<OsStream>(std::move(socket));
}

Result<std::unique_ptr<DatagramConn>> OsSide::dial_udp(const Endpoint& to) {
  const udp::endpoint remote(to.ip, to.port);
  udp::socket socket(executor_);
  error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec && source_ip) socket.bind(udp::endpoint(*source_ip, 0), ec);
  if (ec) return fail_with(failed("dial udp", to, "bind", ec));
  socket.connect(remote, ec);
  if (ec) return fail_with(failed("dial udp", to, "connect", ec));
  // Video comes back on this socket in bursts.
  enlarge_buffers(socket);
  return std::make_unique<OsDatagramConn>(std::move(socket));
}

Result<std::unique_ptr<StreamListener>> OsSide::listen_tcp(const Endpoint& at) {
  const tcp::endpoint local(at.ip, at.port);
  tcp::acceptor acceptor(executor_);
  error_code ec;
  acceptor.open(local.protocol(), ec);
  if (ec) return fail_with(failed("listen tcp", at, "socket", ec));
  // A port left in TIME_WAIT by an earlier run may be listened on again; one held by a
  // listening socket still may not. Windows' SO_REUSEADDR would let this listener take a
  // port that another program listens on; there exclusive use refuses that instead, and
  // TIME_WAIT does not hold a port against a listener.
#ifdef _WIN32
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(local, ec);
  if (ec) return fail_with(failed("listen tcp", at, "bind", ec));
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return fail_with(failed("listen tcp", at, "listen", ec));
  return std::make_unique<OsListener>(std::move(acceptor));
}

Result<std::unique_ptr<PacketEndpoint>> OsSide::listen_udp(const Endpoint& at) {
  const udp::endpoint local(at.ip, at.port);
  udp::socket socket(executor_);
  error_code ec;
  socket.open(local.protocol(), ec);
  if (ec) return fail_with(failed("listen udp", at, "socket", ec));
  socket.bind(local, ec);
  if (ec) return fail_with(failed("listen udp", at, "bind", ec));
  enlarge_buffers(socket);
  ignore_unreachable_reports(socket);
  return std::make_unique<OsPacketEndpoint>(std::move(socket));
}

}  // namespace parlox::tunnel
