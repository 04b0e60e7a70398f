// Server-reflexive candidates from one STUN server: a Binding request from each base of
// the server's family, retransmitted over UDP as RFC 8489 §6.2.1 says; each answer names
// the mapping the server saw. A server that answers none of them is a gathering error:
// UDP that goes unanswered is half of why a path ends up on the relay. When the path
// through a base is lost, the server is asked again: an answer that names another mapping
// means this side's router moved it.
#include <algorithm>
#include <map>

#include "ice/sources.hpp"
#include "ice/stun.hpp"

namespace parlox::ice {
namespace {

class StunSource final : public QueuedSource {
 public:
  StunSource(Address server, const SourceSettings& settings)
      : server_(server), retransmit_(settings.stun_retransmit), random_(settings.random) {}

  Result<void> start(TimePoint now, const SourceStart& start) override {
    bases_.assign(start.bases.begin(), start.bases.end());
    for (const auto& base : bases_) {
      if (base.ip.family != server_.ip.family) continue;
      if (auto r = ask(now, base, false); !r) return r;
    }
    return {};
  }

  bool done() const override {
    return std::none_of(requests_.begin(), requests_.end(), [](const Request& r) { return !r.done && !r.probe; });
  }

  void stop_gathering(TimePoint) override {
    for (auto& r : requests_) r.done = true;
    note_unanswered();
  }

  // Only answers to our own requests, from the server, while some are out: the checks'
  // answers are Binding responses too.
  Claim handle(TimePoint, const TransportHandle& via, const Address& from, wire::Bytes datagram) override {
    if (from != server_ || !via.is_udp() || !waiting() || !stun::looks_like_stun(datagram)) return {};
    const auto view = stun::MessageView::check(datagram);
    if (!view || view->method() != stun::Method::binding || view->message_class() == stun::Class::request) return {};
    const auto id = view->transaction_id();
    const auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.id == id; });
    if (it == requests_.end()) return {};
    if (!it->done) answered(*it, *view);
    return {Claim::Kind::taken};
  }

  void handle_timeout(TimePoint now) override {
    for (auto& r : requests_) {
      if (r.done) continue;
      switch (r.retransmission.poll(now)) {
        case Retransmission::Step::wait: break;
        case Retransmission::Step::resend: send({TransportHandle::udp(r.base), server_, r.bytes}); break;
        case Retransmission::Step::timed_out: r.done = true; break;
      }
    }
    std::erase_if(requests_, [](const Request& r) { return r.done && r.probe; });
    if (done()) note_unanswered();
  }

  std::optional<TimePoint> next_deadline() const override {
    std::optional<TimePoint> next;
    for (const auto& r : requests_) {
      if (!r.done && (!next || r.retransmission.deadline() < *next)) next = r.retransmission.deadline();
    }
    return next;
  }

  // Asked once per loss: a probe already out for the base goes on.
  void probe(TimePoint now, const Address& base) override {
    if (!mapped_.contains(base)) return;  // nothing to compare with
    const bool out = std::any_of(requests_.begin(), requests_.end(),
                                 [&](const Request& r) { return r.probe && !r.done && r.base == base; });
    if (!out) (void)ask(now, base, true);
  }

  void close(TimePoint) override {
    for (auto& r : requests_) r.done = true;
  }

 private:
  struct Request {
    stun::TransactionId id{};
    Address base;
    std::vector<std::uint8_t> bytes;
    Retransmission retransmission;
    bool probe = false;  // asked again after a loss, not for gathering
    bool done = false;
  };

  Result<void> ask(TimePoint now, const Address& base, bool probe) {
    auto id = stun::new_transaction_id(random_);
    if (!id) return fail_with(id.error());
    stun::Message request;
    request.transaction_id = *id;
    auto bytes = stun::emit(request, {.fingerprint = true});
    if (!bytes) return fail_with(bytes.error());
    send({TransportHandle::udp(base), server_, *bytes});
    requests_.push_back({*id, base, std::move(*bytes), Retransmission(retransmit_, now), probe, false});
    return {};
  }

  bool waiting() const {
    return std::any_of(requests_.begin(), requests_.end(), [](const Request& r) { return !r.done; });
  }

  // Once every request of the gathering has ended, none of them answered.
  void note_unanswered() {
    if (answered_ || noted_ || requests_.empty()) return;
    noted_ = true;
    gather_error(std::string(kNoAnswerFrom) + "STUN server " + server_.to_string());
  }

  void answered(Request& request, const stun::MessageView& view) {
    request.done = true;
    answered_ = true;
    const auto message = stun::Message::decode(view);
    if (message && message->message_class == stun::Class::error) {
      if (!request.probe) gather_error("ice: STUN server " + server_.to_string() + " refused the binding request");
      return;
    }
    if (!message || message->message_class != stun::Class::success) return;
    const auto mapped = message->xor_mapped_address ? message->xor_mapped_address : message->mapped_address;
    if (!mapped) return;
    if (!request.probe) {
      mapped_.emplace(request.base, *mapped);
      found(server_reflexive_candidate(bases_, request.base, server_, *mapped));
      return;
    }
    const Address was = mapped_.at(request.base);
    if (*mapped != was) {
      moved("STUN server " + server_.to_string() + " now sees " + request.base.to_string() + " as " +
            mapped->to_string() + ", not " + was.to_string());
    }
  }

  Address server_;
  RetransmitTiming retransmit_;
  RandomFill random_;
  std::vector<Address> bases_;
  std::vector<Request> requests_;
  std::map<Address, Address> mapped_;  // base -> the mapping the server named while gathering
  bool answered_ = false;
  bool noted_ = false;
};

}  // namespace

std::unique_ptr<CandidateSource> stun_source(const Address& server, const SourceSettings& settings) {
  return std::make_unique<StunSource>(server, settings);
}

}  // namespace parlox::ice
