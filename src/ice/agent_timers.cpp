// The agent's timers: one table says when each is due (`timers`), `handle_timeout` fires
// those due in the table's order, and `next_deadline` is the earliest entry, so the two
// can never disagree. The table is read again before each entry: a timer that fired
// changes what the later ones say (a keepalive tick makes a retry due at the same moment
// unnecessary).
#include <algorithm>

#include "ice/agent.hpp"

namespace parlox::ice {
namespace {

// One tick past a timeout: the limits are "more than".
constexpr Duration kTick{1};

}  // namespace

Agent::TimerTable Agent::timers() const {
  TimerTable due{};
  const auto at = [&](Timer timer) -> std::optional<TimePoint>& { return due[static_cast<std::size_t>(timer)]; };
  if (state_is_final()) return due;
  if (gather_phase_ == GatherPhase::gathering) {
    at(Timer::gather_limit) = gather_started_ + config_.timing.gather_timeout;
    if (first_relay_at_) at(Timer::gather_grace) = *first_relay_at_ + config_.timing.gather_grace;
  }
  for (const auto& source : sources_) {
    const auto t = source->next_deadline();
    if (t && (!at(Timer::sources) || *t < *at(Timer::sources))) at(Timer::sources) = t;
  }
  if (checking() && selected_ == nullptr) {
    at(Timer::checks_failed) = checks_started_ + failed_after() + kTick;
    at(Timer::check_tick) = next_check_;
    if (const auto first = first_nomination()) at(Timer::nomination) = first->at;
    return due;
  }
  if (selected_ == nullptr) return due;
  if (check_phase_ != CheckPhase::completed) at(Timer::completion) = last_check_expiry().value_or(TimePoint{}) + kTick;
  if (state_ == ConnectionState::disconnected) at(Timer::path_failed) = last_received_ + failed_after() + kTick;
  if (path_up()) at(Timer::path_lost) = last_received_ + config_.timing.disconnected_timeout + kTick;
  at(Timer::keepalive) = next_keepalive_;
  if (last_received_ < last_keepalive_) {
    at(Timer::keepalive_retry) =
        last_keepalive_ + std::min(config_.timing.keepalive_retry, config_.timing.keepalive_interval);
  }
  if (is_relayed(*selected_)) at(Timer::direct_recheck) = next_direct_recheck_;
  return due;
}

void Agent::handle_timeout(TimePoint now) {
  if (state_is_final()) return;
  forget_pruned_pairs();
  for (std::size_t i = 0; i < kTimerCount; ++i) {
    const auto due = timers()[i];
    if (!due || *due > now) continue;
    fire(static_cast<Timer>(i), now);
    if (state_is_final()) return;
  }
}

std::optional<TimePoint> Agent::next_deadline(TimePoint) const {
  std::optional<TimePoint> next;
  for (const auto& t : timers()) {
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

void Agent::fire(Timer timer, TimePoint now) {
  switch (timer) {
    case Timer::gather_limit:
    case Timer::gather_grace: stop_gathering(now); return;
    case Timer::sources:
      for (auto& source : sources_) {
        source->handle_timeout(now);
        pump(now, *source);
      }
      finish_gathering_if_done();
      return;
    case Timer::checks_failed: fail(now, "no pair was selected in time"); return;
    case Timer::check_tick:
      next_check_ = now + config_.timing.check_interval;
      check_tick(now);
      return;
    case Timer::nomination: decide_path(now, PathCue::time, nullptr); return;
    case Timer::completion: complete_check_list_if_done(now); return;
    case Timer::path_failed: fail(now, "nothing received on the selected pair"); return;
    case Timer::path_lost: lose_path(now); return;
    case Timer::keepalive: keepalive_tick(now); return;
    case Timer::keepalive_retry: send_keepalive(now); return;
    case Timer::direct_recheck: recheck_direct_pairs(now); return;
  }
}

void Agent::keepalive_tick(TimePoint now) {
  next_keepalive_ = now + config_.timing.keepalive_interval;
  restore_relay_path(now);
  std::erase_if(transactions_, [&](const CheckTransaction& t) { return now - t.sent > config_.timing.answer_wait; });
  send_keepalive(now);
  renominate(now);
}

void Agent::send_keepalive(TimePoint now) {
  last_keepalive_ = now;
  send_check(now, *selected_, CheckKind::keepalive);
}

// A permission or channel for the selected remote that the relay gave up (its refreshes
// failed until it lapsed) is asked for again: without them the server drops what the peer
// sends. Paced by the keepalive tick, so a server that keeps refusing is not hammered.
void Agent::restore_relay_path(TimePoint now) {
  Relay* relay = local_relays_[selected_->local];
  if (relay == nullptr) return;
  relay->keep(now, remotes_[selected_->remote].address);
  pump_relay(now, *relay);
}

}  // namespace parlox::ice
