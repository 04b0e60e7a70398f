#include "ice/agent.hpp"

#include <algorithm>
#include <utility>

namespace parlox::ice {
namespace {

constexpr std::uint32_t kGeneration = 0;
// The 24 low bits of a priority hold the local preference and the component (§5.1.2.1).
constexpr std::uint32_t kLocalPartMask = 0x00FFFFFF;

std::uint16_t local_preference(std::size_t index) {
  return static_cast<std::uint16_t>(kMaxLocalPreference - std::min<std::size_t>(index, kMaxLocalPreference));
}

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

Duration Agent::acceptance(CandidateType type) const {
  switch (type) {
    case CandidateType::host: return config_.timing.host_acceptance;
    case CandidateType::server_reflexive: return config_.timing.srflx_acceptance;
    case CandidateType::peer_reflexive: return config_.timing.prflx_acceptance;
    case CandidateType::relay: return config_.timing.relay_acceptance;
  }
  return config_.timing.relay_acceptance;
}

// --- gathering -------------------------------------------------------------------------

void Agent::add_local(Candidate candidate) {
  // §5.1.3: a candidate whose address and base equal another's is redundant.
  for (const auto& c : locals_) {
    if (c.address == candidate.address && c.base() == candidate.base()) return;
  }
  candidate.ufrag = credentials_.ufrag;
  candidate.generation = kGeneration;
  debug("ice: local candidate", {{"candidate", candidate_to_text(candidate)}});
  locals_.push_back(candidate);
  events_.push_back({AgentEvent::Kind::candidate, std::move(candidate), state_});
  if (!remotes_.empty()) rebuild_pairs();
}

Result<void> Agent::start_gathering(TimePoint now, const std::vector<Address>& bases, bool more_servers) {
  if (state_ == ConnectionState::closed) return fail_with("ice: agent closed");
  if (gather_phase_ != GatherPhase::idle) return fail_with("ice: gathering already started");
  gather_phase_ = GatherPhase::gathering;
  gather_started_ = now;
  more_servers_ = more_servers;
  bases_ = bases;
  if (config_.gather_host) {
    for (std::size_t i = 0; i < bases_.size(); ++i) {
      Candidate c;
      c.foundation = candidate_foundation(CandidateType::host, bases_[i], std::nullopt);
      c.priority = candidate_priority(CandidateType::host, local_preference(i));
      c.address = bases_[i];
      c.type = CandidateType::host;
      add_local(std::move(c));
    }
  }
  for (const auto& server : config_.stun_servers) {
    if (auto r = start_stun_gather(now, server); !r) return r;
  }
  for (const auto& server : config_.turn_servers) {
    if (auto r = start_relay(now, server); !r) return r;
  }
  pump_relays(now);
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
  for (const auto& server : stun) {
    if (auto r = start_stun_gather(now, server); !r) gather_errors_.push_back(r.error().message());
  }
  for (const auto& server : turn) {
    if (auto r = start_relay(now, server); !r) gather_errors_.push_back(r.error().message());
  }
  pump_relays(now);
}

void Agent::servers_complete() {
  more_servers_ = false;
  finish_gathering_if_done();
}

// A Binding request to the server from each host address of its family.
Result<void> Agent::start_stun_gather(TimePoint now, const Address& server) {
  if (!config_.gather_srflx) return {};
  for (const auto& base : bases_) {
    if (base.ip.family != server.ip.family) continue;
    auto id = stun::new_transaction_id(config_.random);
    if (!id) return fail_with(id.error());
    stun::Message request;
    request.transaction_id = *id;
    auto bytes = stun::emit(request, {.fingerprint = true});
    if (!bytes) return fail_with(bytes.error());
    outbox_.push_back({base, server, *bytes});
    stun_gathers_.push_back({*id, base, server, std::move(*bytes),
                             Retransmission(config_.timing.stun_retransmit, now), false});
  }
  return {};
}

// One allocation on the server, from the first host address of its family.
Result<void> Agent::start_relay(TimePoint now, const TurnServer& server) {
  if (!config_.gather_relay) return {};
  const auto base = std::find_if(bases_.begin(), bases_.end(),
                                 [&](const Address& b) { return b.ip.family == server.address.ip.family; });
  if (base == bases_.end()) return {};
  // Two URLs may name one server: a second allocation from the same socket would be
  // the same 5-tuple, which the server answers as a retransmission or refuses.
  if (relay_for_server(*base, server.address) != nullptr) return {};
  const Logger log = config_.log;
  TurnConfig turn{server.address, server.username, server.password, config_.timing.turn, config_.random,
                  [log](std::string_view line) {
                    if (log.enabled(Level::debug)) log.debug(line);
                  }};
  relays_.push_back(Relay{TurnClient(std::move(turn)), *base, false, std::nullopt});
  return relays_.back().client.allocate(now);
}

void Agent::handle_gather_response(const stun::MessageView& view, const Address& from) {
  const auto id = view.transaction_id();
  auto it = std::find_if(stun_gathers_.begin(), stun_gathers_.end(),
                         [&](const StunGather& g) { return !g.done && g.id == id && g.server == from; });
  if (it == stun_gathers_.end()) return;
  it->done = true;
  auto message = stun::Message::decode(view);
  if (message && message->message_class == stun::Class::success && !state_is_final()) {
    const auto mapped = message->xor_mapped_address ? message->xor_mapped_address : message->mapped_address;
    if (mapped) add_server_reflexive(it->base, it->server, *mapped);
  } else if (message && message->message_class == stun::Class::error) {
    gather_errors_.push_back("ice: STUN server " + from.to_string() + " refused the binding request");
  }
  finish_gathering_if_done();
}

// The same mapping learned from a STUN server and from a TURN server is one candidate:
// add_local drops the second.
void Agent::add_server_reflexive(const Address& base, const Address& server, const Address& mapped) {
  if (!config_.gather_srflx) return;
  const auto base_index = static_cast<std::size_t>(std::find(bases_.begin(), bases_.end(), base) - bases_.begin());
  Candidate c;
  c.foundation = candidate_foundation(CandidateType::server_reflexive, base, server);
  c.priority = candidate_priority(CandidateType::server_reflexive, local_preference(base_index));
  c.address = mapped;
  c.type = CandidateType::server_reflexive;
  c.related = base;
  add_local(std::move(c));
}

bool Agent::state_is_final() const {
  return state_ == ConnectionState::closed || state_ == ConnectionState::failed;
}

void Agent::pump_relays(TimePoint now) {
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    auto& relay = relays_[i];
    while (auto bytes = relay.client.poll_transmit()) {
      outbox_.push_back({relay.base, relay.client.server(), std::move(*bytes)});
    }
    while (auto event = relay.client.poll_event()) {
      switch (event->kind) {
        case TurnEvent::Kind::allocated: {
          if (relay.done || state_is_final()) break;  // gathering gave up on it
          relay.done = true;
          // A TURN server is a STUN server too: the Allocate answer names the base's
          // mapping, so a service that lists only its TURN server still gets direct
          // paths between two home routers.
          if (const auto mapped = relay.client.mapped_address()) {
            add_server_reflexive(relay.base, relay.client.server(), *mapped);
          }
          Candidate c;
          c.foundation = candidate_foundation(CandidateType::relay, relay.base, relay.client.server());
          c.priority = candidate_priority(CandidateType::relay, local_preference(i));
          c.address = *relay.client.relayed_address();
          c.type = CandidateType::relay;
          c.related = relay.client.mapped_address();
          const auto before = locals_.size();
          add_local(std::move(c));
          if (locals_.size() > before) relay.candidate = before;
          for (const auto& remote : remotes_) {
            if (remote.hostname.empty()) (void)relay.client.create_permission(now, remote.address);
          }
          break;
        }
        case TurnEvent::Kind::failed: {
          const std::string text = event->error ? event->error->message() : "turn: allocation failed";
          config_.log.warn("ice: TURN allocation failed",
                           {{"server", relay.client.server().to_string()}, {"err", text}});
          if (!relay.done) gather_errors_.push_back(text);
          relay.done = true;
          end_relay_pairs(relay);
          break;
        }
        case TurnEvent::Kind::permission_failed:
        case TurnEvent::Kind::channel_failed:
          debug("ice: TURN request failed", {{"peer", event->peer.to_string()},
                                             {"err", event->error ? event->error->message() : std::string()}});
          break;
        case TurnEvent::Kind::permission_created:
        case TurnEvent::Kind::channel_bound:
        case TurnEvent::Kind::released:
          break;
      }
    }
    // Requests made while handling the events above.
    while (auto bytes = relay.client.poll_transmit()) {
      outbox_.push_back({relay.base, relay.client.server(), std::move(*bytes)});
    }
  }
  finish_gathering_if_done();
}

// A relay whose allocation the server refused to keep, or no longer knows, carries
// nothing more: its pairs end now rather than when their checks or the path's silence
// run out, and a path through it is lost at once.
void Agent::end_relay_pairs(const Relay& relay) {
  if (!relay.candidate || *relay.candidate >= locals_.size()) return;
  const std::size_t local = *relay.candidate;
  for (auto& pair : listed_pairs()) {
    if (pair.local != local) continue;
    pair.state = PairState::failed;
    pair.nominating = false;
  }
  std::erase_if(transactions_, [&](const CheckTransaction& t) { return t.local == local; });
  if (selected_ == nullptr || selected_->local != local) return;
  config_.log.warn("ice: the selected relay is gone", {{"server", relay.client.server().to_string()}});
  if (path_up()) set_state(ConnectionState::disconnected);
}

void Agent::finish_gathering_if_done() {
  if (gather_phase_ != GatherPhase::gathering || more_servers_) return;
  const bool stun_done = std::all_of(stun_gathers_.begin(), stun_gathers_.end(), [](auto& g) { return g.done; });
  const bool turn_done = std::all_of(relays_.begin(), relays_.end(), [](auto& r) { return r.done; });
  if (!stun_done || !turn_done) return;
  gather_phase_ = GatherPhase::done;
  debug("ice: gathering done", {{"candidates", static_cast<std::int64_t>(locals_.size())}});
  events_.push_back({AgentEvent::Kind::gathering_done, {}, state_});
}

Agent::Relay* Agent::relay_for_server(const Address& local, const Address& from) {
  for (auto& r : relays_) {
    if (r.base == local && r.client.server() == from) return &r;
  }
  return nullptr;
}

const Agent::Relay* Agent::relay_with_address(const Address& relayed) const {
  for (const auto& r : relays_) {
    if (r.candidate && *r.candidate < locals_.size() && locals_[*r.candidate].address == relayed) return &r;
  }
  return nullptr;
}

Agent::Relay* Agent::relay_with_address(const Address& relayed) {
  return const_cast<Relay*>(std::as_const(*this).relay_with_address(relayed));
}

// --- check list ------------------------------------------------------------------------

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
  for (auto& relay : relays_) {
    if (relay.client.state() == TurnState::allocated) (void)relay.client.create_permission(now, remote);
  }
  pump_relays(now);
}

