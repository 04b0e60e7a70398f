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

// Drops the lowest-priority pairs beyond `limit`, walking up from the bottom of the list
// and passing over those that must stay.
void prune(std::vector<CandidatePair>& pairs, std::size_t limit, const KeepPair& keep) {
  if (pairs.size() <= limit) return;
  std::size_t excess = pairs.size() - limit;
  std::vector<bool> drop(pairs.size(), false);
  for (std::size_t i = pairs.size(); i-- > 0 && excess > 0;) {
    if (keep && keep(pairs[i].local, pairs[i].remote)) continue;
    drop[i] = true;
    --excess;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!drop[i]) pairs[out++] = pairs[i];
  }
  pairs.resize(out);
}

}  // namespace

std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) {
  const std::uint64_t g = controlling;
  const std::uint64_t d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::vector<CandidatePair> form_pairs(std::span<const Candidate> locals, std::span<const Candidate> remotes,
                                      bool controlling, std::size_t limit, const KeepPair& keep) {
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
  prune(pairs, limit, keep);
  return pairs;
}

}  // namespace parlox::ice
