/*
 * Runs WireGuard's Noise handshake with one peer, in either role. An initiator calls
 * create_initiation, consume_response and derive_session; a responder calls open_initiation,
 * consume_initiation, create_response and derive_session. Each step rebuilds a Transcript from the
 * saved chaining key and hash, and both sides must mix the same inputs in the same order or the
 * next `open` fails. Progress is kept per role and written only once a step has succeeded, so a
 * bad message leaves a running handshake as it was.
 */
#include "wireguard/noise.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace parlox::wireguard {
namespace {

// Both strings are hashed into the starting state, so changing a single byte breaks the handshake
// with every peer that keeps the standard ones.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// Initiations closer together than this are a flood.
constexpr std::chrono::nanoseconds kInitiationInterval = std::chrono::nanoseconds(std::chrono::seconds(1)) / kInitiationsPerSecond;

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The chaining key and hash every handshake starts from, before the responder's static key
// is mixed in. They depend on constants only, so they are computed once.
struct InitialState {
  Hash chaining_key;
  Hash hash;
};

const InitialState& initial_state() {
  static const InitialState state = [] {
    const Hash ck = hash({text(kConstruction)});
    return InitialState{ck, hash({ck, text(kIdentifier)})};
  }();
  return state;
}

// The running transcript of one handshake message.
struct Transcript {
  SecretKey chaining_key;
  Hash hash{};

  // The state both sides share before the first message: the responder's static key is
  // known to the initiator in IK.
  static Transcript start(const PublicKey& responder_static) {
    // `responder_static` is the local key when answering and the remote key when initiating;
    // swapping them gives the two sides different hashes.
    const InitialState& init = initial_state();
    return Transcript{SecretKey(std::span<const std::uint8_t, kKeySize>(init.chaining_key)),
                      ::parlox::wireguard::hash({init.hash, responder_static})};
  }

  void mix_hash(Bytes data) { hash = ::parlox::wireguard::hash({hash, data}); }

  // The chaining key is both the input key and the first output of `kdf`, which therefore must
  // finish reading the key before it writes that output.
  void mix_key(Bytes input) {
    SecretKey* out[] = {&chaining_key};
    kdf(chaining_key.bytes(), input, out);
  }

  // The first output replaces the chaining key and the second is a key for a single AEAD message.
  SecretKey mix_key_for_aead(Bytes input) {
    SecretKey key;
    SecretKey* out[] = {&chaining_key, &key};
    kdf(chaining_key.bytes(), input, out);
    return key;
  }

  // The "psk" step: the preshared key enters both the chaining key and the hash.
  SecretKey mix_preshared(const SecretKey& psk) {
    SecretKey tau;
    SecretKey key;
    SecretKey* out[] = {&chaining_key, &tau, &key};
    kdf(chaining_key.bytes(), psk.bytes(), out);
    mix_hash(tau.bytes());
    return key;
  }

  // Nonce 0 is fixed, so a key must never seal twice; every caller derives a fresh one. The
  // current hash goes in as associated data, binding the ciphertext to all that came before. `out`
  // needs room for the tag: a 32-byte key becomes 48 bytes.
  void seal(const SecretKey& key, Bytes plain, MutableBytes out) {
    Aead aead(key.bytes());
    aead.seal(0, plain, hash, out);
    mix_hash(Bytes(out.data(), plain.size() + kAeadTagSize));
  }

  // Mixes in the ciphertext, as `seal` does, and not the plaintext. The hash moves only on
  // success.
  bool open(const SecretKey& key, Bytes sealed, MutableBytes out) {
    Aead aead(key.bytes());
    if (!aead.open(0, sealed, hash, out)) return false;
    mix_hash(sealed);
    return true;
  }
};

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(Bytes b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

}  // namespace

StaticIdentity StaticIdentity::from_private(const SecretKey& private_key) {
  return StaticIdentity{private_key, public_key_of(private_key)};
}

// Rounds the nanoseconds down to a multiple of 16,777,216, so the low bits of the clock stay off
// the wire: 1.05 s after the epoch gives label 2^62 + 11 and 33,554,432 ns. Two calls within one
// step return equal timestamps, and the receiver takes the second for a replay; calls 20 ms apart
// always differ. The big-endian layout is what lets consume_initiation compare with memcmp.
Timestamp tai64n(std::chrono::system_clock::time_point wall) {
  using namespace std::chrono;
  // TAI64 labels second s of the Unix epoch as 2^62 + 10 + s.
  constexpr std::uint64_t kTai64Base = (std::uint64_t{1} << 62) + 10;
  // The largest power of two not above the flood interval (1 s / 50 = 20 ms): 2^24 ns.
  constexpr std::uint32_t kWhitening = 1u << 24;
  const auto since_epoch = wall.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(since_epoch - secs).count());
  const std::uint64_t label = kTai64Base + static_cast<std::uint64_t>(secs.count());
  const std::uint32_t whitened = nanos - nanos % kWhitening;
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(whitened >> (24 - 8 * i));
  return out;
}

