/*
 * Computes the local preferences that rank candidates and turns configured STUN and TURN servers
 * into candidate sources. The source vector is both output and state: each TURN server is judged
 * against what is already in it, including sources the caller put there, to number relays and spot
 * repeated UDP allocations. Server order therefore affects both preference and which duplicate
 * survives.
 */
#include "ice/sources.hpp"

#include <algorithm>

namespace parlox::ice {

std::uint16_t local_preference_of(std::size_t index) {
  // The cap keeps the unsigned subtraction from wrapping; an index at or past the maximum yields
  // 0.
  return static_cast<std::uint16_t>(kMaxLocalPreference - std::min<std::size_t>(index, kMaxLocalPreference));
}

// The same mapping learned from a STUN server and from a TURN server is one candidate: the
// agent drops the second.
Candidate server_reflexive_candidate(std::span<const Address> bases, const Address& base, const Address& server,
                                     const Address& mapped) {
  // A base that is not in `bases` gets index `bases.size()`, ranking after the listed ones.
  const auto index = static_cast<std::size_t>(std::find(bases.begin(), bases.end(), base) - bases.begin());
  Candidate c;
  c.foundation = candidate_foundation(CandidateType::server_reflexive, base, server);
  c.priority = candidate_priority(CandidateType::server_reflexive, local_preference_of(index));
  c.address = mapped;
  c.type = CandidateType::server_reflexive;
  c.related = base;
  return c;
}

std::string TurnServer::description() const {
  const std::string host = host_name.empty() ? address.ip.to_string() : host_name;
  return std::string(to_string(transport)) + " " + net::join_host_port(host, std::to_string(address.port));
}

std::uint16_t relay_local_preference(ServerTransport transport, std::size_t relays_before) {
  const std::size_t rank = transport == ServerTransport::udp ? 0 : transport == ServerTransport::tcp ? 1 : 2;
  // Capped at 4095, so the lowest UDP value, max - 4095, still beats the best TCP one, max - 4096.
  const std::size_t within = std::min<std::size_t>(relays_before, kRelayTransportStep - 1);
  return static_cast<std::uint16_t>(kMaxLocalPreference - rank * kRelayTransportStep - within);
}

void add_server_sources(std::vector<std::unique_ptr<CandidateSource>>& sources, std::span<const Address> bases,
                        std::span<const Address> stun, std::span<const TurnServer> turn,
                        const SourceSettings& settings) {
  const auto add = [&](std::unique_ptr<CandidateSource> source) { sources.push_back(std::move(source)); };
  if (settings.gather_srflx) {
    for (const auto& server : stun) add(stun_source(server, settings));
  }
  if (!settings.gather_relay) return;
  for (const auto& server : turn) {
    // Counted afresh for each server, over all transports: a TCP server after two UDP relays gets
    // max - 4096 - 2.
    const auto relays = static_cast<std::size_t>(
        std::count_if(sources.begin(), sources.end(), [](const auto& source) { return source->relay() != nullptr; }));
    // Handled before the base lookup, since a stream server's address may hold only a port and so
    // no usable family.
    if (server.over_stream()) {
      add(turn_stream_source(server, relay_local_preference(server.transport, relays), settings));
      continue;
    }
    if (server.transport != ServerTransport::udp) continue;
    const auto base = std::find_if(bases.begin(), bases.end(),
                                   [&](const Address& b) { return b.ip.family == server.address.ip.family; });
    if (base == bases.end()) continue;
    const bool allocated_already = std::any_of(sources.begin(), sources.end(), [&](const auto& source) {
      const Relay* relay = source->relay();
      return relay != nullptr && relay->transport() == TransportHandle::udp(*base) && relay->server() == server.address;
    });
    if (allocated_already) continue;
    add(turn_source(server, *base, relay_local_preference(ServerTransport::udp, relays), settings));
  }
}

}  // namespace parlox::ice
