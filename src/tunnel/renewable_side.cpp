#include "tunnel/renewable_side.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "netstack/socket.hpp"

namespace parlox::tunnel {

namespace detail {

// One UDP flow and its connection in the attached tunnel, which an attach replaces.
struct MovableFlow {
  MovableFlow(const asio::any_io_executor& executor, std::uint16_t port)
      : port(port), moved(executor, asio::steady_timer::time_point::max()) {}

  void move_to(std::shared_ptr<DatagramConn> next) {
    const auto before = std::exchange(conn, std::move(next));
    // A read waiting on the old connection ends with it and goes on with the new one.
    if (before) before->close();
    moved.cancel();
  }
  void close() {
    closed = true;
    move_to(nullptr);
  }

  const std::uint16_t port;
  std::shared_ptr<DatagramConn> conn;  // null: none in the attached tunnel
  asio::steady_timer moved;            // wakes a read that waits for a connection
  bool closed = false;
};

}  // namespace detail

namespace {

asio::awaitable<Result<>> failed(Error error) { co_return fail_with(std::move(error)); }

class MovableDatagramConn final : public DatagramConn {
 public:
  explicit MovableDatagramConn(std::shared_ptr<detail::MovableFlow> flow) : flow_(std::move(flow)) {}
  ~MovableDatagramConn() override { flow_->close(); }

  // A tunnel that goes away under a read does not end it: the read waits for the next one.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (flow_->closed) co_return fail_with(netstack::ErrClosed);
      const auto conn = flow_->conn;
      if (!conn) {
        flow_->moved.expires_at(asio::steady_timer::time_point::max());
        co_await flow_->moved.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto got = co_await conn->read(buffer);
      if (got) co_return got;
      // Its tunnel closed with no other attached yet: wait for one.
      if (conn == flow_->conn) flow_->conn.reset();
    }
  }
  bool more_waiting() const override { return flow_->conn && flow_->conn->more_waiting(); }
  // Not a coroutine of its own: a datagram through the attached tunnel costs no frame more
  // than the tunnel's write, which sends before it first waits, so no attach can close the
  // connection under it.
  asio::awaitable<Result<>> write(std::span<const std::uint8_t> datagram) override {
    if (flow_->closed) return failed(netstack::ErrClosed);
    if (!flow_->conn) return failed(Error("tunnel: no tunnel to send through"));
    return flow_->conn->write(datagram);
  }
  void close() override { flow_->close(); }

 private:
  std::shared_ptr<detail::MovableFlow> flow_;
};

Error no_tunnel() { return Error("tunnel: no tunnel to dial through"); }

}  // namespace

void RenewableSide::attach(std::shared_ptr<Side> tunnel, const asio::ip::address& host) {
  attached_ = Attached{std::move(tunnel), host};
  std::erase_if(flows_, [](const auto& flow) { return flow.expired(); });
  for (const auto& weak : flows_) {
    const auto flow = weak.lock();
    auto conn = attached_->side->dial_udp({host, flow->port});
    // A flow that cannot be dialed again waits for the next tunnel.
    flow->move_to(conn ? std::shared_ptr<DatagramConn>(std::move(*conn)) : nullptr);
  }
}

void RenewableSide::close() {
  attached_.reset();
  for (const auto& weak : flows_) {
    if (const auto flow = weak.lock()) flow->close();
  }
  flows_.clear();
}

asio::awaitable<Result<std::unique_ptr<Stream>>> RenewableSide::dial_tcp(Context ctx, Endpoint to) {
  if (!attached_) co_return fail_with(no_tunnel());
  // Held across the dial: an attach meanwhile must not pull the side from under it.
  const Attached through = *attached_;
  co_return co_await through.side->dial_tcp(std::move(ctx), {through.host, to.port});
}

Result<std::unique_ptr<DatagramConn>> RenewableSide::dial_udp(const Endpoint& to) {
  if (!attached_) return fail_with(no_tunnel());
  auto conn = attached_->side->dial_udp({attached_->host, to.port});
  if (!conn) return fail_with(conn.error());
  auto flow = std::make_shared<detail::MovableFlow>(executor_, to.port);
  flow->conn = std::move(*conn);
  if (flows_.size() >= sweep_at_) {
    std::erase_if(flows_, [](const auto& weak) { return weak.expired(); });
    sweep_at_ = std::max(kFirstSweep, 2 * flows_.size());
  }
  flows_.push_back(flow);
  return std::make_unique<MovableDatagramConn>(std::move(flow));
}

Result<std::unique_ptr<StreamListener>> RenewableSide::listen_tcp(const Endpoint& at) {
  return fail_with("tunnel: listen tcp " + to_string(at) + ": the tunnel side of a client only dials");
}

Result<std::unique_ptr<PacketEndpoint>> RenewableSide::listen_udp(const Endpoint& at) {
  return fail_with("tunnel: listen udp " + to_string(at) + ": the tunnel side of a client only dials");
}

}  // namespace parlox::tunnel