void Agent::rebuild_pairs() {
  // The cap on the list must not take away the path in use or the one about to be.
  const auto keep = [this](std::size_t local, std::size_t remote) {
    const Pair* old = find_pair(local, remote);
    return old != nullptr && (old == selected_ || old->nominating || old->nominated_by_peer);
  };
  const auto fresh = form_pairs(locals_, remotes_, role_ == Role::controlling, kMaxCandidatePairs, keep);
  for (auto& pair : pairs_) pair.rank = Pair::kPruned;
  for (std::size_t rank = 0; rank < fresh.size(); ++rank) {
    const auto& f = fresh[rank];
    auto it = std::find_if(pairs_.begin(), pairs_.end(),
                           [&](const Pair& p) { return p.local == f.local && p.remote == f.remote; });
    Pair& pair = it != pairs_.end() ? *it : pairs_.emplace_back(Pair{.local = f.local, .remote = f.remote});
    pair.priority = f.priority;
    pair.rank = rank;
  }
  // Relinks the nodes: every Pair& stays good.
  pairs_.sort([](const Pair& a, const Pair& b) { return a.rank < b.rank; });
}

void Agent::forget_pruned_pairs() {
  pairs_.remove_if([](const Pair& p) { return p.pruned(); });
}

Agent::Pair* Agent::find_pair(std::size_t local, std::size_t remote) {
  for (auto& p : listed_pairs()) {
    if (p.local == local && p.remote == remote) return &p;
  }
  return nullptr;
}

