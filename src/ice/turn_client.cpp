#include "ice/turn_client.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace parlox::ice {
namespace {

// RFC 8489 §14.8 / RFC 8656 §18: the codes this client acts on.
constexpr std::uint16_t kUnauthorized = 401;
constexpr std::uint16_t kAllocationMismatch = 437;
constexpr std::uint16_t kStaleNonce = 438;
constexpr std::uint16_t kServerError = 500;
constexpr std::uint16_t kInsufficientCapacity = 508;

// RFC 8656 §9 and §12: how long the server keeps a permission and a channel binding.
constexpr seconds kPermissionLifetime{300};
constexpr seconds kChannelLifetime{600};

std::string method_text(stun::Method m) { return std::string(stun::method_name(m)); }

bool is_response(stun::Class c) { return c == stun::Class::success || c == stun::Class::error; }

// Answers that say "not now" rather than "no": a refresh refused with one of them is tried
// again while the allocation lasts; any other refusal ends the allocation at once.
bool transient_refusal(std::uint16_t code) { return code == kServerError || code == kInsufficientCapacity; }

}  // namespace

std::string_view to_string(TurnState state) {
  switch (state) {
    case TurnState::created: return "created";
    case TurnState::allocate_requested: return "allocate_requested";
    case TurnState::allocated: return "allocated";
    case TurnState::release_requested: return "release_requested";
    case TurnState::released: return "released";
    case TurnState::failed: return "failed";
  }
  return "unknown";
}

TurnClient::TurnClient(TurnConfig config) : config_(std::move(config)) {}

std::string TurnClient::label() const {
  std::string out = "turn " + config_.server.to_string();
  if (config_.transport != ServerTransport::udp) out += " over " + std::string(to_string(config_.transport));
  return out;
}

void TurnClient::trace(std::string_view line) const {
  if (config_.trace) config_.trace(line);
}

// The one place that moves the state, and the one that tells the agent about it: entering
// allocated, released or failed is an event (failed carries `why`).
void TurnClient::set_state(TurnState next, std::optional<Error> why) {
  if (next == state_) return;
  trace(label() + ": " + std::string(to_string(state_)) + " -> " + std::string(to_string(next)));
  state_ = next;
  switch (next) {
    case TurnState::allocated:
      events_.push_back({TurnEvent::Kind::allocated, {}, {}});
      break;
    case TurnState::released:
      events_.push_back({TurnEvent::Kind::released, {}, {}});
      break;
    case TurnState::failed:
      events_.push_back({TurnEvent::Kind::failed, {}, std::move(why)});
      break;
    case TurnState::created:
    case TurnState::allocate_requested:
    case TurnState::release_requested:
      break;
  }
}

void TurnClient::fail(Error error) {
  trace(label() + ": " + error.message());
  pending_.clear();
  set_state(TurnState::failed, std::move(error));
}

stun::Message TurnClient::new_request(stun::Method method) const {
  stun::Message m;
  m.message_class = stun::Class::request;
  m.method = method;
  return m;
}

Result<void> TurnClient::send_request(TimePoint now, Purpose purpose, stun::Message request, const Address& peer,
                                      int stale_nonce_retries) {
  auto id = stun::new_transaction_id(config_.random);
  if (!id) return fail_with(id.error());
  stun::Message wire_form = request;
  wire_form.transaction_id = *id;
  const bool authenticated = key_.has_value();
  if (authenticated) {
    wire_form.username = config_.username;
    wire_form.realm = realm_;
    wire_form.nonce = nonce_;
  }
  auto bytes = stun::emit(wire_form, {.integrity = authenticated ? &*key_ : nullptr, .fingerprint = true});
  if (!bytes) return fail_with(bytes.error());
  request.transaction_id = *id;
  outbox_.push_back(*bytes);
  pending_.push_back(Pending{purpose, std::move(request), Retransmission(transaction_timing(), now),
                             std::move(*bytes), authenticated, peer, stale_nonce_retries});
  return {};
}

