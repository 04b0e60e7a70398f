#include "wireguard/timers.hpp"

#include <algorithm>

#include "wireguard/messages.hpp"

namespace parlox::wireguard {
namespace {

bool due(const std::optional<TimePoint>& deadline, TimePoint now) { return deadline && *deadline <= now; }

}  // namespace

Duration Timers::jitter() {
  const auto max = std::chrono::duration_cast<std::chrono::microseconds>(settings_->rekey_timeout_jitter_max).count();
  if (max <= 0) return Duration::zero();
  if (jitter_bytes_used_ + 4 > jitter_bytes_.size()) {
    (*random_)(jitter_bytes_);
    jitter_bytes_used_ = 0;
  }
  const std::uint32_t value = load_le32(jitter_bytes_.data() + jitter_bytes_used_);
  jitter_bytes_used_ += 4;
  return std::chrono::microseconds(value % static_cast<std::uint64_t>(max));
}

void Timers::on_data_sent(TimePoint now) {
  if (!new_handshake_) new_handshake_ = now + settings_->keepalive_timeout + settings_->rekey_timeout + jitter();
}

void Timers::on_data_received(TimePoint now) {
  if (!send_keepalive_) {
    send_keepalive_ = now + settings_->keepalive_timeout;
  } else {
    need_another_keepalive_ = true;
  }
}

void Timers::on_any_authenticated_packet_sent(TimePoint) { send_keepalive_.reset(); }

void Timers::on_any_authenticated_packet_received(TimePoint) { new_handshake_.reset(); }

void Timers::on_any_authenticated_packet_traversal(TimePoint now) {
  if (settings_->persistent_keepalive_interval > Duration::zero()) {
    persistent_keepalive_ = now + settings_->persistent_keepalive_interval;
  }
}

void Timers::on_handshake_initiated(TimePoint now) {
  retransmit_handshake_ = now + settings_->rekey_timeout + jitter();
}

void Timers::on_handshake_complete(TimePoint now) {
  retransmit_handshake_.reset();
  handshake_attempts_ = 0;
  last_handshake_completed_ = now;
}

void Timers::on_session_derived(TimePoint now) { zero_key_material_ = now + 3 * settings_->reject_after_time; }

Timers::Expired Timers::expire(TimePoint now) {
  Expired out;
  if (due(retransmit_handshake_, now)) {
    retransmit_handshake_.reset();
    // The attempt count covers retransmissions only: with the first initiation the peer
    // sends max_handshake_attempts() + 2 initiations before it gives up (20 by default).
    if (handshake_attempts_ > settings_->max_handshake_attempts()) {
      out.gave_up = true;
      send_keepalive_.reset();
      // Keys stay until they would be erased anyway, counted from giving up.
      if (!zero_key_material_) zero_key_material_ = now + 3 * settings_->reject_after_time;
    } else {
      ++handshake_attempts_;
      out.send_initiation = true;
    }
  }
  if (due(send_keepalive_, now)) {
    send_keepalive_.reset();
    out.send_keepalive = true;
    if (need_another_keepalive_) {
      need_another_keepalive_ = false;
      send_keepalive_ = now + settings_->keepalive_timeout;
    }
  }
  if (due(new_handshake_, now)) {
    new_handshake_.reset();
    out.send_initiation = true;
    handshake_attempts_ = 0;
  }
  if (due(zero_key_material_, now)) {
    zero_key_material_.reset();
    out.zero_key_material = true;
  }
  if (due(persistent_keepalive_, now)) {
    persistent_keepalive_.reset();
    if (settings_->persistent_keepalive_interval > Duration::zero()) out.send_keepalive = true;
  }
  return out;
}

std::optional<TimePoint> Timers::next_deadline() const {
  std::optional<TimePoint> next;
  for (const auto& t : {retransmit_handshake_, send_keepalive_, new_handshake_, zero_key_material_, persistent_keepalive_}) {
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

void Timers::stop_all() {
  retransmit_handshake_.reset();
  send_keepalive_.reset();
  new_handshake_.reset();
  zero_key_material_.reset();
  persistent_keepalive_.reset();
  need_another_keepalive_ = false;
}

}  // namespace parlox::wireguard
