// The agent's life, its gathering through the candidate sources, and the datagrams it is
// handed. The checks are in agent_checks.cpp, the path in path_choice.cpp, the timers in
// agent_timers.cpp.
#include "ice/agent.hpp"

#include <algorithm>
#include <utility>

namespace parlox::ice {
namespace {

constexpr std::uint32_t kGeneration = 0;

}  // namespace

std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::new_: return "new";
    case ConnectionState::checking: return "checking";
    case ConnectionState::connected: return "connected";
    case ConnectionState::completed: return "completed";
    case ConnectionState::failed: return "failed";
    case ConnectionState::disconnected: return "disconnected";
    case ConnectionState::closed: return "closed";
  }
  return "unknown";
}

Agent::Agent(AgentConfig config) : config_(std::move(config)) {}

Result<Agent> Agent::create(AgentConfig config) {
  Agent agent(std::move(config));
  auto credentials = generate_credentials(agent.config_.random);
  if (!credentials) return fail_with(credentials.error());
  agent.credentials_ = std::move(*credentials);
  agent.local_key_ = IntegrityKey::short_term(agent.credentials_.password);
  std::array<std::uint8_t, 8> tie{};
  if (auto r = agent.config_.random(tie); !r) return fail_with(r.error());
  for (const auto b : tie) agent.tie_breaker_ = (agent.tie_breaker_ << 8) | b;
  return agent;
}

void Agent::debug(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (config_.log.enabled(Level::debug)) config_.log.debug(msg, attrs);
}

void Agent::set_state(ConnectionState next) {
  if (next == state_) return;
  debug(std::string("ice: ") + std::string(to_string(state_)) + " -> " +
        std::string(to_string(next)));
  state_ = next;
  events_.push_back({AgentEvent::Kind::state, {}, next});
}

bool Agent::state_is_final() const {
  return state_ == ConnectionState::closed || state_ == ConnectionState::failed;
}

// --- gathering -------------------------------------------------------------------------

SourceSettings Agent::source_settings() const {
  return {config_.gather_srflx, config_.gather_relay, config_.timing.stun_retransmit, config_.timing.turn,
          config_.random, config_.log};
}

CandidateSource& Agent::add_source(std::unique_ptr<CandidateSource> source) {
  extra_sources_.push_back(std::move(source));
  return *extra_sources_.back();
}

Result<void> Agent::start_gathering(TimePoint now, const std::vector<Address>& bases, bool more_servers) {
  if (state_ == ConnectionState::closed) return fail_with("ice: agent closed");
  if (gather_phase_ != GatherPhase::idle) return fail_with("ice: gathering already started");
  gather_phase_ = GatherPhase::gathering;
  gather_started_ = now;
  more_servers_ = more_servers;
  bases_ = bases;
  if (config_.gather_host) sources_.push_back(host_source());
  add_server_sources(sources_, bases_, config_.stun_servers, config_.turn_servers, source_settings());
  for (auto& extra : extra_sources_) sources_.push_back(std::move(extra));
  extra_sources_.clear();
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (auto r = start_source(now, i); !r) return r;
  }
  finish_gathering_if_done();
  return {};
}

void Agent::add_servers(TimePoint now, const std::vector<Address>& stun, const std::vector<TurnServer>& turn) {
  if (gather_phase_ == GatherPhase::idle) {
    config_.stun_servers.insert(config_.stun_servers.end(), stun.begin(), stun.end());
    config_.turn_servers.insert(config_.turn_servers.end(), turn.begin(), turn.end());
    return;
  }
  if (gather_phase_ != GatherPhase::gathering || state_is_final()) return;
  const std::size_t first = sources_.size();
  add_server_sources(sources_, bases_, stun, turn, source_settings());
  for (std::size_t i = first; i < sources_.size(); ++i) {
    if (auto r = start_source(now, i); !r) gather_errors_.push_back(r.error().message());
  }
}

void Agent::servers_complete() {
  more_servers_ = false;
  finish_gathering_if_done();
}

Result<void> Agent::start_source(TimePoint now, std::size_t index) {
  auto& source = *sources_[index];
  auto r = source.start(now, {bases_, static_cast<std::uint32_t>(index + 1)});
  pump(now, source);
  return r;
}

