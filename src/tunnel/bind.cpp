/*
 * Carries WireGuard datagrams over one ICE connection, turning the device's open and close into a
 * flag and a read deadline. open() clears both and hands out the receive function; close() sets
 * both, so a waiting read wakes, sees the flag and reports ErrNetClosed. shutdown() also closes
 * the connection.
 */
#include "tunnel/bind.hpp"

#include "tunnel/keys.hpp"

namespace parlox::tunnel {

IceEndpoint fixed_ice_endpoint() { return IceEndpoint(kFixedEndpoint); }

Result<wireguard::BindOpened> IceBind::open(std::uint16_t) {
  {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  conn_->set_read_deadline(std::nullopt);
  // The captured shared_ptr keeps this bind alive while the device holds the function, so the bind
  // must already be owned by a shared_ptr.
  wireguard::ReceiveFunc receive = [self = shared_from_this()](std::span<const wireguard::MutableBytes> buffers,
                                                               std::span<std::size_t> sizes,
                                                               std::span<wireguard::BindEndpoint> endpoints) {
    return self->receive(buffers, sizes, endpoints);
  };
  return wireguard::BindOpened{{std::move(receive)}, kFixedEndpoint.port};
}

Result<> IceBind::close() {
  {
    std::lock_guard lock(mu_);
    // Set before the deadline moves: a read woken by it must find the flag, or its timeout would
    // reach the device as an ordinary error.
    closed_ = true;
  }
  conn_->set_read_deadline(ice::Clock::now());
  return {};
}

Result<> IceBind::send(std::span<const wireguard::Bytes> datagrams, const wireguard::BindEndpoint&) {
  for (const wireguard::Bytes& datagram : datagrams) {
    if (auto written = conn_->write(datagram); !written) return written;
  }
  return {};
}

Result<wireguard::BindEndpoint> IceBind::parse_endpoint(std::string_view) { return fixed_ice_endpoint(); }

Result<> IceBind::shutdown() {
  (void)close();
  conn_->close();
  return {};
}

boost::asio::awaitable<Result<std::size_t>> IceBind::receive(std::span<const wireguard::MutableBytes> buffers,
                                                             std::span<std::size_t> sizes,
                                                             std::span<wireguard::BindEndpoint> endpoints) {
  // The device always offers a buffer; without one the contract is broken.
  if (buffers.empty() || sizes.empty() || endpoints.empty()) std::abort();
  auto n = co_await conn_->read(buffers[0]);
  if (n) {
    // The byte count goes in the first size slot; the returned 1 counts datagrams.
    sizes[0] = *n;
    endpoints[0] = fixed_ice_endpoint();
    co_return std::size_t{1};
  }
  bool closed = false;
  {
    // Checked after the await, since close() may run while the read waits.
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  // A closed transport, or a connection that has ended, ends the device's receive task.
  if (closed || is(n.error(), ice::ErrConnClosed) || is(n.error(), wireguard::ErrNetClosed)) {
    co_return fail_with(wireguard::ErrNetClosed);
  }
  co_return fail_with(n.error());
}

}  // namespace parlox::tunnel