std::string_view to_string(HandshakeState state) {
  switch (state) {
    case HandshakeState::zeroed: return "zeroed";
    case HandshakeState::created_initiation: return "created_initiation";
    case HandshakeState::consumed_initiation: return "consumed_initiation";
    case HandshakeState::created_response: return "created_response";
    case HandshakeState::consumed_response: return "consumed_response";
  }
  return "unknown";
}

// First half of the responder's work, needing only the local identity, since the peer is unknown
// until its static key is decrypted. Success does not yet prove that the sender owns that key:
// anyone who knows the local public key can seal one. The proof comes in consume_initiation,
// through the static-static secret.
std::optional<OpenedInitiation> open_initiation(const StaticIdentity& local, const InitiationView& message) {
  Transcript t = Transcript::start(local.public_key);
  PublicKey ephemeral{};
  std::copy_n(message.ephemeral().begin(), kKeySize, ephemeral.begin());
  // The ephemeral key enters both the hash and the chaining key, as Noise requires in handshakes
  // with a preshared key.
  t.mix_hash(ephemeral);
  t.mix_key(ephemeral);
  const auto es = x25519(local.private_key, ephemeral);
  if (!es) return std::nullopt;
  const SecretKey key = t.mix_key_for_aead(es->bytes());
  OpenedInitiation opened;
  if (!t.open(key, message.encrypted_static(), opened.remote_static)) return std::nullopt;
  opened.hash = t.hash;
  opened.chaining_key = t.chaining_key;
  opened.remote_ephemeral = ephemeral;
  opened.sender = message.sender();
  return opened;
}

std::string_view to_string(Role role) {
  switch (role) {
    case Role::initiator: return "initiator";
    case Role::responder: return "responder";
  }
  return "unknown";
}

// The static-static secret is the same for every handshake with this peer, so it is computed once.
// It stays empty if x25519 fails, and initiations are then neither created nor consumed.
Handshake::Handshake(const StaticIdentity& local, const PublicKey& remote_static, const SecretKey& preshared_key)
    : local_(local), remote_static_(remote_static), preshared_key_(preshared_key),
      static_static_(x25519(local.private_key, remote_static)) {}

void Handshake::set_state(Role role, HandshakeState next) {
  HandshakeState& state = progress(role).state;
  if (log_ && next != state) {
    log_("handshake as " + std::string(to_string(role)) + ": " + std::string(to_string(state)) + " -> " +
         std::string(to_string(next)));
  }
  state = next;
}

// Wipes one role's progress but leaves latest_timestamp_ alone; resetting that would let an old
// initiation be accepted again.
void Handshake::clear(Role role) {
  Progress& p = progress(role);
  p.ephemeral_private.clear();
  p.chaining_key.clear();
  p.remote_ephemeral = {};
  p.hash = {};
  p.local_index = 0;
  p.remote_index = 0;
  set_state(role, HandshakeState::zeroed);
}

void Handshake::clear() {
  clear(Role::initiator);
  clear(Role::responder);
}

// Handshakes under way were built on the old private key and could not complete, so both roles are
// dropped along with the old shared secret.
void Handshake::local_identity_changed() {
  static_static_ = x25519(local_.private_key, remote_static_);
  clear();
}

// Seals the local static key under ephemeral-static, then the timestamp under static-static. The
// MACs are left zero for the caller to fill in. `local_index` is the value the response must send
// back as its receiver.
std::optional<Initiation> Handshake::create_initiation(std::uint32_t local_index, const Timestamp& timestamp) {
  // A peer whose static key gives a degenerate shared secret can never complete a handshake.
  if (!static_static_) return std::nullopt;
  Transcript t = Transcript::start(remote_static_);
  Initiation m;
  m.sender = local_index;
  SecretKey ephemeral = generate_private_key();
  m.ephemeral = public_key_of(ephemeral);
  t.mix_hash(m.ephemeral);
  t.mix_key(m.ephemeral);
  const auto es = x25519(ephemeral, remote_static_);
  if (!es) return std::nullopt;
  t.seal(t.mix_key_for_aead(es->bytes()), local_.public_key, m.encrypted_static);
  t.seal(t.mix_key_for_aead(static_static_->bytes()), timestamp, m.encrypted_timestamp);

  // A new initiation overwrites one still awaiting its response, whose ephemeral key is then gone,
  // so a late answer to it can no longer be opened.
  Progress& p = initiation_;
  p.ephemeral_private = ephemeral;
  p.remote_ephemeral = {};
  p.hash = t.hash;
  p.chaining_key = t.chaining_key;
  p.local_index = local_index;
  p.remote_index = 0;
  set_state(Role::initiator, HandshakeState::created_initiation);
  return m;
}

