// A router's epoch: the seconds since it last lost its mappings, carried in every PCP and
// NAT-PMP answer. Compared with the client's own clock, it tells a router that restarted
// (and forgot every mapping) from one that merely answered late.
#pragma once

#include <cstdint>
#include <optional>

#include "portmap/time.hpp"

namespace parlox::portmap {

class EpochWatch {
 public:
  enum class Rule {
    // RFC 6887 §8.5: the epoch went back by more than a second, or the two clocks moved
    // apart: client_delta + 2 < server_delta - server_delta / 16, or the same the other way.
    pcp,
    // RFC 6886 §3.6: the epoch is more than 2 s below the last one plus 7/8 of the time
    // the client saw pass.
    natpmp,
  };

  explicit EpochWatch(Rule rule) : rule_(rule) {}

  // Takes an answer's epoch; true when it says the router lost its state since the last
  // answer. The first answer only sets the reference.
  bool lost_state(TimePoint now, std::uint32_t server_seconds);
  void reset() { last_.reset(); }

 private:
  struct Sample {
    TimePoint at;
    std::uint32_t server_seconds;
  };
  Rule rule_;
  std::optional<Sample> last_;
};

}  // namespace parlox::portmap
