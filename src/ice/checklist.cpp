#include "ice/checklist.hpp"

#include <algorithm>

namespace parlox::ice {
namespace {

// A server-reflexive local candidate is replaced by its base (RFC 8445 §6.1.2.4), which
// is a host candidate already paired with the same remote: the pair is redundant.
// Checks go out over UDP only, and a remote candidate named by multicast DNS is not used.
bool usable_local(const Candidate& c) {
  return c.transport == Transport::udp && c.hostname.empty() && c.type != CandidateType::server_reflexive;
}

bool usable_remote(const Candidate& c) { return c.transport == Transport::udp && c.hostname.empty(); }

}  // namespace

std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) {
  const std::uint64_t g = controlling;
  const std::uint64_t d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::vector<CandidatePair> form_pairs(std::span<const Candidate> locals, std::span<const Candidate> remotes,
                                      bool controlling, std::size_t limit) {
  std::vector<CandidatePair> pairs;
  for (std::size_t l = 0; l < locals.size(); ++l) {
    const auto& local = locals[l];
    if (!usable_local(local)) continue;
    for (std::size_t r = 0; r < remotes.size(); ++r) {
      const auto& remote = remotes[r];
      if (!usable_remote(remote) || remote.component != local.component ||
          remote.address.ip.family != local.address.ip.family) {
        continue;
      }
      const auto priority = controlling ? pair_priority(local.priority, remote.priority)
                                        : pair_priority(remote.priority, local.priority);
      pairs.push_back({l, r, priority});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const CandidatePair& a, const CandidatePair& b) { return a.priority > b.priority; });
  if (pairs.size() > limit) pairs.resize(limit);
  return pairs;
}

}  // namespace parlox::ice
