// What the network check makes of its answers: the mapping's behaviour and the verdict.
#include <algorithm>

#include "connect/netcheck.hpp"

namespace parlox::connect::netcheck {
namespace {

bool over_udp(const ServerCheck& s) { return s.transport == ice::ServerTransport::udp; }
// An error answer proves the way there and back as well as a success.
bool heard(const ServerCheck& s) {
  // The enum comparison leaves not_asked outside both this test and silent(), so a server that was
  // never asked counts neither as proof of a way nor as a sign of a closed one.
  return s.result.binding == Answer::answered || s.result.binding == Answer::refused;
}
bool silent(const ServerCheck& s) {
  return s.result.binding == Answer::no_answer || s.result.binding == Answer::unreachable;
}
// The turn flag is tested along with the relay answer, and the Binding's outcome plays no part
// here.
bool relays(const ServerCheck& s) { return s.turn && s.result.relay == Answer::answered; }

std::string listed(const std::vector<std::string>& urls) {
  std::string out;
  // The separator goes in front of each url except the first, so "a" and "b" give "a, b" and an
  // empty list gives an empty string.
  for (const auto& url : urls) out += (out.empty() ? "" : ", ") + url;
  return out;
}

// The relay a tunnel would take: over UDP where one answers, else over a stream.
const ServerCheck* best_relay(const std::vector<ServerCheck>& servers) {
  // The result points into the caller's vector, so it holds only while that vector lives
  // unchanged; null means that no relay answered.
  const ServerCheck* best = nullptr;
  for (const auto& s : servers) {
    if (!relays(s)) continue;
    // Transports are ranked by the order of their enumerators, so reordering ServerTransport would
    // change the preference. The strict comparison keeps the earlier server of two on the same
    // transport.
    if (best == nullptr || s.transport < best->transport) best = &s;
  }
  return best;
}

// Why there is no relay to fall back on, for the end of a verdict.
std::string no_relay_note(const std::vector<ServerCheck>& servers) {
  for (const auto& s : servers) {
    // Only the first TURN server that was asked is named. verdict_of calls this when best_relay
    // found nothing, so the outcome here is a refusal, silence or a failed connection, and the
    // last two share the words "did not answer".
    if (s.turn && s.result.relay != Answer::not_asked) {
      return "no relay to fall back on: " + s.url + " " +
             (s.result.relay == Answer::refused ? "refused" : "did not answer") +
             (s.result.detail.empty() ? "" : " (" + s.result.detail + ")");
    }
  }
  return "the service names no relay to fall back on";
}

}  // namespace

std::string_view to_string(Mapping mapping) {
  switch (mapping) {
    case Mapping::unknown: return "unknown";
    case Mapping::endpoint_independent: return "endpoint_independent";
    case Mapping::varies: return "varies";
  }
  return "unknown";
}

std::string_view to_string(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::direct: return "direct";
    case VerdictKind::relay_only: return "relay_only";
    case VerdictKind::no_path: return "no_path";
    case VerdictKind::unknown: return "unknown";
  }
  return "unknown";
}

// Only addresses seen from the one socket of a family compare: the UDP servers' answers.
MappingCheck mapping_of(const std::vector<ServerCheck>& servers) {
  MappingCheck out;
  for (const auto& s : servers) {
    if (!over_udp(s) || !s.address || !s.result.mapped) continue;
    // A server address enters the list once, with its first answer. Two urls that lead to the same
    // address are one destination and say nothing about how the mapping depends on the
    // destination.
    const bool known =
        std::any_of(out.seen.begin(), out.seen.end(), [&](const auto& e) { return e.first == *s.address; });
    if (!known) out.seen.emplace_back(*s.address, *s.result.mapped);
  }
  for (std::size_t i = 0; i < out.seen.size(); ++i) {
    for (std::size_t j = i + 1; j < out.seen.size(); ++j) {
      // An IPv4 and an IPv6 mapping always differ, so comparing them would report a varying
      // mapping on any dual-stack host. With no two answers of one family, behaviour keeps its
      // initial value.
      if (out.seen[i].second.ip.family != out.seen[j].second.ip.family) continue;
      // One differing pair settles it, whereas an equal pair is only provisional. With mapped
      // ports 5000, 5000 and 6000 on one IP, the first pair sets endpoint_independent and the next
      // one overrules it with varies.
      if (out.seen[i].second != out.seen[j].second) {
        out.behaviour = Mapping::varies;
        return out;
      }
      out.behaviour = Mapping::endpoint_independent;
    }
  }
  return out;
}

