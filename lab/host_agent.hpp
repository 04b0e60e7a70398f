// The lab's host agent: the far end of a tunnel, built from our own engine. It answers an
// offer in the controlled ICE role with the client's credentials, runs WireGuard with the
// client's key as its one peer and its own userspace stack at the agent's tunnel address,
// and forwards each port the other way round: the stack listens, the machine's sockets
// dial the Moonlight-like server (or whatever target a test names). Once the tunnel is up
// it runs the host side of the speed test against the client's responder and logs what
// it measured. A tunnel whose forwarding fails is logged as an error and closed: its
// client would otherwise be up with every port dead. A tunnel whose client has gone (its
// ICE connection failed) is closed whole, device and agent. Everything but the two readings is
// used from its executor's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "connect/signaling.hpp"
#include "ice/udp_agent.hpp"
#include "protocol/protocol.hpp"
#include "tunnel/forward.hpp"
#include "wireguard/engine.hpp"

namespace parlox::lab {

struct HostAgentOptions {
  // Servers for the host's own candidates (a TURN server makes relay candidates).
  std::vector<protocol::IceServer> ice_servers;
  // Local addresses, candidate types and timings of the host's ICE agent.
  ice::UdpAgentConfig agent;
  wireguard::EngineOptions engine;
  tunnel::ForwardOptions forward;
  // The first tunnel's addresses; later tunnels count up in the third byte (100.64.1.1, ...).
  boost::asio::ip::address agent_address = boost::asio::ip::make_address("100.64.0.1");
  boost::asio::ip::address client_address = boost::asio::ip::make_address("100.64.0.2");
  // The answer's port list (empty: Moonlight's default ports).
  std::vector<protocol::MoonlightPort> ports;
  // What the host opens at its end, when it is not what its answers name: a broken host
  // whose forwarding fails once the client is up (empty: the answers' list).
  std::vector<protocol::MoonlightPort> opened_ports;
  // Where the forwarded ports lead on this machine.
  boost::asio::ip::address target = boost::asio::ip::make_address("127.0.0.1");
  // The speed test run once the tunnel is up; no echoes and no bytes: none.
  int speed_test_echoes = 3;
  std::uint64_t speed_test_bytes = 4 * 1024 * 1024;
};

// What the host measured through the tunnel.
struct SpeedTestReport {
  double round_trip_ms = 0;
  double throughput_mbit_s = 0;
  std::uint64_t counted = 0;
};

class HostAgent {
 public:
  HostAgent(boost::asio::any_io_executor executor, HostAgentOptions options, const Logger& log);
  HostAgent(const HostAgent&) = delete;
  HostAgent& operator=(const HostAgent&) = delete;
  ~HostAgent();

  // Gathers, makes a key pair and answers at once; accepting the client, WireGuard,
  // forwarding and the speed test go on in the background.
  boost::asio::awaitable<Result<connect::Answer>> answer(connect::Offer offer, std::string tunnel_id);

  // The port list of the answers from now on.
  void set_ports(std::vector<protocol::MoonlightPort> ports) { options_.ports = std::move(ports); }
  // From now on the ICE agents of every tunnel answered so far drop all their packets, both
  // ways, for good: what the host sees of a client that moved behind a router that lets in
  // only answers. Tunnels answered later are not touched.
  void cut_paths();
  // Tunnels whose WireGuard device came up, so far.
  int tunnels_up() const;
  // Tunnels up and not ended since: by `close`, or because their client has gone.
  int tunnels_open() const;
  std::optional<SpeedTestReport> last_speed_test() const;
  // Ends every tunnel: agents, devices and forwarders.
  void close();

 private:
  struct Tunnel;
  boost::asio::awaitable<void> serve(std::shared_ptr<Tunnel> tunnel, std::string client_key,
                                     std::string client_ufrag, std::string client_pwd);
  boost::asio::awaitable<void> speed_test(std::shared_ptr<Tunnel> tunnel);

  boost::asio::any_io_executor executor_;
  HostAgentOptions options_;
  const Logger& log_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  mutable std::mutex mu_;
  int up_ = 0;
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  int answered_ = 0;
  std::optional<SpeedTestReport> last_speed_test_;
};

}  // namespace parlox::lab