void Agent::pump(TimePoint now, CandidateSource& source) {
  while (auto t = source.poll_transmit()) outbox_.push_back(std::move(*t));
  while (auto event = source.poll_event()) on_source_event(now, source, std::move(*event));
  // Requests made while taking the events (a relay's permissions).
  while (auto t = source.poll_transmit()) outbox_.push_back(std::move(*t));
}

void Agent::pump_relay(TimePoint now, const Relay& relay) {
  for (auto& source : sources_) {
    if (source->relay() == &relay) pump(now, *source);
  }
}

void Agent::on_source_event(TimePoint now, CandidateSource& source, SourceEvent event) {
  switch (event.kind) {
    case SourceEvent::Kind::candidate: {
      if (state_is_final()) return;
      Relay* relay = event.candidate.type == CandidateType::relay ? source.relay() : nullptr;
      const auto before = locals_.size();
      add_local(std::move(event.candidate), relay);
      if (relay == nullptr || locals_.size() == before) return;
      if (!first_relay_at_) first_relay_at_ = now;
      for (const auto& remote : remotes_) relay->permit(now, remote.address);
      return;
    }
    case SourceEvent::Kind::gather_error: gather_errors_.push_back(std::move(event.text)); return;
    case SourceEvent::Kind::moved:
      // Only while the path is lost: a live path has already followed the mapping.
      if (state_ == ConnectionState::disconnected) report_moved(std::move(event.text));
      return;
    case SourceEvent::Kind::relay_gone:
      if (const Relay* relay = source.relay()) end_relay_pairs(now, *relay);
      return;
    case SourceEvent::Kind::stream: stream_requests_.push_back(std::move(event.stream)); return;
  }
}

void Agent::add_local(Candidate candidate, Relay* relay) {
  // §5.1.3: a candidate whose address and base equal another's is redundant.
  for (const auto& c : locals_) {
    if (c.address == candidate.address && c.base() == candidate.base()) return;
  }
  candidate.ufrag = credentials_.ufrag;
  candidate.generation = kGeneration;
  debug("ice: local candidate", {{"candidate", candidate_to_text(candidate)}});
  locals_.push_back(candidate);
  local_relays_.push_back(relay);
  events_.push_back({AgentEvent::Kind::candidate, std::move(candidate), state_});
  if (!remotes_.empty()) rebuild_pairs();
}

// A relay whose allocation the server refused to keep, or no longer knows, carries
// nothing more: its pairs end now rather than when their checks or the path's silence
// run out, and a path through it is lost at once.
void Agent::end_relay_pairs(TimePoint now, const Relay& relay) {
  for (std::size_t local = 0; local < locals_.size(); ++local) {
    if (local_relays_[local] != &relay) continue;
    for (auto& pair : listed_pairs()) {
      if (pair.local != local) continue;
      pair.state = PairState::failed;
      pair.nominating = false;
    }
    std::erase_if(transactions_, [&](const CheckTransaction& t) { return t.local == local; });
    if (selected_ == nullptr || selected_->local != local) continue;
    config_.log.warn("ice: the selected relay is gone", {{"server", relay.server().to_string()}});
    if (path_up()) lose_path(now);
    report_moved("the relay " + relay.server().to_string() + " is gone");
  }
}

void Agent::lose_path(TimePoint now) {
  set_state(ConnectionState::disconnected);
  moved_reported_ = false;
  const auto via = selected_transport();
  if (!via || !via->is_udp()) return;
  for (auto& source : sources_) {
    source->probe(now, via->local);
    pump(now, *source);
  }
}

// Once per loss: the first source to tell is enough.
void Agent::report_moved(std::string reason) {
  if (state_ != ConnectionState::disconnected || std::exchange(moved_reported_, true)) return;
  debug("ice: this side moved under the lost path", {{"reason", reason}});
  events_.push_back({AgentEvent::Kind::moved, {}, state_, std::move(reason)});
}

