// A relayed candidate from one TURN server over UDP: the allocation made, refreshed and
// released by `TurnClient`, and the relay that carries the pairs of its candidate. The
// Allocate answer also names the base's mapping: a TURN server is a STUN server too, so a
// service that lists only its TURN server still gets direct paths between two home
// routers, and when the path through the base is lost, a Binding request to the server
// tells whether the router moved the mapping.
#include "ice/sources.hpp"
#include "ice/stun.hpp"

namespace parlox::ice {
namespace {

// Wraps a `TurnClient` that does no I/O: a call into it that may queue something is followed by
// `pump`, which sends the queued datagrams and turns its events into candidates, errors or the
// relay's end. Incoming datagrams pass `handle`, which picks out the answer to this source's own
// Binding request before the client sees the rest. `start` comes first, since the candidates need
// the bases it stores; `done_` then makes sure that gathering gets one outcome, an allocation or
// an error.
class TurnSource final : public QueuedSource, public Relay {
 public:
  TurnSource(const TurnServer& server, const Address& base, std::uint16_t local_preference,
             const SourceSettings& settings)
      : client_(turn_config(server, settings)),
        base_(base),
        local_preference_(local_preference),
        report_mapping_(settings.gather_srflx),
        retransmit_(settings.turn.retransmit),
        random_(settings.random),
        log_(settings.log) {}

  Result<void> start(TimePoint now, const SourceStart& start) override {
    // Stored before the allocation starts, because the `allocated` event builds the
    // server-reflexive candidate from them.
    bases_.assign(start.bases.begin(), start.bases.end());
    auto r = client_.allocate(now);
    pump(now);
    return r;
  }
  bool done() const override { return done_; }

  // Gathering gave up on it: an allocation that comes later is not offered.
  void stop_gathering(TimePoint now) override {
    // An allocation already offered stays up: the call then changes nothing.
    if (done_) return;
    // Set before the client is closed and pumped, so that no event handled from here on offers a
    // candidate or reports a second error.
    done_ = true;
    gather_error(std::string(kNoAnswerFrom) + "TURN server " + client_.server().to_string());
    client_.close(now);
    pump(now);
  }

  Claim handle(TimePoint now, const TransportHandle& via, const Address& from, wire::Bytes datagram) override {
    // Both ends must match: a datagram from the server on another base, or from another sender on
    // this one, is left unclaimed.
    if (from != client_.server() || via != transport()) return {};
    // Goes first because the client did not send this request and does not know its transaction
    // ID.
    if (probe_answered(datagram)) return {Claim::Kind::taken};
    const auto data = client_.handle_datagram(now, from, datagram);
    pump(now);
    // The server's own answers end here, claimed but with nothing to pass on. So does peer data
    // when no relayed candidate was offered, as `relayed_` is then unset.
    if (!data || !relayed_) return {Claim::Kind::taken};
    return {Claim::Kind::relayed, *relayed_, data->peer, data->payload};
  }

  void handle_timeout(TimePoint now) override {
    client_.handle_timeout(now);
    pump(now);
    if (!probe_) return;
    switch (probe_->retransmission.poll(now)) {
      case Retransmission::Step::wait: break;
      case Retransmission::Step::resend: send({transport(), client_.server(), probe_->bytes}); break;
      // Silence proves nothing about the mapping, so nothing is reported; clearing the probe lets
      // a later call start a new one.
      case Retransmission::Step::timed_out: probe_.reset(); break;
    }
  }
  std::optional<TimePoint> next_deadline() const override {
    auto next = client_.next_deadline();
    // The earlier of the two deadlines: with the client due in 20 s and the probe in 1 s, the
    // result is the probe's. Without a client deadline the probe's stands alone.
    if (probe_ && (!next || probe_->retransmission.deadline() < *next)) next = probe_->retransmission.deadline();
    return next;
  }

  void probe(TimePoint now, const Address& base) override {
    // Without a mapped address there is nothing to compare the answer with, and one probe at a
    // time is enough.
    if (base != base_ || !client_.mapped_address() || probe_) return;
    auto id = stun::new_transaction_id(random_);
    if (!id) return;
    stun::Message request;
    request.transaction_id = *id;
    auto bytes = stun::emit(request, {.fingerprint = true});
    if (!bytes) return;
    // Sent from a copy, before the bytes move into the probe, which keeps them for retransmission.
    send({transport(), client_.server(), *bytes});
    probe_ = Probe{*id, std::move(*bytes), Retransmission(retransmit_, now)};
  }

  void close(TimePoint now) override {
    client_.close(now);
    pump(now);
  }

  Relay* relay() override { return this; }

  // --- Relay
  TransportHandle transport() const override { return TransportHandle::udp(base_); }
  Address server() const override { return client_.server(); }

  void permit(TimePoint now, const Address& peer) override {
    if (client_.state() != TurnState::allocated) return;
    (void)client_.create_permission(now, peer);
    pump(now);
  }
  bool permits(const Address& peer) const override { return client_.has_permission(peer); }

  void carry(TimePoint now, const Address& peer) override {
    (void)client_.bind_channel(now, peer);
    pump(now);
  }

