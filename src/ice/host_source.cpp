// Host candidates: the bound addresses themselves, known at once.
#include "ice/sources.hpp"

namespace parlox::ice {
namespace {

class HostSource final : public QueuedSource {
 public:
  Result<void> start(TimePoint, const SourceStart& start) override {
    for (std::size_t i = 0; i < start.bases.size(); ++i) {
      const Address& base = start.bases[i];
      Candidate c;
      c.foundation = candidate_foundation(CandidateType::host, base, std::nullopt);
      c.priority = candidate_priority(CandidateType::host, local_preference_of(i));
      c.address = base;
      c.type = CandidateType::host;
      found(std::move(c));
    }
    return {};
  }
  bool done() const override { return true; }
  void stop_gathering(TimePoint) override {}
  Claim handle(TimePoint, const TransportHandle&, const Address&, wire::Bytes) override { return {}; }
  void handle_timeout(TimePoint) override {}
  std::optional<TimePoint> next_deadline() const override { return std::nullopt; }
  void close(TimePoint) override {}
};

}  // namespace

std::unique_ptr<CandidateSource> host_source() { return std::make_unique<HostSource>(); }

}  // namespace parlox::ice