bool TurnClient::over_stream() const {
  return config_.transport == ServerTransport::tcp || config_.transport == ServerTransport::tls;
}

RetransmitTiming TurnClient::transaction_timing() const {
  if (!over_stream()) return config_.timing.retransmit;
  // "Reliability of STUN over TCP and TLS-over-TCP is handled by TCP itself, and there
  // are no retransmissions at the STUN protocol level."
  return {.initial_rto = config_.timing.stream_transaction_timeout, .max_sends = 1, .last_wait_factor = 0};
}

Result<void> TurnClient::allocate(TimePoint now) {
  if (state_ != TurnState::created) return fail_with("turn: allocation already started");
  if (config_.transport == ServerTransport::dtls) return fail_with("turn: DTLS is not spoken");
  auto request = new_request(stun::Method::allocate);
  request.requested_transport = stun::kTransportUdp;
  request.lifetime = static_cast<std::uint32_t>(config_.timing.requested_lifetime.count());
  if (auto r = send_request(now, Purpose::allocate, std::move(request)); !r) return r;
  set_state(TurnState::allocate_requested);
  return {};
}

Result<void> TurnClient::create_permission(TimePoint now, const Address& peer) {
  if (state_ != TurnState::allocated) return fail_with("turn: no allocation");
  if (find_binding(Binding::Kind::permission, peer) != nullptr) return {};
  return add_binding(now, {Binding::Kind::permission, peer});
}

Result<void> TurnClient::bind_channel(TimePoint now, const Address& peer) {
  if (state_ != TurnState::allocated) return fail_with("turn: no allocation");
  if (find_binding(Binding::Kind::channel, peer) != nullptr) return {};
  if (next_channel_ > kLastChannel) return fail_with("turn: no free channel number");
  if (auto r = add_binding(now, {Binding::Kind::channel, peer, next_channel_}); !r) return r;
  ++next_channel_;
  return {};
}

void TurnClient::close(TimePoint now) {
  switch (state_) {
    case TurnState::created:
    case TurnState::allocate_requested:
      // Nothing the server would know us by yet: an allocation it made for a lost answer
      // expires on its own.
      pending_.clear();
      set_state(TurnState::released);
      return;
    case TurnState::allocated: {
      pending_.clear();
      auto request = new_request(stun::Method::refresh);
      request.lifetime = 0;  // "a Refresh request with a zero lifetime ... deletes the allocation"
      if (!send_request(now, Purpose::refresh, std::move(request))) {
        set_state(TurnState::released);
        return;
      }
      set_state(TurnState::release_requested);
      return;
    }
    case TurnState::release_requested:
    case TurnState::released:
    case TurnState::failed:
      return;
  }
}

std::optional<PeerData> TurnClient::handle_datagram(TimePoint now, const Address& from, wire::Bytes datagram) {
  if (!over_stream() && from != config_.server) return std::nullopt;
  if (state_ == TurnState::failed || state_ == TurnState::released) return std::nullopt;
  if (looks_like_channel_data(datagram)) return handle_channel_data(datagram);
  if (!stun::looks_like_stun(datagram)) return std::nullopt;
  const auto view = stun::MessageView::check(datagram);
  if (!view) return std::nullopt;
  if (view->message_class() == stun::Class::indication && view->method() == stun::Method::data) {
    return handle_data_indication(*view);
  }
  if (is_response(view->message_class())) handle_stun(now, *view);
  return std::nullopt;
}

void TurnClient::connection_lost(TimePoint now, const Error& why) {
  (void)now;
  switch (state_) {
    case TurnState::failed:
    case TurnState::released:
      return;
    case TurnState::release_requested:
      pending_.clear();
      set_state(TurnState::released);
      return;
    case TurnState::created:
    case TurnState::allocate_requested:
    case TurnState::allocated:
      fail(Error::wrap("turn: the connection to the server ended", why));
      return;
  }
}