  void keep(TimePoint now, const Address& peer) override {
    // Before the allocation stands, or after it failed, the call does nothing.
    if (client_.state() != TurnState::allocated) return;
    (void)client_.create_permission(now, peer);
    (void)client_.bind_channel(now, peer);
    pump(now);
  }

  Result<Route> wrap(const Address& peer, wire::Bytes payload, std::vector<std::uint8_t>& scratch) override {
    if (auto r = client_.wrap(peer, payload, scratch); !r) return fail_with(r.error());
    return Route{transport(), client_.server(), scratch};
  }

 private:
  static TurnConfig turn_config(const TurnServer& server, const SourceSettings& settings) {
    // Copied into the callback, which outlives this call and so must not refer to `settings`.
    const Logger log = settings.log;
    return {server.address, server.username, server.password, settings.turn, settings.random,
            [log](std::string_view line) {
              if (log.enabled(Level::debug)) log.debug(line);
            }};
  }

  // What the client queued, as this source's transmits and events.
  void pump(TimePoint now) {
    // What the client has already queued leaves before its events are acted on.
    drain();
    while (auto event = client_.poll_event()) on_event(now, *event);
    drain();  // requests made while handling the events
  }
  void drain() {
    while (auto bytes = client_.poll_transmit()) send({transport(), client_.server(), std::move(*bytes)});
  }

  // The answer to our Binding request, compared with the mapping the allocation named.
  bool probe_answered(wire::Bytes datagram) {
    if (!probe_ || !stun::looks_like_stun(datagram)) return false;
    const auto view = stun::MessageView::check(datagram);
    // Not the probe's answer: false leaves the datagram to the client.
    if (!view || view->method() != stun::Method::binding || view->transaction_id() != probe_->id) return false;
    // A matching answer ends the probe even when it is an error or cannot be decoded; it is then
    // claimed without a verdict.
    probe_.reset();
    const auto message = stun::Message::decode(*view);
    const auto was = client_.mapped_address();
    if (!message || message->message_class != stun::Class::success || !message->xor_mapped_address || !was) return true;
    // Address and port both count: a mapping on port 40000 now seen on port 40001 has moved.
    if (*message->xor_mapped_address != *was) {
      moved("TURN server " + client_.server().to_string() + " now sees " + base_.to_string() + " as " +
            message->xor_mapped_address->to_string() + ", not " + was->to_string());
    }
    return true;
  }

  void on_event(TimePoint, const TurnEvent& event) {
    switch (event.kind) {
      case TurnEvent::Kind::allocated: {
        if (done_) break;  // gathering gave up on it
        done_ = true;
        relayed_ = client_.relayed_address();
        const auto mapped = client_.mapped_address();
        // Uses the Allocate answer's mapping, so no separate Binding request is needed for this
        // candidate.
        if (mapped && report_mapping_) found(server_reflexive_candidate(bases_, base_, client_.server(), *mapped));
        Candidate c;
        c.foundation = candidate_foundation(CandidateType::relay, base_, client_.server());
        c.priority = candidate_priority(CandidateType::relay, local_preference_);
        c.address = *relayed_;
        c.type = CandidateType::relay;
        c.related = mapped;
        if (log_.enabled(Level::debug)) {
          log_.debug("ice: relay over UDP", {{"relayed", relayed_->to_string()}, {"server", client_.server().to_string()}});
        }
        found(std::move(c));
        break;
      }
      case TurnEvent::Kind::failed: {
        const std::string text = event.error ? event.error->message() : "turn: allocation failed";
        log_.warn("ice: TURN allocation failed", {{"server", client_.server().to_string()}, {"err", text}});
        // After gathering has its outcome, a failure is no gathering error; it only ends the
        // relay.
        if (!done_) gather_error(text);
        done_ = true;
        relay_gone();
        break;
      }
      case TurnEvent::Kind::permission_failed:
      // Losing one peer's permission or channel leaves the allocation and the other peers alone.
      case TurnEvent::Kind::channel_failed:
        if (log_.enabled(Level::debug)) {
          log_.debug("ice: TURN request failed", {{"peer", event.peer.to_string()},
                                                  {"err", event.error ? event.error->message() : std::string()}});
        }
        break;
      // Nothing to record: `permits` asks the client each time.
      case TurnEvent::Kind::permission_created:
      case TurnEvent::Kind::channel_bound:
      case TurnEvent::Kind::released:
        break;
    }
  }

  TurnClient client_;
  Address base_;
  std::uint16_t local_preference_;
  bool report_mapping_;
  RetransmitTiming retransmit_;
  RandomFill random_;
  Logger log_;
  struct Probe {
    stun::TransactionId id{};
    std::vector<std::uint8_t> bytes;
    Retransmission retransmission;
  };
  // Set while a Binding request awaits its answer.
  std::optional<Probe> probe_;
  std::vector<Address> bases_;
  bool done_ = false;  // allocated or given up, as far as gathering goes
  // Set only when the relayed candidate is offered, so an allocation that came too late leaves it
  // empty.
  std::optional<Address> relayed_;
};

}  // namespace

// The source sends nothing until `start` is called.
std::unique_ptr<CandidateSource> turn_source(const TurnServer& server, const Address& base,
                                             std::uint16_t local_preference, const SourceSettings& settings) {
  return std::make_unique<TurnSource>(server, base, local_preference, settings);
}

}  // namespace parlox::ice
