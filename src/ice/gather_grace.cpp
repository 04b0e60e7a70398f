// The end of gathering once a relay has answered: the server sources share one grace,
// which the first relayed candidate that any of them finds starts. When it has passed, each
// gives up what it still waits for, as at the gathering limit, so that the offer goes out
// with the relay instead of after the servers a network blocks. A source that has answered
// by then is not touched.
//
// The grace is a wrapper around each source, in the seam's own terms: it passes every call
// through, watches the events for a relayed candidate, and adds the grace's end to the
// source's deadline while the source is not done.
#include <algorithm>

#include "ice/sources.hpp"

namespace parlox::ice {

struct GatherGrace {
  std::optional<TimePoint> ends;  // set by the first relayed candidate
};

namespace {

class GraceSource final : public CandidateSource {
 public:
  GraceSource(std::unique_ptr<CandidateSource> inner, std::shared_ptr<GatherGrace> grace)
      : inner_(std::move(inner)), grace_(std::move(grace)) {}

  const std::shared_ptr<GatherGrace>& grace() const { return grace_; }

  Result<void> start(TimePoint now, const SourceStart& start) override {
    now_ = now;
    return inner_->start(now, start);
  }
  bool done() const override { return inner_->done(); }
  void stop_gathering(TimePoint now) override {
    now_ = now;
    gave_up_ = true;
    inner_->stop_gathering(now);
  }

  Claim handle(TimePoint now, const TransportHandle& via, const Address& from, wire::Bytes datagram) override {
    now_ = now;
    return inner_->handle(now, via, from, datagram);
  }
  void handle_stream(TimePoint now, const StreamEvent& event) override {
    now_ = now;
    inner_->handle_stream(now, event);
  }
  void handle_timeout(TimePoint now) override {
    now_ = now;
    inner_->handle_timeout(now);
    if (waits_for_grace() && now >= *grace_->ends) stop_gathering(now);
  }
  std::optional<TimePoint> next_deadline() const override {
    auto next = inner_->next_deadline();
    if (waits_for_grace() && (!next || *grace_->ends < *next)) next = grace_->ends;
    return next;
  }

  // The agent takes the events right after the call that made them, at that call's `now`.
  std::optional<SourceEvent> poll_event() override {
    auto event = inner_->poll_event();
    if (event && event->kind == SourceEvent::Kind::candidate && event->candidate.type == CandidateType::relay &&
        !grace_->ends) {
      grace_->ends = now_ + kRelayGatherGrace;
    }
    return event;
  }
  std::optional<Transmit> poll_transmit() override { return inner_->poll_transmit(); }

  void close(TimePoint now) override {
    now_ = now;
    inner_->close(now);
  }
  Relay* relay() override { return inner_->relay(); }

 private:
  bool waits_for_grace() const { return grace_->ends && !gave_up_ && !inner_->done(); }

  std::unique_ptr<CandidateSource> inner_;
  std::shared_ptr<GatherGrace> grace_;
  TimePoint now_{};
  bool gave_up_ = false;
};

}  // namespace

std::unique_ptr<CandidateSource> with_gather_grace(std::unique_ptr<CandidateSource> source,
                                                   std::shared_ptr<GatherGrace> grace) {
  return std::make_unique<GraceSource>(std::move(source), std::move(grace));
}

std::shared_ptr<GatherGrace> shared_gather_grace(std::span<const std::unique_ptr<CandidateSource>> sources) {
  for (const auto& source : sources) {
    if (const auto* wrapped = dynamic_cast<const GraceSource*>(source.get())) return wrapped->grace();
  }
  return std::make_shared<GatherGrace>();
}

}  // namespace parlox::ice