void TurnClient::handle_stun(TimePoint now, const stun::MessageView& view) {
  const auto id = view.transaction_id();
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const Pending& p) { return p.request.transaction_id == id; });
  if (it == pending_.end() || it->request.method != view.method()) return;
  if (it->authenticated) {
    if (view.has_integrity()) {
      if (!view.verify_integrity(*key_)) return;
    } else {
      // Only 401 and 438 may come back without integrity (RFC 8489 §9.2.5).
      const auto attribute = view.find(stun::attr::error_code);
      const auto error = attribute ? stun::decode_error_code(*attribute) : fail_with("no error code");
      if (!error || (error->code != kUnauthorized && error->code != kStaleNonce)) return;
    }
  }
  Pending pending = std::move(*it);
  pending_.erase(it);
  handle_response(now, std::move(pending), view);
}

void TurnClient::handle_response(TimePoint now, Pending pending, const stun::MessageView& view) {
  auto response = stun::Message::decode(view);
  if (!response) {
    handle_transaction_failure(now, pending, Error::wrap("turn: bad answer to " + method_text(pending.request.method),
                                                    response.error()));
    return;
  }
  if (!response->unknown_required.empty()) {
    handle_transaction_failure(
        now, pending, Error("turn: answer to " + method_text(pending.request.method) + " with unknown required attributes"));
    return;
  }
  if (response->message_class == stun::Class::success) {
    handle_success(now, pending, *response);
  } else {
    handle_error(now, std::move(pending), *response);
  }
}

void TurnClient::handle_success(TimePoint now, const Pending& pending, const stun::Message& response) {
  switch (pending.purpose) {
    case Purpose::allocate: {
      if (!response.xor_relayed_address) {
        fail(Error("turn: Allocate answer without a relayed address"));
        return;
      }
      relayed_ = response.xor_relayed_address;
      mapped_ = response.xor_mapped_address;
      schedule_allocation_refresh(
          now, response.lifetime.value_or(static_cast<std::uint32_t>(config_.timing.requested_lifetime.count())));
      set_state(TurnState::allocated);
      return;
    }
    case Purpose::refresh:
      if (state_ == TurnState::release_requested) {
        set_state(TurnState::released);
        return;
      }
      schedule_allocation_refresh(
          now, response.lifetime.value_or(static_cast<std::uint32_t>(config_.timing.requested_lifetime.count())));
      return;
    case Purpose::create_permission:
      binding_granted(now, Binding::Kind::permission, pending.peer);
      return;
    case Purpose::channel_bind:
      binding_granted(now, Binding::Kind::channel, pending.peer);
      return;
  }
}

void TurnClient::handle_error(TimePoint now, Pending pending, const stun::Message& response) {
  const std::uint16_t code = response.error_code ? response.error_code->code : 0;
  const std::string method = method_text(pending.request.method);
  if (code == kUnauthorized && !pending.authenticated && response.realm && response.nonce) {
    if (!take_challenge(response)) return;
    trace(label() + ": challenged, retrying " + method + " with credentials");
    if (auto r = send_request(now, pending.purpose, std::move(pending.request), pending.peer); !r) fail(r.error());
    return;
  }
  if (code == kUnauthorized) {
    handle_transaction_failure(now, pending, Error("turn: the server refused the credentials for " + method),
                               true);
    return;
  }
  if (code == kStaleNonce && response.nonce && key_ &&
      pending.stale_nonce_retries < config_.timing.max_stale_nonce_retries) {
    if (!take_challenge(response)) return;
    trace(label() + ": stale nonce, retrying " + method);
    if (auto r = send_request(now, pending.purpose, std::move(pending.request), pending.peer,
                              pending.stale_nonce_retries + 1);
        !r) {
      fail(r.error());
    }
    return;
  }
  std::string text = "turn: " + method + " refused with error " + std::to_string(code);
  if (code == kAllocationMismatch) text += " (allocation mismatch)";
  if (code == kAllocationMismatch && state_ == TurnState::allocated) {
    // Whatever the request was about, the server no longer knows the allocation: every
    // path through it is dead now, not when its lifetime would have ended.
    fail(Error(text));
    return;
  }
  // The allocation is gone, the server keeps refusing our nonce, or it refused to keep the
  // allocation for a reason other than a passing one: no later try helps.
  const bool gone = code == kAllocationMismatch || code == kStaleNonce ||
                    (pending.purpose == Purpose::refresh && !transient_refusal(code));
  handle_transaction_failure(now, pending, Error(text), gone);
}

