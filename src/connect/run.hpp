// The connection run: from a ticket (API URL and tunnel token) to an open tunnel session.
//
// It fetches the STUN/TURN servers, gathers this PC's candidates, makes a WireGuard key
// pair, sends the offer and takes the host's answer, lets ICE find a path (direct first,
// then the TURN relay), starts WireGuard with a userspace stack over it, opens Moonlight's
// ports on the first free loopback address and starts the speed-test responder. Every step
// is reported as one progress line; the session it gives back is the open tunnel, which
// the caller waits on and closes once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "ice/udp_agent.hpp"
#include "protocol/protocol.hpp"
#include "tunnel/counters.hpp"
#include "tunnel/device.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/ice.hpp"
#include "tunnel/speed.hpp"
#include "wireguard/engine.hpp"

namespace parlox::connect {

// Gathering waits at most this long, counted from the caller's context.
inline constexpr std::chrono::seconds kGatherLimit{10};
// The ICE dial gives up after this long, counted from the caller's context.
inline constexpr std::chrono::seconds kDialLimit{40};
inline constexpr std::string_view kNoPathMessage =
    "no path to the host: neither a direct tunnel nor the TURN relay got through";
inline constexpr std::string_view kSunshineHint = " (is another Moonlight server such as Sunshine running on this machine?)";

using StateCallback = std::function<void(const std::string& message)>;

// What the engine below the run may be given besides the defaults: tests shorten the
// timings and keep ICE on loopback.
struct Tuning {
  ice::UdpAgentConfig agent;
  wireguard::EngineOptions engine;
  tunnel::ForwardOptions forward;
  std::chrono::nanoseconds gather_limit = kGatherLimit;
  std::chrono::nanoseconds dial_limit = kDialLimit;
};

struct Options {
  std::string api_url;
  std::string token;
  std::optional<boost::asio::ip::address> listen_ip;  // unset: the first free of 127.0.0.1 to 127.0.0.9
  const Logger* log = nullptr;                        // null: a default logger (info, standard error)
  StateCallback on_state;                             // null: progress is dropped
  Tuning tuning;
  // Told of each speed test the host ran against this side, once it ended in a count, on
  // the loop's thread; null: not told.
  std::function<void(const tunnel::SpeedTestSeen&)> on_speed_test;
};

// The tunnel's figures at one moment, for the user's eyes.
struct Figures {
  tunnel::PathInfo path;  // the selected pair now
  std::chrono::nanoseconds up{};
  std::optional<std::chrono::nanoseconds> round_trip;       // on the selected pair, from ICE's checks
  std::optional<std::chrono::nanoseconds> since_handshake;  // WireGuard's last completed handshake
  tunnel::TrafficSnapshot traffic;                          // out: towards the host
  std::uint64_t path_losses = 0;                            // "path lost" reports so far
};

// An open tunnel. Only `run` makes one; its owner closes it once (the destructor closes
// it too).
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  std::string tunnel_id;
  protocol::NetworkPath path;  // "p2p" or "relay"
  std::string local;           // candidate type names of the selected pair
  std::string remote;
  boost::asio::ip::address listen_ip;
  std::vector<protocol::MoonlightPort> ports;

  // What the user adds in Moonlight: the listen IP, with the port when Moonlight's HTTP
  // port is not its standard one.
  std::string address() const;
  // Ends the session context (closing every forwarder and the speed-test listener), then
  // closes the device and the agent. A second call does nothing more.
  void close();
  // Ends once the tunnel ended by itself (the ICE connection failed or closed, or the
  // device closed) or was closed; stays ended.
  const Context& done() const { return done_; }
  // The tunnel's stack, for the speed test and for tests.
  netstack::Stack& net() const { return *device_->net; }
  // The figures now. On the loop's thread, before `close`.
  Figures figures() const;

 private:
  Session() = default;
  friend boost::asio::awaitable<Result<std::unique_ptr<Session>>> run(Context ctx, Options options);

  std::unique_ptr<tunnel::Device> device_;
  std::shared_ptr<ice::UdpAgent> agent_;
  Context session_ctx_ = Context::background();
  Context done_ = Context::background();
  Context::Registration device_closed_;
  std::chrono::steady_clock::time_point up_since_;
  std::shared_ptr<tunnel::TrafficCounters> counters_;
  std::shared_ptr<std::atomic<std::uint64_t>> path_losses_;
};

// Blocks the calling task until the tunnel is up (a session) or has failed (an error;
// nothing of the run outlives it).
boost::asio::awaitable<Result<std::unique_ptr<Session>>> run(Context ctx, Options options);

// The nine loopback addresses tried in order when no listen address is given.
std::vector<boost::asio::ip::address> listen_candidates(const std::optional<boost::asio::ip::address>& listen_ip);

}  // namespace parlox::connect