void Agent::finish_gathering_if_done() {
  if (gather_phase_ != GatherPhase::gathering || more_servers_) return;
  if (!std::ranges::all_of(sources_, [](const auto& s) { return s->done(); })) return;
  gather_phase_ = GatherPhase::done;
  debug("ice: gathering done", {{"candidates", static_cast<std::int64_t>(locals_.size())}});
  events_.push_back({AgentEvent::Kind::gathering_done, {}, state_});
}

// The gathering limit: what has not answered is given up, and the offer goes out with
// what was found.
void Agent::stop_gathering(TimePoint now) {
  if (more_servers_) gather_errors_.push_back("ice: server names not resolved in time");
  more_servers_ = false;
  for (auto& source : sources_) {
    source->stop_gathering(now);
    pump(now, *source);
  }
  finish_gathering_if_done();
}

// --- the other side --------------------------------------------------------------------

Result<void> Agent::add_remote_candidate(TimePoint now, const Candidate& candidate) {
  if (state_is_final()) return fail_with("ice: agent closed");
  forget_pruned_pairs();
  if (!candidate.hostname.empty()) {
    debug("ice: remote candidate with a host name is not used", {{"host", candidate.hostname}});
    return {};
  }
  if (candidate.transport != Transport::udp || candidate.component != 1) return {};
  if (remote_at(candidate.address)) return {};
  add_remote(candidate);
  rebuild_pairs();
  permit_remote(now, candidate.address);
  return {};
}

void Agent::permit_remote(TimePoint now, const Address& remote) {
  for (auto& source : sources_) {
    if (Relay* relay = source->relay()) {
      relay->permit(now, remote);
      pump(now, *source);
    }
  }
  finish_gathering_if_done();
}

Result<void> Agent::start_checks(TimePoint now, Role role, std::string remote_ufrag, std::string remote_password) {
  if (state_is_final()) return fail_with("ice: agent closed");
  if (check_phase_ != CheckPhase::idle || state_ != ConnectionState::new_) return fail_with("ice: checks already started");
  if (remote_ufrag.empty() || remote_password.empty()) return fail_with("ice: remote credentials missing");
  role_ = role;
  remote_ufrag_ = std::move(remote_ufrag);
  remote_key_ = IntegrityKey::short_term(remote_password);
  check_phase_ = CheckPhase::running;
  checks_started_ = now;
  rebuild_pairs();
  set_state(ConnectionState::checking);
  next_check_ = now + config_.timing.check_interval;
  check_tick(now);
  return {};
}

void Agent::close(TimePoint now) {
  if (state_ == ConnectionState::closed) return;
  for (auto& source : sources_) {
    source->close(now);
    pump(now, *source);
  }
  selected_ = nullptr;
  check_phase_ = CheckPhase::stopped;
  transactions_.clear();
  set_state(ConnectionState::closed);
}

void Agent::fail(TimePoint now, std::string_view why) {
  // What the checks came to, so that a failure can be read without a packet capture.
  const auto count = [this](PairState state) {
    return std::ranges::count_if(listed_pairs(), [&](const Pair& p) { return p.state == state; });
  };
  config_.log.log(Level::debug, "ice: failed",
                  {{"reason", why},
                   {"pairs", pairs_.size()},
                   {"succeeded", count(PairState::succeeded)},
                   {"failed", count(PairState::failed)},
                   {"remote_candidates", remotes_.size()}});
  // A failed agent never recovers: it forgets its candidates and its pair.
  selected_ = nullptr;
  pairs_.clear();
  remotes_.clear();
  remote_index_.clear();
  transactions_.clear();
  check_phase_ = CheckPhase::stopped;
  for (auto& source : sources_) {
    source->close(now);
    pump(now, *source);
  }
  locals_.clear();
  local_relays_.clear();
  set_state(ConnectionState::failed);
}

// --- datagrams -------------------------------------------------------------------------

