// The network check of `parlox netcheck`: what this PC's network lets a tunnel do.
//
// Without a ticket it looks at what needs no server: the interfaces' addresses (IPv4,
// IPv6), the default gateway, and which port-mapping protocols (PCP, NAT-PMP, UPnP IGD)
// answer there. With a ticket it also asks the service for the STUN and TURN servers (as
// the connection run gets them) and asks each, over the transport its URL names (UDP, TCP
// or TLS): whether it answers, how long that takes, what address it sees this side as,
// and for a TURN server whether it grants an allocation (released at once). Two servers at
// different addresses that see the same mapping say the router maps independently of the
// destination. From all of it a verdict: direct paths likely, relay only, or no path.
//
// It sends nothing but to the named servers, to the service for their list and to the
// default gateway (its SSDP search too goes to the gateway alone, not to the multicast
// group). Port mappings it is granted are deleted before it ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/net/endpoint.hpp"
#include "base/proxy.hpp"
#include "connect/netcheck_probe.hpp"
#include "portmap/mapper.hpp"

namespace parlox::connect::netcheck {

// The whole of the servers' part, for a network that never answers.
inline constexpr std::chrono::seconds kServersLimit{10};
// A LAN router answers within milliseconds; one that is silent this long has no such
// protocol: PCP and NAT-PMP ask three times (at 0, 0.25 and 0.75 s, `port_mapping_timing`)
// and give up at 1.75 s, and UPnP's discovery waits 1 s.
inline constexpr std::chrono::milliseconds kPortMappingLimit{1750};

struct LocalNetwork {
  // The addresses of the interfaces that are up; loopback and IPv6 link-local left out.
  std::vector<net::IpAddress> ipv4;
  std::vector<net::IpAddress> ipv6;
  std::optional<net::IpAddress> gateway_v4;
  std::optional<net::IpAddress> gateway_v6;
  // The IPv4 address whose interface leads to `gateway_v4`: the one a mapping is asked for.
  std::optional<net::IpAddress> mapping_base;
};

struct PortMappingCheck {
  portmap::Protocol protocol = portmap::Protocol::pcp;
  Answer answer = Answer::not_asked;    // answered: a mapping was granted (and deleted again)
  std::optional<net::Endpoint> external;
  std::string why;  // when none was granted, the mapper's words
};

struct ServerCheck {
  std::string url;  // as the service named it, without credentials
  ice::ServerTransport transport = ice::ServerTransport::udp;
  bool turn = false;
  std::optional<net::Endpoint> address;  // the server's, as resolved
  ProbeResult result;
};

enum class Mapping : std::uint8_t {
  unknown,               // fewer than two server addresses answered over UDP
  endpoint_independent,  // every server saw the same address
  varies,                // two servers saw two addresses: a router that maps per destination
};
std::string_view to_string(Mapping mapping);  // "unknown", "endpoint_independent", "varies"

struct MappingCheck {
  Mapping behaviour = Mapping::unknown;
  // What each server address (one per address, over UDP) saw this side as.
  std::vector<std::pair<net::Endpoint, net::Endpoint>> seen;
};

enum class VerdictKind : std::uint8_t { direct, relay_only, no_path, unknown };
std::string_view to_string(VerdictKind kind);  // "direct", "relay_only", "no_path", "unknown"

struct Verdict {
  VerdictKind kind = VerdictKind::unknown;
  std::string text;  // "direct paths likely", "relay only: ...", "no path: ..."
};

struct ServersReport {
  std::string host_name;
  std::vector<ServerCheck> servers;
  MappingCheck mapping;
};

inline portmap::MapperTiming port_mapping_timing() {
  portmap::MapperTiming timing;
  timing.max_sends = 3;
  return timing;
}

struct Options {
  // Timings a test shortens.
  ProbeTiming probe;
  std::chrono::nanoseconds servers_limit = kServersLimit;
  portmap::MapperTiming port_mapping = port_mapping_timing();
  std::chrono::nanoseconds port_mapping_limit = kPortMappingLimit;
  // The servers' TLS certificates may also chain to these roots (PEM; tests).
  std::string ca_file;
  // The web proxies that TURN servers over TCP and TLS are reached through, as a tunnel
  // reaches them; empty: the system's settings.
  std::optional<net::ProxyConfig> proxy;
  Logger log{Level::warning};
};

// The interfaces and the default gateways, as the system lists them now.
LocalNetwork local_network();

// Which of PCP, NAT-PMP and UPnP IGD grant a mapping at the IPv4 gateway, each asked on
// its own; none asked without an IPv4 address and gateway.
boost::asio::awaitable<std::vector<PortMappingCheck>> check_port_mapping(const LocalNetwork& local,
                                                                         const Options& options);

// The servers the service names for `token`, each asked; the service's failure is the
// error.
boost::asio::awaitable<Result<ServersReport>> check_servers(Context ctx, std::string api_url, std::string token,
                                                            const LocalNetwork& local, const Options& options);

// The mapping's behaviour, from the UDP servers' answers.
MappingCheck mapping_of(const std::vector<ServerCheck>& servers);

// What a tunnel from here is likely to get.
Verdict verdict_of(const ServersReport& servers, const std::vector<PortMappingCheck>& port_mapping);

}  // namespace parlox::connect::netcheck
