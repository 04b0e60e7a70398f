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
#include "ice/udp_agent.hpp"
#include "protocol/protocol.hpp"

namespace parlox::tunnel {

// The longest `gather` waits for the end of gathering; what was found by then is used.
inline constexpr ice::Duration kGatherWait = std::chrono::seconds(8);

// What the offer carries of this side.
struct LocalDescription {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;
};

// One server URI per URL, each with its server's user name and credential. `base` holds
// the agent settings the servers do not decide (logger, local addresses, timings).
Result<std::shared_ptr<ice::UdpAgent>> new_agent(boost::asio::any_io_executor executor,
                                                const std::vector<protocol::ICEServer>& servers,
                                                ice::UdpAgentConfig base = {});

// Starts gathering and waits for its end, the end of `ctx` or `cap`, whichever comes
// first; then gives the credentials and the candidates found so far as texts.
boost::asio::awaitable<Result<LocalDescription>> gather(const Context& ctx, ice::UdpAgent& agent,
                                                        ice::Duration cap = kGatherWait);

// Adds the host's candidates in order; stops at the first that does not parse.
Result<void> add_remote(ice::UdpAgent& agent, const std::vector<std::string>& candidates);

struct PathInfo {
  protocol::NetworkPath path;  // "p2p", "relay", or empty without a pair
  std::string local;           // type names: "host", "srflx", "prflx", "relay"
  std::string remote;
};
PathInfo path_of(const std::optional<ice::SelectedPair>& pair);

}  // namespace parlox::tunnel
