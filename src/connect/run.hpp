// The connection run: from a ticket (API URL and tunnel token) to an open tunnel session.
//
// It fetches the STUN/TURN servers, gathers this PC's candidates, makes a WireGuard key
// pair, sends the offer and takes the host's answer, lets ICE find a path (direct first,
// then the TURN relay), starts WireGuard with a userspace stack over it, opens Moonlight's
// ports on the first free loopback address and starts the speed-test responder. Every step
// is reported as one progress line; the session it gives back is the open tunnel, which
// the caller waits on and closes once.
//
// A path that is lost and does not come back soon is renewed: a new ticket, candidates,
// key pair, offer and device, while Moonlight's ports stay open and their UDP flows move
// to the new tunnel. The session still ends when the tunnel in use gives up.
//
// When to renew: at once when this side moved under the lost path (its address is gone, a
// server now sees another mapping of it, its relay is gone): that path cannot come back.
// Otherwise the path may: it is given kRenewAfterLoss, or kRenewAfterLossWithTcp while TCP
// connections go through the tunnel, which a new tunnel would cut (they end with a reset).
#pragma once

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
#include "connect/path_reason.hpp"
#include "connect/signaling.hpp"
#include "connect/steps.hpp"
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

// Once the path has been reported lost, the tunnel is renewed when it stays lost this long.
inline constexpr std::chrono::seconds kRenewAfterLoss{1};
// The same while TCP connections go through the tunnel: long enough for an outage of a few
// seconds to end and the path to come back by itself (it is reported lost 5 s after the
// last answer, and seen again within half a second of its return).
inline constexpr std::chrono::seconds kRenewAfterLossWithTcp{5};
// The pause between two renewals that failed.
inline constexpr std::chrono::seconds kRenewRetryPause{2};

using StateCallback = std::function<void(const std::string& message)>;
// Told as a step that waits on the network begins, with the longest it may take.
using StepCallback = std::function<void(Step step, std::chrono::nanoseconds limit)>;
// Told of each change of the path once the tunnel is up, with its message.
using PathCallback = std::function<void(PathChange change, const std::string& message)>;

// What a tunnel is opened with.
struct Ticket {
  std::string api_url;
  std::string token;
};
// Where a renewed tunnel's ticket comes from: "play" asks the service for a new one for its
// play session. Called on the loop's thread.
using TicketSource = std::function<boost::asio::awaitable<Result<Ticket>>(Context ctx)>;

// What the engine below the run may be given besides the defaults: tests shorten the
// timings and keep ICE on loopback.
struct Tuning {
  ice::UdpAgentConfig agent;
  wireguard::EngineOptions engine;
  tunnel::ForwardOptions forward;
  std::chrono::nanoseconds gather_limit = kGatherLimit;
  std::chrono::nanoseconds dial_limit = kDialLimit;
  std::chrono::nanoseconds offer_limit = kSignalingTimeout;  // the host's answer, through the service
  std::chrono::nanoseconds renew_after = kRenewAfterLoss;
  std::chrono::nanoseconds renew_after_with_tcp = kRenewAfterLossWithTcp;
  std::chrono::nanoseconds renew_retry_pause = kRenewRetryPause;
};

struct Options {
  std::string api_url;
  std::string token;
  std::optional<boost::asio::ip::address> listen_ip;  // unset: the first free of 127.0.0.1 to 127.0.0.9
  const Logger* log = nullptr;                        // null: a default logger (info, standard error)
  StateCallback on_state;                             // null: progress is dropped
  // The ticket of each renewal; null: the run's own ticket is presented again, and once the
  // service refuses it the path is no longer renewed.
  TicketSource renew_ticket;
  Tuning tuning;
  // Told of each speed test the host ran against this side, once it ended in a count, on
  // the loop's thread; null: not told.
  std::function<void(const tunnel::SpeedTestSeen&)> on_speed_test;
  // The first tunnel's waits on the network (a renewal's are not told); null: not told.
  StepCallback on_step;
  // The path's news once up; null: they go to `on_state` with the other progress.
  PathCallback on_path;
};

// The tunnel's figures at one moment, for the user's eyes.
struct Figures {
  tunnel::PathInfo path;  // the selected pair now
  std::chrono::nanoseconds up{};
  std::optional<std::chrono::nanoseconds> round_trip;       // on the selected pair, from ICE's checks
  std::optional<std::chrono::nanoseconds> since_handshake;  // WireGuard's last completed handshake
  tunnel::TrafficSnapshot traffic;                          // out: towards the host
  std::uint64_t path_losses = 0;                            // "path lost" reports so far
  PathState path_state = PathState::up;
  std::optional<std::chrono::nanoseconds> lost_for;  // since the path was reported lost
};

// An open tunnel. Only `run` makes one; its owner closes it once (the destructor closes
// it too). The tunnel under it may be renewed; the session lives on through that.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // As the first tunnel was found; `figures` tells the path now.
  std::string tunnel_id;
  protocol::NetworkPath path;  // "p2p" or "relay"
  std::string local;           // candidate type names of the selected pair
  std::string remote;
  PathExplanation path_reason;  // why the path is relayed; none when it is direct
  boost::asio::ip::address listen_ip;
  std::vector<protocol::MoonlightPort> ports;

  // What the user adds in Moonlight: the listen IP, with the port when Moonlight's HTTP
  // port is not its standard one.
  std::string address() const;
  // Ends the session context (closing every forwarder and the speed-test listener, and
  // stopping a renewal under way), then closes the device and the agent. A second call
  // does nothing more.
  void close();
  // Ends once the tunnel in use ended by itself (its ICE connection failed or closed, or
  // its device closed) or the session was closed; stays ended.
  const Context& done() const;
  // The figures now. On the loop's thread, before `close`.
  Figures figures() const;
  // Whether the service refused a new tunnel for a lost path (its play session ended, or the
  // ticket is no longer good): a session that then ends was ended there, not by the path.
  bool service_refused() const;
  // Once the path was lost: what the latest renewal's checks saw when they found no path
  // (the tunnel that ends then ended for that); nothing when no renewal got that far.
  std::optional<PathExplanation> renewal_found_no_path() const;

  // What the session shares with its renewals; only run.cpp knows it.
  struct State;

 private:
  explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend boost::asio::awaitable<Result<std::unique_ptr<Session>>> run(Context ctx, Options options);

  std::shared_ptr<State> state_;
};

// Blocks the calling task until the tunnel is up (a session) or has failed (an error;
// nothing of the run outlives it).
boost::asio::awaitable<Result<std::unique_ptr<Session>>> run(Context ctx, Options options);

// The nine loopback addresses tried in order when no listen address is given.
std::vector<boost::asio::ip::address> listen_candidates(const std::optional<boost::asio::ip::address>& listen_ip);

}  // namespace parlox::connect
