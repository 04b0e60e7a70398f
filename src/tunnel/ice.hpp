// The tunnel's ICE agent: made from the service's STUN/TURN servers, gathered once for the
// offer, given the host's candidates, and its selected pair named for the user.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "ice/udp_agent.hpp"
#include "protocol/protocol.hpp"

namespace parlox::tunnel {

// The longest `gather` waits for the end of gathering; what was found by then is used.
inline constexpr ice::Duration kGatherWait = std::chrono::seconds(8);

// Bounds on the lists that the service and the host hand the agent. A real list holds a
// few entries; a hostile one of thousands would make this PC send STUN and TURN requests
// to thousands of addresses, and the check list's upkeep grows with the square of the
// candidates. What is over a bound is dropped, with a debug line saying how much.
//
// Server URLs, over every server of the list: a STUN and a TURN server over a few
// transports.
inline constexpr std::size_t kMaxIceServerUrls = 8;
// The host's candidates: a few host addresses per family, server-reflexive and relayed
// ones. The first this many texts are used, the rest are not even read.
inline constexpr std::size_t kMaxRemoteCandidates = 50;

// What the offer carries of this side.
struct LocalDescription {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;
};

// One server URI per URL (the first kMaxIceServerUrls), each with its server's user name
// and credential. `base` holds the agent settings the servers do not decide (logger,
// local addresses, timings); `log`, when given, takes the line about dropped URLs.
Result<std::shared_ptr<ice::UdpAgent>> new_agent(boost::asio::any_io_executor executor,
                                                const std::vector<protocol::IceServer>& servers,
                                                ice::UdpAgentConfig base = {}, const Logger* log = nullptr);

// Starts gathering and waits for its end, the end of `ctx` or `cap`, whichever comes
// first; then gives the credentials and the candidates found so far as texts.
boost::asio::awaitable<Result<LocalDescription>> gather(const Context& ctx, ice::UdpAgent& agent,
                                                        ice::Duration cap = kGatherWait);

// Adds the host's candidates in order (the first kMaxRemoteCandidates); stops at the first
// that does not parse. `log`, when given, takes the line about dropped candidates.
Result<void> add_remote(ice::UdpAgent& agent, const std::vector<std::string>& candidates,
                        const Logger* log = nullptr);

struct PathInfo {
  protocol::NetworkPath path;  // "p2p", "relay", or empty without a pair
  std::string local;           // type names: "host", "srflx", "prflx", "relay"
  std::string remote;
  // How this side's relay reaches its TURN server ("UDP", "TCP", "TLS") when the local
  // candidate is relayed; empty otherwise.
  std::string relay_transport;
};
PathInfo path_of(const std::optional<ice::SelectedPair>& pair);
// The path as the user reads it: "p2p", "relay", or "relay over TCP" / "relay over TLS"
// when this side's relay speaks to its server over a stream (UDP is the relay's usual way).
std::string shown_path(const PathInfo& path);

}  // namespace parlox::tunnel
