// Transport data: the keys of one session, and sealing and opening of the data messages
// that carry IP packets (or nothing, as a keepalive) under them. Payloads are padded with
// zeros to a multiple of 16 bytes so that their length leaks less. Nothing here allocates.
#pragma once

#include <cstdint>
#include <optional>

#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/replay.hpp"
#include "wireguard/timers.hpp"

namespace parlox::wireguard {

inline constexpr std::size_t kPaddingMultiple = 16;

// One session's keys, counters and replay window. The AEAD contexts are set up once here
// and reused for every packet.
class Keypair {
 public:
  Keypair(const SessionKeys& keys, TimePoint birth, const TimerSettings& settings);

  std::uint32_t local_index() const { return local_index_; }
  std::uint32_t remote_index() const { return remote_index_; }
  bool initiator() const { return initiator_; }
  TimePoint birth() const { return birth_; }
  std::uint64_t next_send_counter() const { return next_send_counter_; }

  // Whether this key may still seal one more packet at `now`.
  bool can_send(TimePoint now) const;
  // Whether this key may still open packets at `now`.
  bool can_receive(TimePoint now) const;

  // Writes a data message carrying `payload` into `out`: header, then the padded payload
  // sealed. Padding never takes the payload past `mtu` (when the payload is not already
  // larger). Gives the message's size, or nothing when the key is spent or `out` too small.
  std::optional<std::size_t> seal(Bytes payload, std::size_t mtu, TimePoint now, MutableBytes out);
  // Opens a data message addressed to this key into `out`, and records its counter. Gives
  // the padded plaintext, or nothing when it is stale, replayed, forged or the key expired.
  std::optional<Bytes> open(const TransportView& message, TimePoint now, MutableBytes out);

 private:
  Aead sending_;
  Aead receiving_;
  std::uint64_t next_send_counter_ = 0;
  ReplayWindow replay_;
  TimePoint birth_;
  bool initiator_;
  std::uint32_t local_index_;
  std::uint32_t remote_index_;
  const TimerSettings* settings_;
};

// The size of `payload` once padded for a link of `mtu` bytes.
std::size_t padded_size(std::size_t payload, std::size_t mtu);

}  // namespace parlox::wireguard