// `opened` must come from open_initiation on this same `message`, because the transcript resumes
// where that call stopped.
bool Handshake::consume_initiation(const OpenedInitiation& opened, const InitiationView& message, TimePoint now) {
  if (!static_static_ || opened.remote_static != remote_static_) return false;
  Transcript t{opened.chaining_key, opened.hash};
  Timestamp timestamp{};
  if (!t.open(t.mix_key_for_aead(static_static_->bytes()), message.encrypted_timestamp(), timestamp)) return false;
  // Big-endian TAI64N compares as bytes: an initiation not newer than the last is a replay.
  const bool replayed = std::memcmp(timestamp.data(), latest_timestamp_.data(), kTimestampSize) <= 0;
  // The gap counts from the last accepted initiation, as refused ones do not update it. At 50 per
  // second, one arriving 15 ms after the last is dropped even if its timestamp is newer.
  const bool flooded = last_initiation_consumed_ &&
                       now - *last_initiation_consumed_ < kInitiationInterval;
  if (replayed || flooded) return false;

  // Recorded only after the timestamp has been authenticated; otherwise a forged far-future value
  // would shut out the real peer's later initiations.
  latest_timestamp_ = timestamp;
  last_initiation_consumed_ = now;
  Progress& p = response_;
  p.ephemeral_private.clear();
  p.remote_ephemeral = opened.remote_ephemeral;
  p.hash = t.hash;
  p.chaining_key = t.chaining_key;
  p.local_index = 0;
  p.remote_index = opened.sender;
  set_state(Role::responder, HandshakeState::consumed_initiation);
  return true;
}

std::optional<Response> Handshake::create_response(std::uint32_t local_index) {
  Progress& p = response_;
  // Allows one response per consumed initiation: success moves the state on, so a second call
  // returns nothing.
  if (p.state != HandshakeState::consumed_initiation) return std::nullopt;
  Transcript t{p.chaining_key, p.hash};
  Response m;
  m.sender = local_index;
  m.receiver = p.remote_index;
  SecretKey ephemeral = generate_private_key();
  m.ephemeral = public_key_of(ephemeral);
  t.mix_hash(m.ephemeral);
  t.mix_key(m.ephemeral);
  const auto ee = x25519(ephemeral, p.remote_ephemeral);
  const auto se = x25519(ephemeral, remote_static_);
  if (!ee || !se) return std::nullopt;
  t.mix_key(ee->bytes());
  t.mix_key(se->bytes());
  // The plaintext is empty, so the output is just the 16-byte tag. It opens only if the initiator
  // reached the same keys, preshared key included.
  t.seal(t.mix_preshared(preshared_key_), Bytes{}, m.encrypted_nothing);

  p.ephemeral_private = ephemeral;
  p.hash = t.hash;
  p.chaining_key = t.chaining_key;
  p.local_index = local_index;
  set_state(Role::responder, HandshakeState::created_response);
  return m;
}

bool Handshake::consume_response(const ResponseView& message) {
  Progress& p = initiation_;
  // The receiver index ties the response to the latest initiation. The state check also refuses a
  // repeated response once the first has been consumed.
  if (p.state != HandshakeState::created_initiation || message.receiver() != p.local_index) return false;
  Transcript t{p.chaining_key, p.hash};
  PublicKey ephemeral{};
  std::copy_n(message.ephemeral().begin(), kKeySize, ephemeral.begin());
  t.mix_hash(ephemeral);
  t.mix_key(ephemeral);
  const auto ee = x25519(p.ephemeral_private, ephemeral);
  // Mirrors create_response with the private and public halves exchanged: the initiator's static
  // key meets the responder's ephemeral one. The two results must be mixed in the same order as
  // there, ee before se.
  const auto se = x25519(local_.private_key, ephemeral);
  if (!ee || !se) return false;
  t.mix_key(ee->bytes());
  t.mix_key(se->bytes());
  std::array<std::uint8_t, 0> nothing{};
  if (!t.open(t.mix_preshared(preshared_key_), message.encrypted_nothing(), nothing)) return false;

  // The ephemeral key has done its part; only the chaining key leads to the session.
  p.ephemeral_private.clear();
  p.remote_ephemeral = ephemeral;
  p.hash = t.hash;
  p.chaining_key = t.chaining_key;
  p.remote_index = message.sender();
  set_state(Role::initiator, HandshakeState::consumed_response);
  return true;
}

// The initiator is ready once it has consumed the response, the responder as soon as it has
// created one.
std::optional<SessionKeys> Handshake::derive_session(Role role) {
  const Progress& p = progress(role);
  const HandshakeState ready =
      role == Role::initiator ? HandshakeState::consumed_response : HandshakeState::created_response;
  if (p.state != ready) return std::nullopt;
  SecretKey first;
  SecretKey second;
  SecretKey* out[] = {&first, &second};
  kdf(p.chaining_key.bytes(), Bytes{}, out);
  const bool initiator = role == Role::initiator;
  SessionKeys keys;
  // Both sides derive the same pair, so the directions are crossed: the initiator sends with
  // `first`, and the responder receives with it.
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  keys.initiator = initiator;
  keys.local_index = p.local_index;
  keys.remote_index = p.remote_index;
  // `p` refers to the progress wiped here, so the indices have to be copied out before. The state
  // returns to zeroed, and one handshake therefore yields its keys once.
  clear(role);
  return keys;
}

}  // namespace parlox::wireguard