std::optional<std::size_t> Agent::local_for_base(const Address& base) const {
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    const auto& c = locals_[i];
    if (c.type != CandidateType::server_reflexive && c.address == base) return i;
  }
  return std::nullopt;
}

// Remote candidates named by a host name never get this far: every one of remotes_ has
// its address.
std::optional<std::size_t> Agent::remote_at(const Address& address) const {
  const auto it = remote_index_.find(address);
  if (it == remote_index_.end()) return std::nullopt;
  return it->second;
}

std::size_t Agent::add_remote(Candidate candidate) {
  remote_index_.emplace(candidate.address, remotes_.size());
  remotes_.push_back(std::move(candidate));
  return remotes_.size() - 1;
}

std::size_t Agent::learn_remote_prflx(TimePoint now, const Address& from, std::uint32_t priority) {
  // §7.3.1.3: the foundation is any value that no other remote candidate has.
  Candidate c;
  c.foundation = candidate_foundation(CandidateType::peer_reflexive, from, from);
  c.priority = priority;
  c.address = from;
  c.type = CandidateType::peer_reflexive;
  debug("ice: peer-reflexive remote candidate", {{"address", from.to_string()}});
  const std::size_t index = add_remote(std::move(c));
  rebuild_pairs();
  permit_remote(now, from);
  return index;
}

