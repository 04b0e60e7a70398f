// The dialing side of a client's forwarders when the tunnel under them may be replaced: a
// lost path is renewed with a new tunnel (new key, new device, new stack, perhaps new tunnel
// addresses) while the loopback listeners stay open. Dials go through whichever tunnel is
// attached at the time. UDP flows dialed through it are moved to each newly attached tunnel,
// so a program that keeps sending from the same port carries on without noticing; TCP
// connections are not moved and end with the tunnel that carried them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "tunnel/sides.hpp"

namespace parlox::tunnel {

namespace detail {
struct MovableFlow;
}

class RenewableSide final : public Side {
 public:
  explicit RenewableSide(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // From now on dials go through `tunnel` to `host`, the far end's address in it; every
  // open UDP flow is dialed again there and leaves the tunnel it was on.
  void attach(std::shared_ptr<Side> tunnel, const asio::ip::address& host);
  // Ends every flow and lets go of the tunnel: the session is over. Dials fail from now on.
  void close();

  // Both dials reach the port asked for at the attached tunnel's host address; the address
  // asked for is not looked at, since every tunnel may give the host another one. With no
  // tunnel attached they fail.
  asio::awaitable<Result<std::unique_ptr<Stream>>> dial_tcp(Context ctx, Endpoint to) override;
  Result<std::unique_ptr<DatagramConn>> dial_udp(const Endpoint& to) override;
  // Only dials: the listeners stay on the other side.
  Result<std::unique_ptr<StreamListener>> listen_tcp(const Endpoint& at) override;
  Result<std::unique_ptr<PacketEndpoint>> listen_udp(const Endpoint& at) override;
  asio::any_io_executor executor() const override { return executor_; }

 private:
  struct Attached {
    std::shared_ptr<Side> side;
    asio::ip::address host;
  };

  asio::any_io_executor executor_;
  std::optional<Attached> attached_;
  // The flows to move at the next attach; a closed flow drops out then.
  std::vector<std::weak_ptr<detail::MovableFlow>> flows_;
  // Closed flows are swept out of `flows_` when it grows to this size, so that a long
  // session's turnover of flows does not grow it.
  std::size_t sweep_at_ = kFirstSweep;
  static constexpr std::size_t kFirstSweep = 64;
};

}  // namespace parlox::tunnel