std::optional<wire::Bytes> Agent::handle_datagram(TimePoint now, const TransportHandle& via, const Address& from,
                                                  wire::Bytes datagram) {
  if (state_ == ConnectionState::closed) return std::nullopt;
  forget_pruned_pairs();
  for (auto& source : sources_) {
    const auto claim = source->handle(now, via, from, datagram);
    if (claim.kind == Claim::Kind::not_mine) continue;
    pump(now, *source);
    finish_gathering_if_done();
    if (claim.kind == Claim::Kind::taken) return std::nullopt;
    return handle_packet(now, claim.relayed, claim.peer, claim.payload);
  }
  // Checks and data arrive straight on a UDP base; a stream carries only what its source
  // claims.
  if (!via.is_udp()) return std::nullopt;
  return handle_packet(now, via.local, from, datagram);
}

void Agent::handle_stream_event(TimePoint now, std::uint32_t stream, const StreamEvent& event) {
  if (stream == 0 || stream > sources_.size()) return;
  auto& source = *sources_[stream - 1];
  source.handle_stream(now, event);
  pump(now, source);
  finish_gathering_if_done();
}

std::optional<wire::Bytes> Agent::handle_packet(TimePoint now, const Address& local, const Address& from,
                                                wire::Bytes datagram) {
  if (stun::looks_like_stun(datagram)) {
    if (auto view = stun::MessageView::check(datagram); view && view->method() == stun::Method::binding) {
      switch (view->message_class()) {
        case stun::Class::request: handle_check_request(now, *view, local, from); break;
        case stun::Class::success:
        case stun::Class::error: handle_check_response(now, *view, local, from); break;
        case stun::Class::indication:
          // The peer's keepalive (RFC 8445 §11) says nothing of the way back: the path's
          // liveness is the answers to our own checks.
          break;
      }
      return std::nullopt;
    }
  }
  // Application data is handed on only from the selected pair, or for a moment from the
  // one it replaced, whose datagrams are still on their way. It does not count as traffic:
  // anyone can send a datagram from the peer's address, and only answers to our checks
  // keep the path alive.
  const bool on_selected = selected_ != nullptr && locals_[selected_->local].address == local &&
                           remotes_[selected_->remote].address == from;
  if (!on_selected && !on_left_path(now, local, from)) {
    debug("ice: data outside the selected pair dropped", {{"from", from.to_string()}});
    return std::nullopt;
  }
  return datagram;
}

// An answer on the selected pair: the path works both ways, and a lost one is back.
void Agent::note_path_alive(TimePoint now) {
  last_received_ = now;
  if (state_ == ConnectionState::disconnected && selected_->state != PairState::failed) {
    set_state(ConnectionState::connected);
  }
}

bool Agent::on_left_path(TimePoint now, const Address& local, const Address& from) const {
  return left_path_ && now <= left_path_->until && left_path_->local == local && left_path_->remote == from;
}

// --- what the caller takes -------------------------------------------------------------

std::optional<Transmit> Agent::poll_transmit() {
  if (outbox_.empty()) return std::nullopt;
  auto out = std::move(outbox_.front());
  outbox_.pop_front();
  return out;
}

std::optional<StreamRequest> Agent::poll_stream_request() {
  if (stream_requests_.empty()) return std::nullopt;
  auto out = std::move(stream_requests_.front());
  stream_requests_.pop_front();
  return out;
}

std::optional<AgentEvent> Agent::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto out = std::move(events_.front());
  events_.pop_front();
  return out;
}

Result<Route> Agent::route(wire::Bytes payload, std::vector<std::uint8_t>& scratch) {
  if (selected_ == nullptr || state_is_final()) return fail_with("ice: no selected pair");
  const auto& pair = *selected_;
  const auto& remote = remotes_[pair.remote].address;
  if (Relay* relay = local_relays_[pair.local]) return relay->wrap(remote, payload, scratch);
  return Route{TransportHandle::udp(locals_[pair.local].address), remote, payload};
}

std::optional<TransportHandle> Agent::selected_transport() const {
  if (selected_ == nullptr) return std::nullopt;
  if (const Relay* relay = local_relays_[selected_->local]) return relay->transport();
  return TransportHandle::udp(locals_[selected_->local].address);
}

std::optional<SelectedPair> Agent::selected_pair() const {
  if (selected_ == nullptr) return std::nullopt;
  const auto& pair = *selected_;
  return SelectedPair{pair.valid_local.value_or(locals_[pair.local]), remotes_[pair.remote]};
}

}  // namespace parlox::ice
