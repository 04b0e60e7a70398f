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
// Lines about single connections and flows are at debug level; a port whose service
// fails while it should be serving is logged as a warning, since the user then loses that
// port without any other sign.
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

// Bounds on what the port list and the traffic of local programs can grow.
//
// The port list comes from the network: Moonlight uses six ports, so a longer list than
// this is refused whole, before anything opens, rather than opening thousands of sockets.
inline constexpr std::size_t kMaxForwardedPorts = 32;
// Flows of one UDP port. Moonlight has one client address per port; a program flooding
// the port from many source ports would otherwise grow the table (a reply task, a stack
// socket and a receive buffer each) until the tunnel's local ports ran out, and every new
// flow, Moonlight's own included, would be refused. When the table is full the flow used
// least recently is closed to make room, so a new flow is always taken.
inline constexpr std::size_t kMaxFlowsPerPort = 1024;
// Flows of all UDP ports of one `forward` call together, split evenly between its UDP ports
// (each keeps at most kMaxFlowsPerPort). Every flow takes a local port of the dialing
// stack, and the process's stacks share lwIP's 16,384 of them: this leaves most of them
// free even with a list of kMaxForwardedPorts UDP ports.
inline constexpr std::size_t kMaxFlows = 4096;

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
  // The bounds on flows above; tests make them small.
  std::size_t max_flows_per_port = kMaxFlowsPerPort;
  std::size_t max_flows = kMaxFlows;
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

// Refuses a port list that cannot be forwarded as it stands: longer than
// kMaxForwardedPorts, a port outside 1 to 65535, or a (protocol, port) pair twice.
Result<> check_ports(const std::vector<protocol::MoonlightPort>& ports);

// Opens every port of `ports` on `listen_ip` through `listen_side`, each relaying to the
// same port of `remote_ip` through `dial_side`, and returns once all are listening. A
// list that `check_ports` refuses opens nothing. Otherwise, at the first failure it
// returns that error unchanged: the ports opened before it keep serving until `ctx` ends,
// the ports after it are not tried.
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
// Each client address is one flow with a connection of its own on the dialing side; at
// most `options.max_flows_per_port` of them, the least recently used giving way.
asio::awaitable<void> serve_udp(Context ctx, std::shared_ptr<PacketEndpoint> endpoint, std::shared_ptr<Side> dial_side,
                                Target target, Logger logger, ForwardOptions options);

// Copies both directions until each has ended, passing each end of stream on as a
// half-close and any other end (a reset, a stack or tunnel gone) as a reset; errors are
// not reported. With `counters`, the bytes
// written to `b` count as TCP out, those written to `a` as TCP in.
asio::awaitable<void> pipe(Stream& a, Stream& b, TrafficCounters* counters = nullptr);

}  // namespace parlox::tunnel
