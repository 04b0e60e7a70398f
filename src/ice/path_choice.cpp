// The path: which pair the controlling side nominates, which the controlled side takes,
// when the path follows the peer or leaves the relay, and when its waits end. Every rule
// that moves the path is here, in `decide_path`; the timers ask `first_nomination` when
// the next one is due.
//
// The rules:
// - first nomination (controlling): the best succeeded pair, once checking has lasted the
//   acceptance wait of both its candidates' types, and no nomination is out;
// - a nomination answered (controlling): its pair is selected;
// - taking a nominated pair (controlled): a pair the peer nominated is selected once one
//   of our checks on it was answered;
// - following the peer (controlling): a pair that the peer's authenticated checks now come
//   from is nominated when the selected pair has gone a keepalive round without an
//   answer, or when it would leave the relay;
// - leaving the relay (controlling): a direct pair whose check was answered while the
//   relay carries the path is nominated, unless a nomination is out. The direct pairs are
//   checked again every direct_recheck_interval meanwhile (`recheck_direct_pairs`).
#include <algorithm>
#include <utility>

#include "ice/agent.hpp"

namespace parlox::ice {

void Agent::decide_path(TimePoint now, PathCue cue, Pair* pair) {
  if (role_ == Role::controlled) {
    const bool nominated_now = cue != PathCue::peer_checked && cue != PathCue::time;
    if (pair != nullptr && nominated_now && pair->nominated_by_peer && pair->state == PairState::succeeded &&
        pair != selected_) {
      select(now, *pair);
    }
    return;
  }
  switch (cue) {
    case PathCue::nomination_answered:
      if (pair->nominating) {
        select(now, *pair);
        return;
      }
      [[fallthrough]];
    case PathCue::pair_succeeded:
      if (leaves_relay(*pair) && !std::ranges::any_of(listed_pairs(), &Pair::nominating)) nominate(now, *pair);
      [[fallthrough]];
    case PathCue::time:
      if (const auto first = first_nomination(); first && now >= first->at) {
        nominate(now, *const_cast<Pair*>(first->pair));
      }
      return;
    case PathCue::peer_checked:
    case PathCue::peer_nominated: {
      if (selected_ == nullptr || pair == selected_ || pair->nominating) return;
      const bool selected_quiet = now - last_received_ > config_.timing.keepalive_interval;
      if (leaves_relay(*pair) || selected_quiet) nominate(now, *pair);
      return;
    }
  }
}

std::optional<Agent::FirstNomination> Agent::first_nomination() const {
  if (role_ != Role::controlling || selected_ != nullptr || !checking()) return std::nullopt;
  if (std::ranges::any_of(listed_pairs(), &Pair::nominating)) return std::nullopt;
  const Pair* best = best_valid_pair();
  if (best == nullptr) return std::nullopt;
  return FirstNomination{best, checks_started_ + pair_acceptance(*best)};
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

Duration Agent::acceptance(CandidateType type) const {
  switch (type) {
    case CandidateType::host: return config_.timing.host_acceptance;
    case CandidateType::server_reflexive: return config_.timing.srflx_acceptance;
    case CandidateType::peer_reflexive: return config_.timing.prflx_acceptance;
    case CandidateType::relay: return config_.timing.relay_acceptance;
  }
  return config_.timing.relay_acceptance;
}

Duration Agent::pair_acceptance(const Pair& pair) const {
  const auto local_type = pair.valid_local ? pair.valid_local->type : locals_[pair.local].type;
  return std::max(acceptance(local_type), acceptance(remotes_[pair.remote].type));
}

bool Agent::is_relayed(const Pair& pair) const {
  return locals_[pair.local].type == CandidateType::relay || remotes_[pair.remote].type == CandidateType::relay;
}

bool Agent::leaves_relay(const Pair& pair) const {
  return selected_ != nullptr && is_relayed(*selected_) && !is_relayed(pair);
}

void Agent::nominate(TimePoint now, Pair& pair) {
  debug("ice: nominating", {{"local", candidate_type_name(pair.valid_local.value_or(locals_[pair.local]).type)},
                            {"remote", candidate_type_name(remotes_[pair.remote].type)},
                            {"to", remotes_[pair.remote].address.to_string()}});
  pair.nominating = true;
  pair.nomination_requests = 1;
  send_check(now, pair, CheckKind::nomination);
}

// Nominations made after the selection (following the peer, leaving the relay) are sent
// again at the keepalive pace, as many times as a check.
void Agent::renominate(TimePoint now) {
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
  if (Relay* relay = local_relays_[pair.local]) {
    relay->carry(now, remote.address);
    pump_relay(now, *relay);
  }
  // The peer may nominate another pair later; that changes the path, not the state.
  if (before != nullptr) events_.push_back({AgentEvent::Kind::path_changed, {}, state_});
  if (state_ != ConnectionState::completed) set_state(ConnectionState::connected);
  complete_check_list_if_done(now);
}

}  // namespace parlox::ice