void Agent::queue_to_peer(std::size_t local, const Address& to, std::vector<std::uint8_t> bytes) {
  const auto& candidate = locals_[local];
  if (candidate.type != CandidateType::relay) {
    outbox_.push_back({candidate.address, to, std::move(bytes)});
    return;
  }
  Relay* relay = relay_with_address(candidate.address);
  if (relay == nullptr) return;
  std::vector<std::uint8_t> wrapped;
  if (!relay->client.wrap(to, bytes, wrapped)) return;
  outbox_.push_back({relay->base, relay->client.server(), std::move(wrapped)});
}

void Agent::send_check(TimePoint now, Pair& pair, CheckKind kind) {
  auto id = stun::new_transaction_id(config_.random);
  if (!id || !remote_key_) return;
  const auto& local = locals_[pair.local];
  OutgoingCheck check;
  check.transaction_id = *id;
  check.local_ufrag = credentials_.ufrag;
  check.remote_ufrag = remote_ufrag_;
  // §7.1.1: the priority a peer-reflexive candidate learned from this check would have.
  check.priority = (type_preference(CandidateType::peer_reflexive) << 24) | (local.priority & kLocalPartMask);
  check.role = role_;
  check.tie_breaker = tie_breaker_;
  check.use_candidate = kind == CheckKind::nomination || (kind == CheckKind::keepalive && role_ == Role::controlling);
  auto bytes = emit_check_request(check, *remote_key_);
  if (!bytes) return;
  transactions_.push_back({*id, pair.local, pair.remote, kind, now, role_});
  queue_to_peer(pair.local, remotes_[pair.remote].address, std::move(*bytes));
}

void Agent::check_tick(TimePoint now) {
  std::erase_if(transactions_, [&](const CheckTransaction& t) { return now - t.sent > config_.timing.answer_wait; });
  for (auto& pair : listed_pairs()) {
    if (pair.nominating) {
      if (pair.nomination_requests >= config_.timing.max_requests_per_pair) {
        debug("ice: nomination got no answer", {{"remote", remotes_[pair.remote].address.to_string()}});
        pair.nominating = false;
        pair.state = PairState::failed;
      } else {
        ++pair.nomination_requests;
        send_check(now, pair, CheckKind::nomination);
      }
      continue;
    }
    if (pair.state == PairState::succeeded || pair.state == PairState::failed) continue;
    const auto& local = locals_[pair.local];
    if (local.type == CandidateType::relay) {
      // A check through the relay before the permission is in place would be dropped by
      // the server and waste one of the pair's requests.
      const Relay* relay = relay_with_address(local.address);
      if (relay == nullptr || !relay->client.has_permission(remotes_[pair.remote].address)) continue;
    }
    if (pair.requests >= config_.timing.max_requests_per_pair) {
      pair.state = PairState::failed;
      continue;
    }
    ++pair.requests;
    pair.state = PairState::in_progress;
    send_check(now, pair, CheckKind::check);
  }
}

std::uint64_t Agent::valid_priority(const Pair& pair) const {
  const auto local = pair.valid_local ? pair.valid_local->priority : locals_[pair.local].priority;
  const auto remote = remotes_[pair.remote].priority;
  return role_ == Role::controlling ? pair_priority(local, remote) : pair_priority(remote, local);
}

const Agent::Pair* Agent::best_valid_pair() const {
  const Pair* best = nullptr;
  for (const auto& pair : listed_pairs()) {
    if (pair.state != PairState::succeeded) continue;
    if (best == nullptr || valid_priority(pair) > valid_priority(*best)) best = &pair;
  }
  return best;
}

Agent::Pair* Agent::best_valid_pair() {
  return const_cast<Pair*>(std::as_const(*this).best_valid_pair());
}

Duration Agent::pair_acceptance(const Pair& pair) const {
  const auto local_type = pair.valid_local ? pair.valid_local->type : locals_[pair.local].type;
  return std::max(acceptance(local_type), acceptance(remotes_[pair.remote].type));
}

void Agent::maybe_nominate(TimePoint now) {
  if (role_ != Role::controlling || selected_ || !checking()) return;
  if (std::ranges::any_of(listed_pairs(), &Pair::nominating)) return;
  Pair* best = best_valid_pair();
  if (best == nullptr) return;
  auto& pair = *best;
  if (now - checks_started_ < pair_acceptance(pair)) return;
  nominate(now, pair);
}