void TurnClient::handle_transaction_failure(TimePoint now, const Pending& pending, Error error, bool gone) {
  const std::string server = label() + ": ";
  switch (pending.purpose) {
    case Purpose::allocate:
      fail(std::move(error));
      return;
    case Purpose::refresh:
      if (state_ == TurnState::release_requested) {
        // The allocation is gone either way.
        set_state(TurnState::released);
        return;
      }
      if (!gone && retry_later(allocation_, now)) {
        trace(server + error.message() + "; the refresh is tried again");
        return;
      }
      fail(std::move(error));
      return;
    case Purpose::create_permission:
      binding_refused(now, Binding::Kind::permission, pending.peer, std::move(error), gone);
      return;
    case Purpose::channel_bind:
      binding_refused(now, Binding::Kind::channel, pending.peer, std::move(error), gone);
      return;
  }
}

bool TurnClient::take_challenge(const stun::Message& response) {
  nonce_ = response.nonce;
  if (!response.realm || (key_ && response.realm == realm_)) return true;
  realm_ = response.realm;
  auto key = IntegrityKey::long_term(config_.username, *realm_, config_.password);
  if (!key) {
    fail(key.error());
    return false;
  }
  key_ = std::move(*key);
  return true;
}

void TurnClient::renew(Lease& lease, TimePoint now, Duration refresh_after, Duration lifetime) const {
  lease.refresh_at = now + refresh_after;
  lease.expires_at = now + lifetime;
  lease.retry_delay = Duration{};
}

bool TurnClient::retry_later(Lease& lease, TimePoint now) const {
  if (lease.retry_delay == Duration{}) lease.retry_delay = config_.timing.refresh_retry_first;
  const TimePoint at = now + lease.retry_delay;
  if (at >= lease.expires_at) return false;
  lease.refresh_at = at;
  lease.retry_delay = std::min<Duration>(lease.retry_delay * 2, config_.timing.refresh_retry_max);
  return true;
}

std::optional<PeerData> TurnClient::handle_data_indication(const stun::MessageView& view) {
  const auto peer_attr = view.find(stun::attr::xor_peer_address);
  const auto data = view.find(stun::attr::data);
  if (!peer_attr || !data) return std::nullopt;
  const auto peer = stun::decode_xor_address(*peer_attr, view.transaction_id());
  if (!peer || find_binding(Binding::Kind::permission, *peer) == nullptr) return std::nullopt;
  return PeerData{*peer, *data};
}

std::optional<PeerData> TurnClient::handle_channel_data(wire::Bytes datagram) const {
  const auto view = ChannelDataView::check(datagram);
  if (!view) return std::nullopt;
  for (const auto& b : bindings_) {
    if (b.kind == Binding::Kind::channel && b.channel == view->channel()) return PeerData{b.peer, view->payload()};
  }
  return std::nullopt;
}

void TurnClient::schedule_allocation_refresh(TimePoint now, std::uint32_t lifetime_seconds) {
  const seconds lifetime(lifetime_seconds);
  const seconds margin = std::min(config_.timing.refresh_margin, lifetime / 2);
  renew(allocation_, now, lifetime - margin, lifetime);
}

