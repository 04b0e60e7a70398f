// Candidate pairs and their order (RFC 8445 §6.1.2): which local and remote candidates are
// paired, the pair priority, pruning, and the cap on the number of pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ice/candidate.hpp"

namespace parlox::ice {

// RFC 8445 §6.1.2.5: "the default maximum number of candidate pairs is 100"... "the
// number of pairs ... SHOULD be limited".
constexpr std::size_t kMaxCandidatePairs = 100;

// RFC 8445 §6.1.2.3: pair priority = 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0), where G is the
// controlling agent's candidate priority and D the controlled agent's.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);

struct CandidatePair {
  std::size_t local = 0;   // index into the local candidates
  std::size_t remote = 0;  // index into the remote candidates
  std::uint64_t priority = 0;
  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

// Says whether the pair of these local and remote indices must stay in the list whatever
// its priority (the selected pair, or one being nominated).
using KeepPair = std::function<bool(std::size_t local, std::size_t remote)>;

// Pairs every usable local candidate with every usable remote candidate of the same
// component and address family, highest priority first, at most `limit` of them: the
// lowest-priority pairs go first, except those `keep` holds on to.
std::vector<CandidatePair> form_pairs(std::span<const Candidate> locals, std::span<const Candidate> remotes,
                                      bool controlling, std::size_t limit = kMaxCandidatePairs,
                                      const KeepPair& keep = {});

}  // namespace parlox::ice
