#include "connect/path_reason.hpp"

#include <algorithm>
#include <optional>

#include "ice/sources.hpp"

namespace parlox::connect {
namespace {

constexpr std::string_view kTurnPrefix = "turn: ";
constexpr std::string_view kIcePrefix = "ice: ";

bool reflexive(const ice::Candidate& c) {
  return c.type == ice::CandidateType::server_reflexive || c.type == ice::CandidateType::peer_reflexive;
}

std::string without(std::string_view prefix, std::string_view text) {
  return std::string(text.starts_with(prefix) ? text.substr(prefix.size()) : text);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

// Two addresses that one base was seen as by different destinations (a server, the host's
// relay or the host itself): a router that maps per destination, which no peer can reach
// at the address a server told it.
std::optional<PathExplanation> mapping_varies(const PathFacts& facts) {
  for (auto a = facts.local.begin(); a != facts.local.end(); ++a) {
    if (!reflexive(*a) || !a->related || a->address == *a->related) continue;
    for (auto b = a + 1; b != facts.local.end(); ++b) {
      if (!reflexive(*b) || b->related != a->related || b->address == a->address || b->address == *b->related) continue;
      return PathExplanation{PathReason::mapping_varies,
                             "this PC's router gives each destination its own port: " + a->address.to_string() +
                                 " to one, " + b->address.to_string() + " to another"};
    }
  }
  return std::nullopt;
}

// The servers that never answered this side's UDP.
std::optional<PathExplanation> udp_unanswered(const PathFacts& facts) {
  std::vector<std::string> silent;
  for (const auto& e : facts.gather_errors) {
    if (e.starts_with(ice::kNoAnswerFrom)) silent.push_back(without(kIcePrefix, e));
  }
  if (silent.empty()) return std::nullopt;
  return PathExplanation{PathReason::udp_blocked, "UDP went unanswered: " + joined(silent)};
}

// What the TURN client was told by its server, when it refused the allocation.
std::optional<PathExplanation> turn_refused(const PathFacts& facts) {
  std::vector<std::string> refusals;
  for (const auto& e : facts.gather_errors) {
    const bool silent = e.find("no answer") != std::string::npos;
    if (e.starts_with(kTurnPrefix) && !silent) refusals.push_back(without(kTurnPrefix, e));
  }
  if (refusals.empty()) return std::nullopt;
  return PathExplanation{PathReason::turn_refused, "the TURN relay turned this side down: " + joined(refusals)};
}

std::optional<PathExplanation> host_without_srflx(const PathFacts& facts) {
  if (std::any_of(facts.remote.begin(), facts.remote.end(), reflexive)) return std::nullopt;
  const bool relayed = std::any_of(facts.remote.begin(), facts.remote.end(),
                                   [](const ice::Candidate& c) { return c.type == ice::CandidateType::relay; });
  return PathExplanation{PathReason::host_no_srflx,
                         std::string("the host offered no server-reflexive address (its router's outside), only ") +
                             (relayed ? "local and relayed ones" : "local ones")};
}

PathExplanation direct_unanswered(bool relay_failed_too) {
  std::string text = "the checks of the direct pairs went unanswered: a router or firewall between this PC and the "
                     "host lets them through to neither side";
  if (relay_failed_too) text += ", and no pair through a TURN relay answered either";
  return {PathReason::direct_unanswered, std::move(text)};
}

}  // namespace

std::string_view to_string(PathReason reason) {
  switch (reason) {
    case PathReason::none: return "";
    case PathReason::mapping_varies: return "mapping_varies";
    case PathReason::udp_blocked: return "udp_blocked";
    case PathReason::host_no_srflx: return "host_no_srflx";
    case PathReason::turn_refused: return "turn_refused";
    case PathReason::direct_unanswered: return "direct_unanswered";
  }
  return "";
}

std::vector<ice::Candidate> parsed_candidates(const std::vector<std::string>& texts) {
  std::vector<ice::Candidate> out;
  for (const auto& text : texts) {
    if (auto c = ice::parse_candidate(text)) out.push_back(std::move(*c));
  }
  return out;
}

// The mapping is the strongest evidence (two addresses side by side); unanswered UDP says
// that some way out is closed; then what the host could offer.
PathExplanation explain_relay(const PathFacts& facts) {
  if (auto why = mapping_varies(facts)) return *why;
  if (auto why = udp_unanswered(facts)) return *why;
  if (auto why = host_without_srflx(facts)) return *why;
  return direct_unanswered(false);
}

// With no path at all, the relay failed too: a refusal of it comes first.
PathExplanation explain_no_path(const PathFacts& facts) {
  if (auto why = turn_refused(facts)) return *why;
  if (auto why = udp_unanswered(facts)) return *why;
  if (auto why = mapping_varies(facts)) return *why;
  if (auto why = host_without_srflx(facts)) return *why;
  return direct_unanswered(true);
}

}  // namespace parlox::connect
