/*
 * Runs the check of one server as a state machine that owns no socket or timer. The caller passes
 * in the time and the received messages, sends what poll_transmit gives, and calls handle_timeout
 * when next_deadline is reached. A probe measures Binding round trips first and then, if
 * configured, asks for a TURN allocation, which it releases as soon as it is granted. Starting,
 * handling a message and handling a timeout can all queue bytes, so the outbox has to be drained
 * after them. Answers gather in result_ until the finished step.
 */
#include "connect/netcheck_probe.hpp"

#include <algorithm>

namespace parlox::connect::netcheck {
namespace {

namespace stun = ice::stun;

// Requests and indications are no answer to anything the probe sent, so handle drops them.
bool is_answer(const stun::MessageView& view) {
  return view.message_class() == stun::Class::success || view.message_class() == stun::Class::error;
}

}  // namespace

std::string_view to_string(Answer answer) {
  switch (answer) {
    case Answer::not_asked: return "";
    case Answer::answered: return "answered";
    case Answer::refused: return "refused";
    case Answer::no_answer: return "no_answer";
    case Answer::unreachable: return "unreachable";
  }
  return "";
}

ServerProbe::ServerProbe(ProbeConfig config) : config_(std::move(config)) {}

std::string_view ServerProbe::to_string(Step step) {
  switch (step) {
    case Step::created: return "created";
    case Step::asked_binding: return "asked_binding";
    case Step::asked_allocation: return "asked_allocation";
    case Step::asked_release: return "asked_release";
    case Step::finished: return "finished";
  }
  return "unknown";
}

void ServerProbe::set_step(Step next) {
  if (next == step_) return;
  if (config_.log.enabled(Level::debug)) {
    config_.log.debug("netcheck: " + config_.server.to_string() + " over " +
                      std::string(ice::to_string(config_.transport)) + ": " + std::string(to_string(step_)) + " -> " +
                      std::string(to_string(next)));
  }
  step_ = next;
}

ice::RetransmitTiming ServerProbe::retransmit_timing() const {
  const auto& t = config_.timing;
  // A stream does its own retransmitting, so the request is sent once and answer_wait is its
  // interval.
  if (over_stream()) return {.initial_rto = t.answer_wait, .max_sends = 1, .last_wait_factor = 0};
  // The floor of one tick keeps the division below from dividing by zero. That division rounds
  // down: an answer_wait of 1600 ms over an rto of 500 ms gives a factor of 3.
  const auto rto = std::max(t.binding_rto, ice::Duration(1));
  return {.initial_rto = rto,
          .max_sends = std::max(t.binding_sends, 1),
          .last_wait_factor = static_cast<int>(std::max<ice::Duration::rep>(t.answer_wait / rto, 1))};
}

// Sets the limit for a stream that is still being opened. It has no effect after start, which
// clears the limit.
void ServerProbe::connecting(ice::TimePoint now) {
  if (step_ == Step::created) connect_until_ = now + config_.timing.connect_wait;
}

void ServerProbe::start(ice::TimePoint now) {
  if (step_ != Step::created) return;
  connect_until_.reset();
  set_step(Step::asked_binding);
  send_binding(now);
}

// Used for the first Binding and for each further sample. Every sample gets a new transaction id,
// so a late answer to an earlier one is not timed as this one. The bytes are kept because a resend
// must repeat the same id.
void ServerProbe::send_binding(ice::TimePoint now) {
  auto id = stun::new_transaction_id(config_.random);
  stun::Message request;
  if (id) request.transaction_id = *id;
  auto bytes = id ? stun::emit(request, {.fingerprint = true}) : fail_with(id.error());
  if (!bytes) {
    finish(bytes.error().message());
    return;
  }
  binding_id_ = *id;
  binding_bytes_ = *bytes;
  binding_retransmission_.emplace(retransmit_timing(), now);
  binding_sent_ = now;
  outbox_.push_back(std::move(*bytes));
}

// False means the message was not used: the probe is not started or is finished, the message is no
// STUN response, or its id is not the current Binding's. After the Bindings, responses go to the
// TURN client, and pump acts on what it makes of them.
bool ServerProbe::handle(ice::TimePoint now, ice::wire::Bytes message) {
  if (step_ == Step::created || step_ == Step::finished || !stun::looks_like_stun(message)) return false;
  const auto view = stun::MessageView::check(message);
  if (!view || !is_answer(*view)) return false;
  if (step_ == Step::asked_binding) {
    if (view->method() != stun::Method::binding || view->transaction_id() != binding_id_) return false;
    binding_answered(now, *view);
    return true;
  }
  if (!turn_) return false;
  turn_heard_ = true;
  (void)turn_->handle_datagram(now, config_.server, message);
  pump(now);
  return true;
}

void ServerProbe::binding_answered(ice::TimePoint now, const stun::MessageView& view) {
  binding_retransmission_.reset();
  const auto message = stun::Message::decode(view);
  // A response that cannot be decoded is treated like an error response. Either ends the samples,
  // yet a configured allocation is still tried.
  if (!message || message->message_class == stun::Class::error) {
    // An answer all the same: the way there and back is open.
    result_.binding = Answer::refused;
    if (message && message->error_code) {
      result_.detail = "Binding refused with error " + std::to_string(message->error_code->code);
    }
    bindings_done(now);
    return;
  }
  result_.binding = Answer::answered;
  const auto took = now - binding_sent_;
  // The shortest sample is kept, as delays only add to the path's own time: 40, 25 and 31 ms give
  // 25 ms.
  if (!result_.round_trip || took < *result_.round_trip) result_.round_trip = took;
  const auto mapped = message->xor_mapped_address ? message->xor_mapped_address : message->mapped_address;
  // Over a stream the server sees the TCP connection's address, good for nothing over UDP.
  if (mapped && !over_stream() && !result_.mapped) result_.mapped = mapped;
  // Samples go one at a time: the next request is sent only when this one has been answered.
  if (++samples_done_ < config_.timing.samples) {
    send_binding(now);
    return;
  }
  bindings_done(now);
}

// The Bindings are over: a server that answered none is not asked for an allocation
// either, as it would not answer that.
void ServerProbe::bindings_done(ice::TimePoint now) {
  // Still not_asked means that no sample was answered. If an earlier sample was answered and a
  // later one timed out, the binding stays answered and the probe goes on.
  if (result_.binding == Answer::not_asked) {
    result_.binding = Answer::no_answer;
    if (config_.allocate) result_.relay = Answer::no_answer;
    finish("no answer to a Binding request");
    return;
  }
  if (!config_.allocate) {
    finish();
    return;
  }
  start_allocation(now);
}

void ServerProbe::start_allocation(ice::TimePoint now) {
  set_step(Step::asked_allocation);
  ice::TurnTiming timing;
  timing.retransmit = over_stream() ? ice::RetransmitTiming{} : retransmit_timing();
  timing.stream_transaction_timeout = config_.timing.answer_wait;
  // The trace holds a copy of the logger and not this, so it stays valid if the probe is moved.
  const Logger log = config_.log;
  turn_.emplace(ice::TurnConfig{.server = config_.server,
                                .username = config_.username,
                                .password = config_.password,
                                .timing = timing,
                                .random = config_.random,
                                .trace =
                                    [log](std::string_view line) {
                                      if (log.enabled(Level::debug)) log.debug(line);
                                    },
                                .transport = config_.transport});
  if (auto r = turn_->allocate(now); !r) {
    result_.relay = Answer::refused;
    finish(r.error().message());
    return;
  }
  pump(now);
}

// What the TURN client queued: its requests go out, its events decide the relay's answer.
void ServerProbe::pump(ice::TimePoint now) {
  while (auto bytes = turn_->poll_transmit()) outbox_.push_back(std::move(*bytes));
  while (auto event = turn_->poll_event()) {
    switch (event->kind) {
      case ice::TurnEvent::Kind::allocated:
        result_.relay = Answer::answered;
        // Read before close, so the result does not depend on what the client keeps afterwards.
        result_.relayed = turn_->relayed_address();
        // Nothing is relayed: the allocation goes back at once.
        set_step(Step::asked_release);
        // Limits the wait for the release. The relay's answer is already settled, so a lost reply
        // only ends the probe.
        release_until_ = now + config_.timing.release_wait;
        turn_->close(now);
        while (auto bytes = turn_->poll_transmit()) outbox_.push_back(std::move(*bytes));
        break;
      case ice::TurnEvent::Kind::failed:
        // The step was changed before close was called, so a failure here is the release's, and
        // the relay stays answered.
        if (step_ == Step::asked_release) {
          finish();
          break;
        }
        // Any response heard since the allocation began makes the failure a refusal; without one
        // it is silence.
        result_.relay = turn_heard_ ? Answer::refused : Answer::no_answer;
        finish(event->error ? event->error->message() : "turn: allocation failed");
        break;
      case ice::TurnEvent::Kind::released: finish(); break;
      // The probe asks for no permissions or channels, so these events change nothing.
      case ice::TurnEvent::Kind::permission_created:
      case ice::TurnEvent::Kind::permission_failed:
      case ice::TurnEvent::Kind::channel_bound:
      case ice::TurnEvent::Kind::channel_failed:
        break;
    }
  }
}

void ServerProbe::connection_lost(ice::TimePoint, const Error& why) {
  if (step_ == Step::finished) return;
  if (step_ == Step::asked_release) {
    finish();  // the server let the allocation go with the connection
    return;
  }
  // Only open answers are filled in. If the connection drops during the allocation, an answered
  // binding stays so and the relay becomes unreachable.
  if (result_.binding == Answer::not_asked) result_.binding = Answer::unreachable;
  if (config_.allocate && result_.relay == Answer::not_asked) result_.relay = Answer::unreachable;
  finish(why.message());
}

void ServerProbe::handle_timeout(ice::TimePoint now) {
  switch (step_) {
    case Step::asked_binding:
      if (!binding_retransmission_) return;
      switch (binding_retransmission_->poll(now)) {
        case ice::Retransmission::Step::wait: break;
        case ice::Retransmission::Step::resend:
          // The round trip is timed from the latest send, so the wait for a lost request is not
          // added to it.
          binding_sent_ = now;
          outbox_.push_back(binding_bytes_);
          break;
        case ice::Retransmission::Step::timed_out:
          binding_retransmission_.reset();
          bindings_done(now);
          break;
      }
      break;
    case Step::asked_allocation:
      turn_->handle_timeout(now);
      pump(now);
      break;
    case Step::asked_release:
      if (now >= release_until_) finish();
      else {
        turn_->handle_timeout(now);
        pump(now);
      }
      break;
    case Step::created:
      if (connect_until_ && now >= *connect_until_) {
        result_.binding = Answer::unreachable;
        if (config_.allocate) result_.relay = Answer::unreachable;
        finish("no connection in time");
      }
      break;
    case Step::finished:
      break;
  }
}

// Ends the probe from whatever step it is in, keeping the answers it has. A stream still
// connecting gets unreachable for binding and relay; a UDP probe still waiting for its Binding
// gets no_answer for both.
void ServerProbe::give_up() {
  if (step_ == Step::finished) return;
  // A stream that never came up is no way to the server; anything else is silence.
  const bool never_connected = step_ == Step::created && over_stream();
  const Answer silence = never_connected ? Answer::unreachable : Answer::no_answer;
  if (result_.binding == Answer::not_asked) result_.binding = silence;
  if (config_.allocate && result_.relay == Answer::not_asked) {
    // A server that responded during the allocation but never granted it was not silent, so this
    // counts as refused.
    result_.relay = step_ == Step::asked_allocation && turn_heard_ ? Answer::refused : silence;
  }
  finish(never_connected ? "no connection in time" : "no answer in time");
}

// Gives nothing when only a message or a call can move the probe on. ServerRun::run loops without
// waiting while a deadline is due, so handle_timeout must move a passed deadline on or finish the
// probe.
std::optional<ice::TimePoint> ServerProbe::next_deadline() const {
  switch (step_) {
    case Step::asked_binding:
      if (binding_retransmission_) return binding_retransmission_->deadline();
      return std::nullopt;
    case Step::asked_allocation: return turn_->next_deadline();
    case Step::asked_release: {
      const auto turn = turn_->next_deadline();
      // Whichever comes first: a client deadline in 300 ms and a release limit in 200 ms give 200
      // ms.
      return turn ? std::min(*turn, release_until_) : release_until_;
    }
    case Step::created: return connect_until_;
    case Step::finished: return std::nullopt;
  }
  return std::nullopt;
}

// Hands out the oldest message and gives up its ownership. It works after the finish too, so a
// queued release can still be sent.
std::optional<std::vector<std::uint8_t>> ServerProbe::poll_transmit() {
  if (outbox_.empty()) return std::nullopt;
  auto out = std::move(outbox_.front());
  outbox_.pop_front();
  return out;
}

// The first detail wins: "Binding refused with error 400" is not replaced by the words of an
// allocation that fails later. The outbox is left as it is.
void ServerProbe::finish(std::string detail) {
  if (result_.detail.empty()) result_.detail = std::move(detail);
  binding_retransmission_.reset();
  set_step(Step::finished);
}

}  // namespace parlox::connect::netcheck