void Agent::select(TimePoint now, Pair& pair) {
  pair.nominating = false;
  const Pair* before = selected_;
  if (before != nullptr) {
    left_path_ = LeftPath{locals_[before->local].address, remotes_[before->remote].address,
                          now + config_.timing.path_change_grace};
  }
  selected_ = &pair;
  next_direct_recheck_ = now + config_.timing.direct_recheck_interval;
  last_received_ = now;
  next_keepalive_ = now + config_.timing.keepalive_interval;
  last_keepalive_ = now;  // the nomination's answer was the first verdict
  const auto& local = locals_[pair.local];
  const auto& remote = remotes_[pair.remote];
  config_.log.log(Level::debug, "ice: pair selected",
                  {{"local", candidate_type_name(pair.valid_local ? pair.valid_local->type : local.type)},
                   {"remote", candidate_type_name(remote.type)},
                   {"to", remote.address.to_string()}});
  if (local.type == CandidateType::relay) {
    // The channel makes every relayed datagram 36 bytes shorter than a Send indication.
    if (Relay* relay = relay_with_address(local.address)) {
      (void)relay->client.bind_channel(now, remote.address);
      pump_relays(now);
    }
  }
  // The peer may nominate another pair later; that changes the path, not the state.
  if (before != nullptr) events_.push_back({AgentEvent::Kind::path_changed, {}, state_});
  if (state_ != ConnectionState::completed) set_state(ConnectionState::connected);
  complete_check_list_if_done(now);
}

std::optional<TimePoint> Agent::last_check_expiry() const {
  std::optional<TimePoint> last;
  for (const auto& t : transactions_) {
    if (t.kind == CheckKind::keepalive || t.kind == CheckKind::recheck) continue;
    const auto expiry = t.sent + config_.timing.answer_wait;
    if (!last || expiry > *last) last = expiry;
  }
  return last;
}

// §8.1.2: once a pair is selected, the pairs still waiting leave the check list (no check
// is sent after the selection) and the checks in progress are not sent again, though
// their answers are taken until answer_wait has passed. When no check is left out, the
// check list is completed, once: a later silence and recovery are about the path, and
// the agent comes back as connected.
void Agent::complete_check_list_if_done(TimePoint now) {
  if (!selected_ || check_phase_ == CheckPhase::completed) return;
  const auto in_progress = [&](const CheckTransaction& t) {
    return t.kind != CheckKind::keepalive && t.kind != CheckKind::recheck && now - t.sent <= config_.timing.answer_wait;
  };
  if (std::any_of(transactions_.begin(), transactions_.end(), in_progress)) return;
  check_phase_ = CheckPhase::completed;
  if (state_ == ConnectionState::connected) set_state(ConnectionState::completed);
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
  for (auto& relay : relays_) relay.client.close(now);
  pump_relays(now);
  locals_.clear();
  set_state(ConnectionState::failed);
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
  for (auto& relay : relays_) relay.client.close(now);
  pump_relays(now);
  selected_ = nullptr;
  check_phase_ = CheckPhase::stopped;
  transactions_.clear();
  set_state(ConnectionState::closed);
}

// --- datagrams -------------------------------------------------------------------------

