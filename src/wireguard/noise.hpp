// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake of WireGuard, for one peer: creating
// and consuming the initiation and the response, the TAI64N timestamp with its replay and
// flood checks, and the derivation of the transport keys once the handshake is done.
// MACs and cookies belong to cookie.hpp; sending and timing to the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"

namespace parlox::wireguard {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// At most this many initiations per second are taken from one peer; more are a flood.
inline constexpr int kInitiationsPerSecond = 50;

// The local static key pair.
struct StaticIdentity {
  SecretKey private_key;
  PublicKey public_key{};

  static StaticIdentity from_private(const SecretKey& private_key);
  static StaticIdentity generate() { return from_private(generate_private_key()); }
};

// TAI64N of a wall-clock time, with the nanoseconds rounded down to a power of two close to
// the flood interval so that the timestamp does not leak fine timing.
Timestamp tai64n(std::chrono::system_clock::time_point wall);

// The transport keys that a completed handshake gives to one side.
struct SessionKeys {
  SecretKey send;
  SecretKey receive;
  bool initiator = false;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};

// What the responder learns from an initiation before it knows which peer sent it: the
// initiator's static key decides that.
struct OpenedInitiation {
  Hash hash{};
  SecretKey chaining_key;
  PublicKey remote_static{};
  PublicKey remote_ephemeral{};
  std::uint32_t sender = 0;
};

// Decrypts the initiator's static key with the local identity; nothing when the message
// was not made for this identity.
std::optional<OpenedInitiation> open_initiation(const StaticIdentity& local, const InitiationView& message);

// Named after the last completed step.
enum class HandshakeState {
  zeroed,
  created_initiation,
  consumed_initiation,
  created_response,
  consumed_response,
};

std::string_view to_string(HandshakeState state);

// The two handshakes that may be in progress with one peer at once: ours, waiting for the
// peer's response, and the peer's, which we answer. When both ends initiate within a round
// trip, each receives the other's initiation while its own is out; answering it must not
// forget ours, or the response to ours would find nothing to complete.
enum class Role { initiator, responder };

std::string_view to_string(Role role);

class Handshake {
 public:
  // `preshared_key` is all zero when the peer has none.
  Handshake(const StaticIdentity& local, const PublicKey& remote_static, const SecretKey& preshared_key);

  HandshakeState state(Role role) const { return progress(role).state; }
  const PublicKey& remote_static() const { return remote_static_; }
  void set_preshared_key(const SecretKey& key) { preshared_key_ = key; }
  // Where state changes are told, as "handshake as initiator: A -> B".
  void set_log(std::function<void(std::string_view)> log) { log_ = std::move(log); }

  // Initiator: the first message, MACs left zero for the cookie layer to fill in. A new
  // initiation replaces one still waiting for its response.
  std::optional<Initiation> create_initiation(std::uint32_t local_index, const Timestamp& timestamp);
  // Responder: finishes an initiation that `open_initiation` matched to this peer. Refused
  // when the timestamp is not newer than the last accepted one, or when initiations come
  // faster than the flood limit; nothing changes then. Our own initiation stays.
  bool consume_initiation(const OpenedInitiation& opened, const InitiationView& message, TimePoint now);
  // Responder: the second message, after `consume_initiation`.
  std::optional<Response> create_response(std::uint32_t local_index);
  // Initiator: the response to our initiation; nothing changes when it does not verify.
  bool consume_response(const ResponseView& message);
  // After `created_response` (responder) or `consumed_response` (initiator): the transport
  // keys. That role's handshake is zeroed afterwards; the other role's and the timestamp
  // and flood memory stay.
  std::optional<SessionKeys> derive_session(Role role);
  // Forgets every secret of one role's handshake in progress.
  void clear(Role role);
  // Forgets both.
  void clear();
  // The local static key changed: the precomputed secret follows, the handshakes restart.
  void local_identity_changed();

 private:
  // What one role's handshake needs for its next step.
  struct Progress {
    HandshakeState state = HandshakeState::zeroed;
    SecretKey ephemeral_private;
    PublicKey remote_ephemeral{};
    Hash hash{};
    SecretKey chaining_key;
    std::uint32_t local_index = 0;
    std::uint32_t remote_index = 0;
  };

  Progress& progress(Role role) { return role == Role::initiator ? initiation_ : response_; }
  const Progress& progress(Role role) const { return role == Role::initiator ? initiation_ : response_; }
  void set_state(Role role, HandshakeState next);

  const StaticIdentity& local_;
  PublicKey remote_static_{};
  SecretKey preshared_key_;
  // DH(local static, remote static): the same for every handshake with this peer.
  std::optional<SecretKey> static_static_;

  Progress initiation_;
  Progress response_;

  Timestamp latest_timestamp_{};
  std::optional<TimePoint> last_initiation_consumed_;
  std::function<void(std::string_view)> log_;
};

}  // namespace parlox::wireguard
