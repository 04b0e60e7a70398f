// The check list and the checks (RFC 8445 §6.1.2, §7): pairs, requests, the answers to
// ours and to the peer's, and the completion of the list. What a check's outcome means for
// the path is decided in path_choice.cpp.
#include <algorithm>

#include "ice/agent.hpp"

namespace parlox::ice {
namespace {

// The 24 low bits of a priority hold the local preference and the component (§5.1.2.1).
constexpr std::uint32_t kLocalPartMask = 0x00FFFFFF;

}  // namespace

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
  Relay* relay = local_relays_[local];
  if (relay == nullptr) {
    outbox_.push_back({TransportHandle::udp(locals_[local].address), to, std::move(bytes)});
    return;
  }
  std::vector<std::uint8_t> scratch;
  const auto wrapped = relay->wrap(to, bytes, scratch);
  if (!wrapped) return;
  std::vector<std::uint8_t> out(wrapped->bytes.begin(), wrapped->bytes.end());
  outbox_.push_back({wrapped->via, wrapped->to, std::move(out)});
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
    // A check through a relay before the permission is in place would be dropped by the
    // server and waste one of the pair's requests.
    const Relay* relay = local_relays_[pair.local];
    if (relay != nullptr && !relay->permits(remotes_[pair.remote].address)) continue;
    if (pair.requests >= config_.timing.max_requests_per_pair) {
      pair.state = PairState::failed;
      continue;
    }
    ++pair.requests;
    pair.state = PairState::in_progress;
    send_check(now, pair, CheckKind::check);
  }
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
  if ((selected_ == nullptr || renominated || leaves_relay(*pair)) && pair->state != PairState::succeeded &&
      !check_outstanding(now, *pair)) {
    // §7.3.1.4: the triggered check.
    pair->state = PairState::in_progress;
    pair->requests = 1;
    send_check(now, *pair, CheckKind::check);
  }
  const bool nominated = answer.use_candidate && role_ == Role::controlled;
  if (nominated) pair->nominated_by_peer = true;
  decide_path(now, nominated ? PathCue::peer_nominated : PathCue::peer_checked, pair);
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
  decide_path(now, transaction.kind == CheckKind::nomination ? PathCue::nomination_answered : PathCue::pair_succeeded,
              pair);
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

}  // namespace parlox::ice
