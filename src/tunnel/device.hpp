// A running tunnel: the userspace stack with this side's tunnel address, the WireGuard
// device over the ICE connection with the host agent as its one peer, and the bind
// between them. The connection run owns it and closes it once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/log.hpp"
#include "ice/conn.hpp"
#include "netstack/stack.hpp"
#include "tunnel/bind.hpp"
#include "tunnel/keys.hpp"
#include "wireguard/engine.hpp"

namespace parlox::tunnel {

inline constexpr std::size_t kTunnelMtu = 1280;
inline constexpr int kPersistentKeepaliveSeconds = 15;

struct Device {
  std::unique_ptr<netstack::Stack> net;
  std::unique_ptr<wireguard::Engine> dev;
  std::shared_ptr<IceBind> bind;

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() { close(); }

  // Closes the WireGuard device (the stack with every connection and listener in it, and
  // the bind), then shuts the bind down, which closes the ICE agent. Errors are not
  // reported; a second call does nothing more.
  void close();
  // Ends once the WireGuard device has closed, whatever closed it.
  Context wait() const;
  // When the handshake with the host last completed, if it has. From the device's task.
  std::optional<wireguard::TimePoint> last_handshake() const;
};

// The device's configuration: private key, replace_peers, the host's key, the fixed
// endpoint, the agent's address as a host route, and a keepalive every 15 seconds. The key
// is written straight into a buffer sized for the whole text, which is wiped when it goes.
SecretText device_config(const KeyPair& keys, std::string_view host_key_hex, const boost::asio::ip::address& agent);

// Makes the stack and the device over `conn`, configures it and brings it up. On failure
// nothing is left behind but the ICE agent, which the caller closes. `logger` may be null.
boost::asio::awaitable<Result<std::unique_ptr<Device>>> up(const boost::asio::any_io_executor& executor,
                                                           std::shared_ptr<ice::Conn> conn,
                                                           std::string host_public_key_base64,
                                                           boost::asio::ip::address local,
                                                           boost::asio::ip::address agent, KeyPair keys,
                                                           const Logger* logger);
// The same with the device's timings given, which tests shorten; the device's MTU is
// always the tunnel's (kTunnelMtu). `before_up` is handed the stack before the device
// takes the first packet: a side that serves (the host's end) opens its listeners there,
// so that a connection made as soon as the handshake ends finds them.
boost::asio::awaitable<Result<std::unique_ptr<Device>>> up(const boost::asio::any_io_executor& executor,
                                                           std::shared_ptr<ice::Conn> conn,
                                                           std::string host_public_key_base64,
                                                           boost::asio::ip::address local,
                                                           boost::asio::ip::address agent, KeyPair keys,
                                                           const Logger* logger,
                                                           wireguard::EngineOptions engine_options,
                                                           std::function<void(netstack::Stack&)> before_up = {});

}  // namespace parlox::tunnel
