// WireGuard's transport over the ICE connection. The device sees a single peer endpoint,
// [fd00::1]:51820, whatever path ICE selected: every datagram goes to the selected pair,
// and every datagram received is attributed to that endpoint.
#pragma once

#include <memory>
#include <mutex>

#include "ice/conn.hpp"
#include "wireguard/bind.hpp"

namespace parlox::tunnel {

// The one endpoint the bind knows: kFixedEndpoint of keys.hpp.
using IceEndpoint = wireguard::BindEndpoint;
IceEndpoint fixed_ice_endpoint();

class IceBind final : public wireguard::Bind, public std::enable_shared_from_this<IceBind> {
 public:
  explicit IceBind(std::shared_ptr<ice::Conn> conn) : conn_(std::move(conn)) {}

  // Open: one receive function and the fixed endpoint's port, whatever port was asked for;
  // reads wait without limit again.
  Result<wireguard::BindOpened> open(std::uint16_t port) override;
  // Close: a read in progress returns at once and every read fails until the next open.
  // The ICE connection stays open: the device closes and reopens its transport at each
  // bring-up, and that must not end the tunnel.
  Result<> close() override;
  // Each datagram in order; the first write error stops the rest and is given back.
  Result<> send(std::span<const wireguard::Bytes> datagrams, const wireguard::BindEndpoint& to) override;
  Result<wireguard::BindEndpoint> parse_endpoint(std::string_view text) override;
  std::size_t batch_size() const override { return 1; }

  // Close, then close the ICE agent behind the connection. Called by Device::Close only.
  Result<> shutdown();

 private:
  boost::asio::awaitable<Result<std::size_t>> receive(std::span<const wireguard::MutableBytes> buffers,
                                                      std::span<std::size_t> sizes,
                                                      std::span<wireguard::BindEndpoint> endpoints);

  const std::shared_ptr<ice::Conn> conn_;
  // Guards closed_ only; never held across a read.
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace parlox::tunnel
