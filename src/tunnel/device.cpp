#include "tunnel/device.hpp"

namespace parlox::tunnel {

namespace asio = boost::asio;

void Device::close() {
  if (dev) dev->close();
  if (bind) (void)bind->shutdown();
}

Context Device::wait() const { return dev->closing_signal(); }

std::optional<wireguard::TimePoint> Device::last_handshake() const {
  if (!dev) return std::nullopt;
  // The device has one peer, the host.
  for (const auto& peer : dev->core().peers()) return peer->timers().last_handshake_completed();
  return std::nullopt;
}

SecretText device_config(const KeyPair& keys, std::string_view host_key_hex, const asio::ip::address& agent) {
  // A host route: /32 for an IPv4 agent address, /128 for an IPv6 one.
  const std::string allowed_ip = agent.to_string() + (agent.is_v4() ? "/32" : "/128");
  const std::string keepalive = std::to_string(kPersistentKeepaliveSeconds);
  const std::string endpoint = kFixedEndpoint.to_string();
  constexpr std::string_view head = "private_key=";
  // Everything after the private key's digits.
  const std::string_view rest[] = {"\nreplace_peers=true\npublic_key=", host_key_hex, "\nendpoint=", endpoint,
                                   "\nallowed_ip=", allowed_ip, "\npersistent_keepalive_interval=", keepalive, "\n"};
  // Sized for the whole text up front, whatever the address: the buffer holding the key
  // is never outgrown, so the key is never copied to a second one.
  std::size_t size = head.size() + 2 * keys.private_key.size();
  for (const std::string_view part : rest) size += part.size();
  SecretText text(size);
  text.append(head);
  text.append_hex(keys.private_key);
  for (const std::string_view part : rest) text.append(part);
  return text;
}

asio::awaitable<Result<std::unique_ptr<Device>>> up(const asio::any_io_executor& executor,
                                                    std::shared_ptr<ice::Conn> conn, std::string host_public_key_base64,
                                                    asio::ip::address local, asio::ip::address agent, KeyPair keys,
                                                    const Logger* logger) {
  return up(executor, std::move(conn), std::move(host_public_key_base64), local, agent, std::move(keys), logger,
            wireguard::EngineOptions{});
}

asio::awaitable<Result<std::unique_ptr<Device>>> up(const asio::any_io_executor& executor,
                                                    std::shared_ptr<ice::Conn> conn, std::string host_public_key_base64,
                                                    asio::ip::address local, asio::ip::address agent, KeyPair keys,
                                                    const Logger* logger, wireguard::EngineOptions engine_options,
                                                    std::function<void(netstack::Stack&)> before_up) {
  netstack::StackOptions options;
  options.addresses = {local};
  options.mtu = kTunnelMtu;
  options.logger = logger;
  auto stack = netstack::Stack::create(executor, options);
  if (!stack) co_return fail_with(Error::wrap("tunnel: netstack", stack.error()));

  auto device = std::make_unique<Device>();
  device->net = std::move(*stack);
  auto bind = std::make_shared<IceBind>(conn);
  // WireGuard pads each packet up to the tunnel's MTU, so it must be the stack's.
  engine_options.settings.mtu = kTunnelMtu;
  // Its lines go where the run's go, never between the events on standard output.
  auto device_log = wireguard::DeviceLogger::to_logger(logger != nullptr ? *logger : Logger(Level::error), "wg");
  device->dev = std::make_unique<wireguard::Engine>(executor, *device->net, bind, std::move(device_log),
                                                    std::move(engine_options));
  // The bind joins the device only once it is up: on a failure below the ICE agent stays
  // open for the caller to close.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Device>> {
    device->dev->close();
    return fail_with(std::move(e));
  };

  const auto host_key = decode_key_hex(host_public_key_base64);
  if (!host_key) co_return fail(host_key.error());

  SecretText config = device_config(keys, *host_key, agent);
  const auto applied = device->dev->ipc_set(config.view());
  // The key is not needed in text form again, though the frame lives on across the awaits.
  config.wipe();
  if (!applied) co_return fail(Error::wrap("tunnel: wireguard config", applied.error()));

  if (before_up) before_up(*device->net);
  const auto up = co_await device->dev->up();
  if (!up) co_return fail(Error::wrap("tunnel: wireguard up", up.error()));
  device->bind = std::move(bind);
  co_return std::move(device);
}

}  // namespace parlox::tunnel
