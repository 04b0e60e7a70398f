#include "ice/sources.hpp"

#include <algorithm>

namespace parlox::ice {

std::uint16_t local_preference_of(std::size_t index) {
  return static_cast<std::uint16_t>(kMaxLocalPreference - std::min<std::size_t>(index, kMaxLocalPreference));
}

// The same mapping learned from a STUN server and from a TURN server is one candidate: the
// agent drops the second.
Candidate server_reflexive_candidate(std::span<const Address> bases, const Address& base, const Address& server,
                                     const Address& mapped) {
  const auto index = static_cast<std::size_t>(std::find(bases.begin(), bases.end(), base) - bases.begin());
  Candidate c;
  c.foundation = candidate_foundation(CandidateType::server_reflexive, base, server);
  c.priority = candidate_priority(CandidateType::server_reflexive, local_preference_of(index));
  c.address = mapped;
  c.type = CandidateType::server_reflexive;
  c.related = base;
  return c;
}

void add_server_sources(std::vector<std::unique_ptr<CandidateSource>>& sources, std::span<const Address> bases,
                        std::span<const Address> stun, std::span<const TurnServer> turn,
                        const SourceSettings& settings) {
  if (settings.gather_srflx) {
    for (const auto& server : stun) sources.push_back(stun_source(server, settings));
  }
  if (!settings.gather_relay) return;
  for (const auto& server : turn) {
    const auto base = std::find_if(bases.begin(), bases.end(),
                                   [&](const Address& b) { return b.ip.family == server.address.ip.family; });
    if (base == bases.end()) continue;
    std::size_t relays = 0;
    bool allocated_already = false;
    for (const auto& source : sources) {
      const Relay* relay = source->relay();
      if (relay == nullptr) continue;
      ++relays;
      allocated_already |= relay->transport() == TransportHandle::udp(*base) && relay->server() == server.address;
    }
    if (allocated_already) continue;
    sources.push_back(turn_source(server, *base, local_preference_of(relays), settings));
  }
}

}  // namespace parlox::ice
