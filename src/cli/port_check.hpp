// Before a tunnel is set up (for play, before its session starts): can Moonlight's ports be
// opened on the listen address? A port that another program holds would otherwise be found
// only after the session, the ICE checks and WireGuard, and be blamed on the wrong program.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/protocol.hpp"

namespace parlox::cli {

// What holds a port, when that can be told: "another parlox (the tunnel to Den PC, pid
// 4242)" from the endpoints of this user's running parloxes, else the program the system
// names ("sunshine (pid 4242)"); nothing when neither says.
using HolderLookup = std::function<std::optional<std::string>(const protocol::MoonlightPort& port,
                                                              const boost::asio::ip::address& ip)>;
std::optional<std::string> who_holds(const protocol::MoonlightPort& port, const boost::asio::ip::address& ip);

// Opens and closes each of `ports` on the listen address, as the forwarders open them: on
// `listen_ip`, or unset on the nine loopback addresses of auto, one with every port free
// being enough. The error (of the forwarding step: ports unavailable) says which port could
// not be opened and, when `lookup` can tell, what holds it.
Result<> check_listen_ports(const boost::asio::any_io_executor& executor,
                            const std::optional<boost::asio::ip::address>& listen_ip,
                            const std::vector<protocol::MoonlightPort>& ports = protocol::default_ports(),
                            const HolderLookup& lookup = who_holds);

}  // namespace parlox::cli