void TurnClient::handle_timeout(TimePoint now) {
  std::vector<Pending> timed_out;
  for (std::size_t i = 0; i < pending_.size();) {
    switch (pending_[i].retransmission.poll(now)) {
      case Retransmission::Step::wait:
        ++i;
        break;
      case Retransmission::Step::resend:
        outbox_.push_back(pending_[i].bytes);
        ++i;
        break;
      case Retransmission::Step::timed_out:
        timed_out.push_back(std::move(pending_[i]));
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
  }
  for (const auto& p : timed_out) {
    if (state_ == TurnState::failed) break;  // the rest went with the allocation
    handle_transaction_failure(now, p, Error("turn: no answer to " + method_text(p.request.method) + " from " +
                                        config_.server.to_string()));
  }
  if (state_ == TurnState::allocated) refresh_due(now);
}

void TurnClient::refresh_due(TimePoint now) {
  const bool refresh_pending = std::any_of(pending_.begin(), pending_.end(),
                                           [](const Pending& p) { return p.purpose == Purpose::refresh; });
  if (!refresh_pending && now >= allocation_.refresh_at) {
    auto request = new_request(stun::Method::refresh);
    request.lifetime = static_cast<std::uint32_t>(config_.timing.requested_lifetime.count());
    if (auto r = send_request(now, Purpose::refresh, std::move(request)); !r) {
      fail(r.error());
      return;
    }
  }
  // Due permissions go before due channels, whatever order they were made in.
  for (const auto kind : {Binding::Kind::permission, Binding::Kind::channel}) {
    for (auto& b : bindings_) {
      if (b.kind == kind && b.installed && !b.in_flight && now >= b.lease.refresh_at) (void)request_binding(now, b);
    }
  }
}

std::optional<TimePoint> TurnClient::next_deadline() const {
  if (state_ == TurnState::failed || state_ == TurnState::released) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  bool refresh_pending = false;
  for (const auto& p : pending_) {
    consider(p.retransmission.deadline());
    refresh_pending = refresh_pending || p.purpose == Purpose::refresh;
  }
  if (state_ == TurnState::allocated) {
    if (!refresh_pending) consider(allocation_.refresh_at);
    for (const auto& b : bindings_) {
      if (b.installed && !b.in_flight) consider(b.lease.refresh_at);
    }
  }
  return next;
}

std::optional<std::vector<std::uint8_t>> TurnClient::poll_transmit() {
  if (outbox_.empty()) return std::nullopt;
  auto out = std::move(outbox_.front());
  outbox_.pop_front();
  return out;
}

std::optional<TurnEvent> TurnClient::poll_event() {
  std::optional<TurnEvent> out;
  if (!events_.empty()) {
    out.emplace(std::move(events_.front()));
    events_.pop_front();
  }
  return out;
}

Result<void> TurnClient::wrap(const Address& peer, wire::Bytes payload, std::vector<std::uint8_t>& out) {
  if (state_ != TurnState::allocated) return fail_with("turn: no allocation");
  if (const auto number = channel_of(peer)) {
    if (auto r = emit_channel_data(*number, payload, out); !r) return r;
    // "Over TCP and TLS-over-TCP, the ChannelData message MUST be padded to a multiple of
    // four bytes"; the length field still counts the data alone.
    if (over_stream()) out.resize(wire::padded4(out.size()), 0);
    return {};
  }
  auto id = stun::new_transaction_id(config_.random);
  if (!id) return fail_with(id.error());
  stun::Message indication;
  indication.message_class = stun::Class::indication;
  indication.method = stun::Method::send;
  indication.transaction_id = *id;
  indication.xor_peer_address = peer;
  indication.data.emplace(payload.begin(), payload.end());
  auto bytes = stun::emit(indication);
  if (!bytes) return fail_with(bytes.error());
  out = std::move(*bytes);
  return {};
}

bool TurnClient::has_permission(const Address& peer) const {
  const auto* p = find_binding(Binding::Kind::permission, peer);
  return p != nullptr && p->installed;
}

std::optional<std::uint16_t> TurnClient::channel_of(const Address& peer) const {
  const auto* c = find_binding(Binding::Kind::channel, peer);
  if (c == nullptr || !c->installed) return std::nullopt;
  return c->channel;
}

// --- permissions and channels ---------------------------------------------------------

TurnClient::BindingRules TurnClient::rules_of(Binding::Kind kind) const {
  switch (kind) {
    case Binding::Kind::permission:
      return {stun::Method::create_permission, Purpose::create_permission, config_.timing.permission_refresh,
              kPermissionLifetime, TurnEvent::Kind::permission_created, TurnEvent::Kind::permission_failed};
    case Binding::Kind::channel:
      return {stun::Method::channel_bind, Purpose::channel_bind, config_.timing.channel_refresh, kChannelLifetime,
              TurnEvent::Kind::channel_bound, TurnEvent::Kind::channel_failed};
  }
  return {};
}

Result<void> TurnClient::add_binding(TimePoint now, Binding binding) {
  if (auto r = request_binding(now, binding); !r) return r;
  bindings_.push_back(binding);
  return {};
}

Result<void> TurnClient::request_binding(TimePoint now, Binding& binding) {
  const auto rules = rules_of(binding.kind);
  auto request = new_request(rules.method);
  if (binding.kind == Binding::Kind::channel) request.channel_number = binding.channel;
  request.xor_peer_address = binding.peer;
  if (auto r = send_request(now, rules.purpose, std::move(request), binding.peer); !r) return r;
  binding.in_flight = true;
  return {};
}

void TurnClient::binding_granted(TimePoint now, Binding::Kind kind, const Address& peer) {
  Binding* b = find_binding(kind, peer);
  if (b == nullptr) return;
  const auto rules = rules_of(kind);
  const bool first = !b->installed;
  b->installed = true;
  b->in_flight = false;
  renew(b->lease, now, rules.refresh_after, rules.lifetime);
  if (kind == Binding::Kind::channel) {
    // "a ChannelBind request ... also installs or refreshes a permission" for the IP.
    if (Binding* p = find_binding(Binding::Kind::permission, peer)) {
      const auto permission = rules_of(Binding::Kind::permission);
      p->installed = true;
      p->lease.refresh_at = std::max(p->lease.refresh_at, now + permission.refresh_after);
      p->lease.expires_at = std::max(p->lease.expires_at, now + permission.lifetime);
    }
  }
  if (first) events_.push_back({rules.granted, peer, {}});
}

// A refused or unanswered request: a refresh is tried again while the binding lasts, unless
// the answer says no try can succeed; otherwise the binding is gone.
void TurnClient::binding_refused(TimePoint now, Binding::Kind kind, const Address& peer, Error error, bool gone) {
  const std::string server = label() + ": ";
  Binding* b = find_binding(kind, peer);
  if (b != nullptr && b->installed && !gone && retry_later(b->lease, now)) {
    b->in_flight = false;
    trace(server + error.message() + "; the refresh is tried again");
    return;
  }
  trace(server + error.message());
  std::erase_if(bindings_, [&](const Binding& q) { return q.kind == kind && q.covers(peer); });
  events_.push_back({rules_of(kind).lost, peer, std::move(error)});
}

TurnClient::Binding* TurnClient::find_binding(Binding::Kind kind, const Address& peer) {
  return const_cast<Binding*>(std::as_const(*this).find_binding(kind, peer));
}

const TurnClient::Binding* TurnClient::find_binding(Binding::Kind kind, const Address& peer) const {
  for (const auto& b : bindings_) {
    if (b.kind == kind && b.covers(peer)) return &b;
  }
  return nullptr;
}

}  // namespace parlox::ice
