// The timers of one peer, without a clock of their own: hooks record events at `now`,
// `expire(now)` says which timers ran out, and `next_deadline()` tells the driver when to
// call again. The peer performs what an expired timer asks for.
//
// Every timer, and when it fires:
//
//   retransmit_handshake  rekey_timeout + jitter after an initiation is sent, unless the
//                         handshake completes first: the initiation is sent again, up to
//                         rekey_attempt_time / rekey_timeout + 1 times (20 initiations in
//                         all by default); at the next expiry the peer gives up, drops its
//                         queued packets, and zero_key_material is armed.
//   send_keepalive        keepalive_timeout after data is received, unless any packet is sent
//                         first: an empty packet tells the sender its data arrived. Data that
//                         arrives while it is armed re-arms it once it fired.
//   new_handshake         keepalive_timeout + rekey_timeout + jitter after data is sent, unless
//                         any packet is received first: the other side should have answered
//                         (at least with a keepalive), so the session is presumed dead.
//   zero_key_material     3 * reject_after_time after a session is derived: every key and the
//                         handshake are erased, since none of them may be used any more.
//   persistent_keepalive  persistent_keepalive_interval (when not zero) after any
//                         authenticated packet goes either way: an empty packet keeps NAT
//                         mappings open.
//
// Limits checked on each packet rather than by a timer (see the peer):
//
//   rekey_after_messages / rekey_after_time  the initiator of a session starts a new
//                         handshake when it sends on a key that has carried that many
//                         messages or lived that long.
//   reject_after_time - keepalive_timeout - rekey_timeout  the initiator also starts one,
//                         once per session, when it receives on a key that old.
//   reject_after_messages / reject_after_time  a key is never used beyond either.
//   rekey_timeout         at most one initiation per rekey_timeout.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "wireguard/noise.hpp"
#include "wireguard/replay.hpp"

namespace parlox::wireguard {

// The protocol's constants, as fields so that tests can shorten them.
struct TimerSettings {
  std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
  std::uint64_t reject_after_messages = kRejectAfterMessages;
  Duration rekey_after_time = std::chrono::seconds(120);
  Duration reject_after_time = std::chrono::seconds(180);
  Duration rekey_attempt_time = std::chrono::seconds(90);
  Duration rekey_timeout = std::chrono::seconds(5);
  // Up to a third of a second added to handshake timers, so that peers do not lock step.
  Duration rekey_timeout_jitter_max = std::chrono::milliseconds(334);
  Duration keepalive_timeout = std::chrono::seconds(10);
  // Zero turns persistent keepalives off.
  Duration persistent_keepalive_interval = Duration::zero();

  int max_handshake_attempts() const { return static_cast<int>(rekey_attempt_time / rekey_timeout); }
};

class Timers {
 public:
  // What ran out at one `expire` call.
  struct Expired {
    bool send_initiation = false;  // a retransmission or a new handshake
    bool gave_up = false;          // retransmissions exhausted: drop queued packets
    bool send_keepalive = false;
    bool zero_key_material = false;
  };

  // `random` gives the jitter; it must outlive the timers.
  Timers(const TimerSettings& settings, const RandomSource& random) : settings_(&settings), random_(&random) {}

  void on_data_sent(TimePoint now);
  void on_data_received(TimePoint now);
  void on_any_authenticated_packet_sent(TimePoint now);
  void on_any_authenticated_packet_received(TimePoint now);
  void on_any_authenticated_packet_traversal(TimePoint now);
  void on_handshake_initiated(TimePoint now);
  void on_handshake_complete(TimePoint now);
  void on_session_derived(TimePoint now);
  // A new handshake was asked for by the peer itself, not by a retransmission.
  void on_fresh_handshake_wanted() { handshake_attempts_ = 0; }

  Expired expire(TimePoint now);
  std::optional<TimePoint> next_deadline() const;
  void stop_all();

  int handshake_attempts() const { return handshake_attempts_; }
  std::optional<TimePoint> last_handshake_completed() const { return last_handshake_completed_; }

 private:
  Duration jitter();

  const TimerSettings* settings_;
  const RandomSource* random_;
  // Random bytes for the jitter, drawn from `random_` a block at a time: in a stream both
  // ways new_handshake is re-armed on almost every packet sent, and each draw from the
  // system's generator costs a system call (its check for a fork). Used in order, so the
  // same source still gives the same deadlines.
  std::array<std::uint8_t, 256> jitter_bytes_{};
  std::size_t jitter_bytes_used_ = jitter_bytes_.size();
  std::optional<TimePoint> retransmit_handshake_;
  std::optional<TimePoint> send_keepalive_;
  std::optional<TimePoint> new_handshake_;
  std::optional<TimePoint> zero_key_material_;
  std::optional<TimePoint> persistent_keepalive_;
  int handshake_attempts_ = 0;
  bool need_another_keepalive_ = false;
  std::optional<TimePoint> last_handshake_completed_;
};

}  // namespace parlox::wireguard
