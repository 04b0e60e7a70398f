// Port forwarding: for every port of a list, a listener on one side, and every TCP
// connection and UDP flow that arrives there relayed to the same port on a far address
// through the other side. Which side listens and which dials is the caller's choice; the
// relay knows neither side's nature.
//
// Cancelling the context given to `forward` is the only way to stop: it closes every
// listener and packet endpoint the call opened, aborts TCP dials under way and stops the
// UDP expiry sweeps. Relayed TCP connections and UDP flows still open at that moment run
// on until their own streams end or the dialing side shuts down.
//
// Every line logged here is at debug level.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "protocol/protocol.hpp"
#include "tunnel/counters.hpp"
#include "tunnel/sides.hpp"

namespace parlox::tunnel {

// How long a relayed TCP connection may take to reach its destination.
inline constexpr std::chrono::nanoseconds kTcpDialLimit = std::chrono::seconds(10);
// How often a UDP port looks for idle flows, and how long a flow may stay silent in both
// directions before it is closed: a silent flow goes between 120 and about 150 s after
// its last datagram. Exactly 120 s of silence does not expire a flow.
inline constexpr std::chrono::nanoseconds kFlowSweepPeriod = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kFlowExpiry = std::chrono::seconds(120);
// The largest datagram a port or flow receives whole.
inline constexpr std::size_t kDatagramBuffer = 65535;
// What one direction of a relayed TCP connection moves per read.
inline constexpr std::size_t kCopyChunk = 32 * 1024;

using FlowClock = std::chrono::steady_clock;

// What one expiry sweep did; for benchmarks and tests.
struct SweepReport {
  std::size_t visited = 0;
  std::size_t expired = 0;
  FlowClock::duration took{};
};

struct ForwardOptions {
  std::chrono::nanoseconds dial_limit = kTcpDialLimit;
  std::chrono::nanoseconds sweep_period = kFlowSweepPeriod;
  std::chrono::nanoseconds flow_expiry = kFlowExpiry;
  // The monotonic clock that flows' last traffic is read from; tests drive it. The sweep
  // period itself runs on the event loop's timers.
  std::function<FlowClock::time_point()> now = [] { return FlowClock::now(); };
  // Told after every sweep.
  std::function<void(const SweepReport&)> on_sweep;
  // Where the relays count what they carry; null: nothing is counted.
  std::shared_ptr<TrafficCounters> counters;
};

// Where to relay one client's traffic.
using Target = std::function<Endpoint(const Endpoint& client)>;

// Opens every port of `ports` on `listen_ip` through `listen_side`, each relaying to the
// same port of `remote_ip` through `dial_side`, and returns once all are listening. At
// the first failure it returns that error unchanged: the ports opened before it keep
// serving until `ctx` ends, the ports after it are not tried. The low 16 bits of a
// record's port are the port number.
Result<> forward(const Context& ctx, std::shared_ptr<Side> listen_side, std::shared_ptr<Side> dial_side,
                 const asio::ip::address& listen_ip, const asio::ip::address& remote_ip,
                 const std::vector<protocol::MoonlightPort>& ports, const Logger& logger,
                 const ForwardOptions& options = {});

// Opens one listener for `protocol` ("tcp" or "udp", lower case only) and starts serving
// it in the background.
Result<> forward_port(const Context& ctx, std::shared_ptr<Side> listen_side, std::shared_ptr<Side> dial_side,
                      std::string_view protocol, Target target, const Endpoint& listen_at, const Logger& logger,
                      const ForwardOptions& options = {});

// Accepts until the listener fails or `ctx` ends (which closes it); every connection is
// relayed by a task of its own.
asio::awaitable<void> serve_tcp(Context ctx, std::shared_ptr<StreamListener> listener, std::shared_ptr<Side> dial_side,
                                Target target, Logger logger, ForwardOptions options);

// Relays datagrams until a read from `endpoint` fails or `ctx` ends (which closes it).
// Each client address is one flow with a connection of its own on the dialing side.
asio::awaitable<void> serve_udp(Context ctx, std::shared_ptr<PacketEndpoint> endpoint, std::shared_ptr<Side> dial_side,
                                Target target, Logger logger, ForwardOptions options);

// Copies both directions until each has ended, passing each end of stream on as a
// half-close; errors end a direction and are not reported. With `counters`, the bytes
// written to `b` count as TCP out, those written to `a` as TCP in.
asio::awaitable<void> pipe(Stream& a, Stream& b, TrafficCounters* counters = nullptr);

}  // namespace parlox::tunnel