// The tests run from the strongest obstacle down and the first match returns, so each later branch
// may rely on the earlier ones having failed: past the udp_heard block, for instance, some server
// did answer over UDP.
Verdict verdict_of(const ServersReport& report, const std::vector<PortMappingCheck>& port_mapping) {
  const auto& servers = report.servers;
  const bool asked_any = std::any_of(servers.begin(), servers.end(),
                                     [](const ServerCheck& s) { return s.result.binding != Answer::not_asked; });
  if (!asked_any) {
    return {VerdictKind::unknown, "no verdict: the service names no STUN or TURN server this side can ask"};
  }

  const bool udp_heard =
      std::any_of(servers.begin(), servers.end(), [](const ServerCheck& s) { return over_udp(s) && heard(s); });
  const ServerCheck* relay = best_relay(servers);
  if (!udp_heard) {
    if (relay != nullptr) {
      return {VerdictKind::relay_only,
              "relay only: UDP to the servers is blocked, the relay answers over " +
                  std::string(ice::to_string(relay->transport)) + " (" + relay->url + ")"};
    }
    // No relay answered at this point, so one that was asked over a stream has failed. That
    // separates a relay that was tried in vain from none tried over TCP or TLS.
    const bool stream_relay_asked = std::any_of(servers.begin(), servers.end(), [](const ServerCheck& s) {
      return s.turn && !over_udp(s) && s.result.relay != Answer::not_asked;
    });
    if (stream_relay_asked) return {VerdictKind::no_path, "no path: UDP and TCP to the relay blocked"};
    return {VerdictKind::no_path,
            "no path: UDP to the servers blocked, and the service names no relay over TCP or TLS"};
  }

  const auto mapped = std::find_if(port_mapping.begin(), port_mapping.end(),
                                   [](const PortMappingCheck& p) { return p.answer == Answer::answered; });
  if (report.mapping.behaviour == Mapping::varies) {
    const auto& seen = report.mapping.seen;
    std::string pair;
    for (std::size_t i = 1; i < seen.size() && pair.empty(); ++i) {
      if (seen[i].second != seen[0].second) {
        pair = seen[0].second.to_string() + " to " + seen[0].first.to_string() + ", " + seen[i].second.to_string() +
               " to " + seen[i].first.to_string();
      }
    }
    // A granted port mapping is tested before the relay, so it gives a direct verdict even when a
    // relay answered as well.
    if (mapped != port_mapping.end()) {
      return {VerdictKind::direct, "direct paths likely: the router maps per destination (" + pair +
                                       "), but grants a port mapping by " +
                                       std::string(portmap::to_string(mapped->protocol))};
    }
    if (relay != nullptr) {
      return {VerdictKind::relay_only, "relay only: the mapping varies by destination (" + pair +
                                           "); a direct path reaches only a host whose router lets everything in"};
    }
    return {VerdictKind::no_path, "no path: the mapping varies by destination (" + pair + "), and no relay answers"};
  }

  // UDP that reaches the relay but not the other servers is a network that lets UDP out to
  // the relay alone: a direct path would meet the same wall.
  std::vector<std::string> silent_stun;
  for (const auto& s : servers) {
    if (over_udp(s) && !s.turn && silent(s)) silent_stun.push_back(s.url);
  }
  // The relay has to be the UDP one, since a relay reached over a stream would not show that UDP
  // gets through to it.
  if (!silent_stun.empty() && relay != nullptr && over_udp(*relay)) {
    return {VerdictKind::relay_only, "relay only: UDP reaches the relay but not " + listed(silent_stun)};
  }
  if (relay == nullptr) return {VerdictKind::direct, "direct paths likely (" + no_relay_note(servers) + ")"};
  return {VerdictKind::direct, "direct paths likely"};
}

}  // namespace parlox::connect::netcheck