std::optional<wire::Bytes> Agent::handle_datagram(TimePoint now, const Address& local, const Address& from,
                                                  wire::Bytes datagram) {
  if (state_ == ConnectionState::closed) return std::nullopt;
  forget_pruned_pairs();
  if (gather_phase_ != GatherPhase::done && !stun_gathers_.empty() && stun::looks_like_stun(datagram)) {
    if (auto view = stun::MessageView::check(datagram); view && view->method() == stun::Method::binding &&
                                                        view->message_class() != stun::Class::request) {
      const auto id = view->transaction_id();
      if (std::any_of(stun_gathers_.begin(), stun_gathers_.end(), [&](auto& g) { return g.id == id; })) {
        handle_gather_response(*view, from);
        return std::nullopt;
      }
    }
  }
  if (Relay* relay = relay_for_server(local, from)) {
    const auto data = relay->client.handle_datagram(now, from, datagram);
    const auto relayed = relay->candidate;
    pump_relays(now);
    if (!data || !relayed || *relayed >= locals_.size()) return std::nullopt;
    return handle_packet(now, locals_[*relayed].address, data->peer, data->payload);
  }
  return handle_packet(now, local, from, datagram);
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

bool Agent::is_relayed(const Pair& pair) const {
  return locals_[pair.local].type == CandidateType::relay || remotes_[pair.remote].type == CandidateType::relay;
}

// The controlling side moves the path to a pair the authenticated peer now reaches it
// from, by nominating it: the nomination's answer proves the way back before any data
// takes it. It moves while the path holds only away from the relay; anywhere once the
// selected pair has gone without an answer for a keepalive round.
void Agent::follow_peer(TimePoint now, Pair& pair) {
  if (role_ != Role::controlling || selected_ == nullptr || &pair == selected_ || pair.nominating) return;
  const bool leaves_relay = is_relayed(*selected_) && !is_relayed(pair);
  const bool selected_quiet = now - last_received_ > config_.timing.keepalive_interval;
  if (!leaves_relay && !selected_quiet) return;
  nominate(now, pair);
}

void Agent::nominate(TimePoint now, Pair& pair) {
  debug("ice: nominating", {{"local", candidate_type_name(pair.valid_local.value_or(locals_[pair.local]).type)},
                            {"remote", candidate_type_name(remotes_[pair.remote].type)},
                            {"to", remotes_[pair.remote].address.to_string()}});
  pair.nominating = true;
  pair.nomination_requests = 1;
  send_check(now, pair, CheckKind::nomination);
}

void Agent::switch_role(Role role) {
  if (role == role_) return;
  debug(role == Role::controlling ? "ice: role conflict, now controlling" : "ice: role conflict, now controlled");
  role_ = role;
  for (auto& p : listed_pairs()) p.nominating = false;
  rebuild_pairs();
}

void Agent::handle_check_request(TimePoint now, const stun::MessageView& view, const Address& local,
                                 const Address& from) {
  // Before the checks start there is no role and no remote password: the peer retries.
  if (!checking() && selected_ == nullptr) return;
  const auto li = local_for_base(local);
  if (!li) return;
  const auto answer = answer_check(view, from, {credentials_.ufrag, &*local_key_, role_, tie_breaker_});
  if (answer.kind == CheckAnswer::Kind::dropped) return;
  queue_to_peer(*li, from, answer.response);
  if (answer.kind != CheckAnswer::Kind::accepted) return;
  if (answer.switch_role_to) switch_role(*answer.switch_role_to);

  auto ri = remote_at(from);
  if (!ri) ri = learn_remote_prflx(now, from, answer.priority);
  Pair* pair = find_pair(*li, *ri);
  if (pair == nullptr) return;
  // The controlling side keeps nominating the pair it uses (its keepalives carry
  // USE-CANDIDATE): one that arrives on another pair means the peer moved, and that pair
  // is checked at once, then taken when the check is answered.
  // While on the relay, a check from the peer on a direct pair is answered with ours at
  // once, so that both routers open for it within one round trip.
  const bool renominated = answer.use_candidate && role_ == Role::controlled && selected_ != nullptr;
  const bool leaving_relay = selected_ != nullptr && is_relayed(*selected_) && !is_relayed(*pair);
  if ((selected_ == nullptr || renominated || leaving_relay) && pair->state != PairState::succeeded &&
      !check_outstanding(now, *pair)) {
    // §7.3.1.4: the triggered check.
    pair->state = PairState::in_progress;
    pair->requests = 1;
    send_check(now, *pair, CheckKind::check);
  }
  if (answer.use_candidate && role_ == Role::controlled) {
    pair->nominated_by_peer = true;
    if (pair->state == PairState::succeeded && selected_ != pair) select(now, *pair);
  }
  follow_peer(now, *pair);
}

bool Agent::check_outstanding(TimePoint now, const Pair& pair) const {
  return std::ranges::any_of(transactions_, [&](const CheckTransaction& t) {
    return t.local == pair.local && t.remote == pair.remote && now - t.sent < config_.timing.check_interval;
  });
}

void Agent::handle_check_response(TimePoint now, const stun::MessageView& view, const Address& local,
                                  const Address& from) {
  const auto id = view.transaction_id();
  const auto t = std::find_if(transactions_.begin(), transactions_.end(),
                              [&](const CheckTransaction& c) { return c.id == id; });
  if (t == transactions_.end() || !remote_key_) return;
  // §7.2.5.2.1: the answer must come back the way the check went.
  if (locals_[t->local].address != local || remotes_[t->remote].address != from) return;
  const auto outcome = read_check_answer(view, *remote_key_);
  if (outcome.kind == CheckOutcome::Kind::dropped) return;
  const CheckTransaction transaction = *t;
  transactions_.erase(t);
  if (selected_ != nullptr && transaction.local == selected_->local && transaction.remote == selected_->remote) {
    note_path_alive(now);
  }

  Pair* pair = find_pair(transaction.local, transaction.remote);
  if (pair == nullptr || !checking()) return;
  switch (outcome.kind) {
    case CheckOutcome::Kind::dropped: return;
    case CheckOutcome::Kind::role_conflict:
      // §7.2.5.1: take the role opposite to the one the check claimed, and check again.
      // Several checks sent in the old role come back 487 alike: only the first switches,
      // the others answer a role this agent no longer holds.
      if (transaction.role == role_) {
        switch_role(transaction.role == Role::controlling ? Role::controlled : Role::controlling);
      }
      pair->state = PairState::waiting;
      pair->requests = 0;
      pair->nominating = false;
      return;
    case CheckOutcome::Kind::failed:
      if (pair->state != PairState::succeeded) pair->state = PairState::failed;
      pair->nominating = false;
      complete_check_list_if_done(now);
      return;
    case CheckOutcome::Kind::succeeded: break;
  }
  // Each check goes out once under its own transaction, so this is one clean round trip.
  if (transaction.kind == CheckKind::nomination || transaction.kind == CheckKind::keepalive) {
    round_trip_ = now - transaction.sent;
  }
  // §7.2.5.3.1: the mapped address names the local candidate of the valid pair; one we
  // do not know is a peer-reflexive candidate. On a keepalive, a new one means our own
  // router moved us: the peer follows through our next keepalive.
  note_valid_local(*pair, local, outcome.mapped);
  if (transaction.kind == CheckKind::keepalive) return;
  pair->state = PairState::succeeded;
  if (transaction.kind == CheckKind::nomination && role_ == Role::controlling && pair->nominating) {
    select(now, *pair);
    return;
  }
  if (role_ == Role::controlled && pair->nominated_by_peer && selected_ != pair) {
    select(now, *pair);
    return;
  }
  if (selected_ != nullptr && role_ == Role::controlling && is_relayed(*selected_) && !is_relayed(*pair) &&
      !std::ranges::any_of(listed_pairs(), &Pair::nominating)) {
    nominate(now, *pair);
  }
  maybe_nominate(now);
  complete_check_list_if_done(now);
}

void Agent::note_valid_local(Pair& pair, const Address& local, const Address& mapped) {
  if (pair.valid_local && pair.valid_local->address == mapped) return;
  const auto known = std::find_if(locals_.begin(), locals_.end(),
                                  [&](const Candidate& c) { return c.address == mapped; });
  if (known != locals_.end()) {
    pair.valid_local = *known;
    return;
  }
  Candidate c;
  c.foundation = candidate_foundation(CandidateType::peer_reflexive, local, std::nullopt);
  c.priority = (type_preference(CandidateType::peer_reflexive) << 24) | (locals_[pair.local].priority & kLocalPartMask);
  c.address = mapped;
  c.type = CandidateType::peer_reflexive;
  c.related = local;
  debug("ice: peer-reflexive local candidate", {{"address", mapped.to_string()}});
  pair.valid_local = std::move(c);
}

// --- timers ----------------------------------------------------------------------------

void Agent::handle_timeout(TimePoint now) {
  if (state_is_final()) return;
  forget_pruned_pairs();
  for (auto& g : stun_gathers_) {
    if (g.done) continue;
    switch (g.retransmission.poll(now)) {
      case Retransmission::Step::wait: break;
      case Retransmission::Step::resend: outbox_.push_back({g.base, g.server, g.bytes}); break;
      case Retransmission::Step::timed_out: g.done = true; break;
    }
  }
  if (gather_phase_ == GatherPhase::gathering && now - gather_started_ >= config_.timing.gather_timeout) {
    if (more_servers_) gather_errors_.push_back("ice: server names not resolved in time");
    more_servers_ = false;
    for (auto& g : stun_gathers_) g.done = true;
    for (auto& relay : relays_) {
      if (relay.done) continue;
      relay.done = true;
      gather_errors_.push_back("ice: no answer from TURN server " + relay.client.server().to_string());
      relay.client.close(now);
    }
  }
  for (auto& relay : relays_) relay.client.handle_timeout(now);
  pump_relays(now);

  if (checking() && selected_ == nullptr) {
    if (now - checks_started_ > failed_after()) {
      fail(now, "no pair was selected in time");
      return;
    }
    if (now >= next_check_) {
      next_check_ = now + config_.timing.check_interval;
      check_tick(now);
    }
    maybe_nominate(now);
    return;
  }
  if (selected_ == nullptr) return;
  complete_check_list_if_done(now);
  const auto silence = now - last_received_;
  if (state_ == ConnectionState::disconnected && silence > failed_after()) {
    fail(now, "nothing received on the selected pair");
    return;
  }
  if (path_up() && silence > config_.timing.disconnected_timeout) set_state(ConnectionState::disconnected);
  if (now >= next_keepalive_) {
    keepalive_tick(now);
  } else if (now >= keepalive_due()) {
    send_keepalive(now);
  }
  if (is_relayed(*selected_) && now >= next_direct_recheck_) recheck_direct_pairs(now);
}

// While the relay carries the path, the direct pairs are checked again at a slow pace: a
// router that opens later (or a NAT mapping that needed both sides' packets) is found, and
// the controlling side moves the path to it when a check is answered.
void Agent::recheck_direct_pairs(TimePoint now) {
  next_direct_recheck_ = now + config_.timing.direct_recheck_interval;
  std::size_t sent = 0;
  for (auto& pair : listed_pairs()) {
    if (sent == kMaxDirectRechecks) break;
    if (is_relayed(pair) || pair.nominating || check_outstanding(now, pair)) continue;
    send_check(now, pair, CheckKind::recheck);
    ++sent;
  }
}

void Agent::keepalive_tick(TimePoint now) {
  next_keepalive_ = now + config_.timing.keepalive_interval;
  restore_relay_path(now);
  std::erase_if(transactions_, [&](const CheckTransaction& t) { return now - t.sent > config_.timing.answer_wait; });
  send_keepalive(now);
  // Nominations made after the selection (following the peer, leaving the relay) are
  // sent again at the keepalive pace, as many times as a check.
  for (auto& pair : listed_pairs()) {
    if (!pair.nominating || &pair == selected_) continue;
    if (pair.nomination_requests >= config_.timing.max_requests_per_pair) {
      pair.nominating = false;
      continue;
    }
    ++pair.nomination_requests;
    send_check(now, pair, CheckKind::nomination);
  }
}

void Agent::send_keepalive(TimePoint now) {
  last_keepalive_ = now;
  send_check(now, *selected_, CheckKind::keepalive);
}

TimePoint Agent::keepalive_due() const {
  const bool answered = last_received_ >= last_keepalive_;
  if (answered) return next_keepalive_;
  const auto retry = std::min(config_.timing.keepalive_retry, config_.timing.keepalive_interval);
  return std::min(next_keepalive_, last_keepalive_ + retry);
}

// A permission or channel for the selected remote that the relay gave up (its refreshes
// failed until it lapsed) is asked for again: without them the server drops what the peer
// sends. Paced by the keepalive tick, so a server that keeps refusing is not hammered.
void Agent::restore_relay_path(TimePoint now) {
  const auto& pair = *selected_;
  const auto& local = locals_[pair.local];
  if (local.type != CandidateType::relay) return;
  Relay* relay = relay_with_address(local.address);
  if (relay == nullptr || relay->client.state() != TurnState::allocated) return;
  const auto& remote = remotes_[pair.remote].address;
  (void)relay->client.create_permission(now, remote);
  (void)relay->client.bind_channel(now, remote);
  pump_relays(now);
}

std::optional<TimePoint> Agent::next_deadline(TimePoint now) const {
  if (state_is_final()) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& g : stun_gathers_) {
    if (!g.done) consider(g.retransmission.deadline());
  }
  if (gather_phase_ == GatherPhase::gathering) consider(gather_started_ + config_.timing.gather_timeout);
  for (const auto& relay : relays_) {
    if (auto t = relay.client.next_deadline()) consider(*t);
  }
  // One tick past a timeout: the limits are "more than".
  constexpr Duration tick{1};
  if (checking() && selected_ == nullptr) {
    consider(next_check_);
    consider(checks_started_ + failed_after() + tick);
    const bool nominating = std::ranges::any_of(listed_pairs(), &Pair::nominating);
    if (role_ == Role::controlling && !nominating) {
      if (const Pair* best = best_valid_pair()) {
        const auto at = checks_started_ + pair_acceptance(*best);
        if (at > now) consider(at);
      }
    }
  } else if (selected_ != nullptr) {
    consider(keepalive_due());
    if (check_phase_ != CheckPhase::completed) {
      if (const auto t = last_check_expiry()) consider(*t + tick);
    }
    if (path_up()) consider(last_received_ + config_.timing.disconnected_timeout + tick);
    if (state_ == ConnectionState::disconnected) consider(last_received_ + failed_after() + tick);
    if (is_relayed(*selected_)) consider(next_direct_recheck_);
  }
  return next;
}

std::optional<Transmit> Agent::poll_transmit() {
  if (outbox_.empty()) return std::nullopt;
  auto out = std::move(outbox_.front());
  outbox_.pop_front();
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
  const auto& local = locals_[pair.local];
  const auto& remote = remotes_[pair.remote].address;
  if (local.type != CandidateType::relay) return Route{local.address, remote, payload};
  Relay* relay = relay_with_address(local.address);
  if (relay == nullptr) return fail_with("ice: relay gone");
  if (auto r = relay->client.wrap(remote, payload, scratch); !r) return fail_with(r.error());
  return Route{relay->base, relay->client.server(), scratch};
}

std::optional<Address> Agent::selected_base() const {
  if (selected_ == nullptr) return std::nullopt;
  const auto& local = locals_[selected_->local];
  if (local.type != CandidateType::relay) return local.address;
  const Relay* relay = relay_with_address(local.address);
  if (relay == nullptr) return std::nullopt;
  return relay->base;
}

std::optional<SelectedPair> Agent::selected_pair() const {
  if (selected_ == nullptr) return std::nullopt;
  const auto& pair = *selected_;
  return SelectedPair{pair.valid_local.value_or(locals_[pair.local]), remotes_[pair.remote]};
}

}  // namespace parlox::ice
