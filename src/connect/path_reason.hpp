// Why a tunnel's path goes through the TURN relay, or why no path was found: what this
// side saw in the candidates and the servers' answers that the run holds already (its own
// candidates and gathering errors, the host's candidates). Nothing is sent to find out.
//
// Each explanation is one word for an app (the "path_reason" member of "up", and of
// "error" and "closed" when no path was found) and one line for a person. The words are
// fixed, and the README lists each one and when it comes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ice/candidate.hpp"

namespace parlox::connect {

enum class PathReason {
  none,               // a direct path: nothing to explain
  mapping_varies,     // this side's router gives each destination its own port
  udp_blocked,        // UDP to a STUN or TURN server went unanswered
  host_no_srflx,      // the host offered no server-reflexive address
  turn_refused,       // the TURN server refused this side's allocation
  direct_unanswered,  // none of the above: the direct pairs' checks went unanswered
};
// The last word above: a new one goes before it, or takes its place here.
inline constexpr PathReason kLastPathReason = PathReason::direct_unanswered;

// The word; empty for `none`.
std::string_view to_string(PathReason reason);

struct PathExplanation {
  PathReason reason = PathReason::none;
  std::string text;  // what this side saw, for a person
  friend bool operator==(const PathExplanation&, const PathExplanation&) = default;
};

// What a run knows once its checks have ended.
struct PathFacts {
  std::vector<ice::Candidate> local;
  std::vector<ice::Candidate> remote;
  std::vector<std::string> gather_errors;  // as the agent gathered them
};

// The host's candidate texts, as far as they parse (the run added them to its agent already).
std::vector<ice::Candidate> parsed_candidates(const std::vector<std::string>& texts);

// The path goes through a relay (either end's).
PathExplanation explain_relay(const PathFacts& facts);
// No pair worked, not even through a relay.
PathExplanation explain_no_path(const PathFacts& facts);

// A run whose checks found no path: its message is the run's, with what this side saw.
class NoPathError final : public Error::Node {
 public:
  NoPathError(std::string message, PathExplanation why) : Error::Node(std::move(message)), why(std::move(why)) {}
  const PathExplanation why;
};

}  // namespace parlox::connect
