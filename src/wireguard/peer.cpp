// One peer's sessions and everything it sends: data, keepalives and initiations, the
// rotation of its three keypairs (previous, current, next), and the actions its timers ask
// for.
#include <algorithm>

#include "base/text.hpp"
#include "wireguard/device.hpp"

namespace parlox::wireguard {

Peer::Peer(Device& device, const PublicKey& public_key)
    : device_(device),
      public_key_(public_key),
      settings_(device.settings_.timers),
      handshake_(device.identity_, public_key, SecretKey{}),
      cookie_(public_key),
      timers_(settings_, device.settings_.random) {
  handshake_.set_log([this](std::string_view message) { debug(message); });
}

namespace {

// A peer is named in logs by the first bytes of its public key.
std::string short_name(const PublicKey& key) { return "peer " + text::to_hex(std::span(key).first(4)); }

}  // namespace

void Peer::debug(std::string_view message) const {
  if (!device_.settings_.debug_log) return;
  device_.settings_.debug_log(short_name(public_key_) + ": " + std::string(message));
}

Peer::~Peer() {
  zero_key_material();
}

void Peer::set_persistent_keepalive(Duration interval, TimePoint now, Sink& sink) {
  settings_.persistent_keepalive_interval = interval;
  if (interval > Duration::zero() && endpoint_ && device_.running_) send_keepalive(now, sink);
}

std::uint32_t Peer::take_handshake_index() {
  release_handshake_index();
  handshake_index_ = device_.new_index(this);
  return *handshake_index_;
}

void Peer::release_handshake_index() {
  if (handshake_index_) device_.forget_index(*handshake_index_);
  handshake_index_.reset();
}

void Peer::release_keypair(std::unique_ptr<Keypair>& slot) {
  if (slot) device_.forget_index(slot->local_index());
  slot.reset();
}

void Peer::zero_key_material() {
  if (current_ || previous_ || next_) debug("erasing all keys");
  release_keypair(previous_);
  release_keypair(current_);
  release_keypair(next_);
  previous_crossed_ = false;
  release_handshake_index();
  handshake_.clear();
  // Packets held for a session are stale once every session is gone.
  staged_.clear();
}

void Peer::install_keypair(const SessionKeys& keys, TimePoint now) {
  auto fresh = std::make_unique<Keypair>(keys, now, settings_);
  if (keys.initiator) {
    // Our initiation's index now names the session, which the response confirmed: usable
    // at once.
    handshake_index_.reset();
    if (next_) {
      // The peer's initiation crossed ours and we answered it; the peer may already send
      // under that session, so late packets under it still open.
      retire_to_previous(std::move(next_), /*crossed=*/true);
      release_keypair(current_);
    } else {
      retire_to_previous(std::move(current_), /*crossed=*/false);
    }
    current_ = std::move(fresh);
  } else {
    // Not usable for sending until the initiator's first packet confirms it. Any initiation
    // of ours that is out stays.
    release_keypair(next_);
    release_keypair(previous_);
    previous_crossed_ = false;
    next_ = std::move(fresh);
  }
}

void Peer::retire_to_previous(std::unique_ptr<Keypair> keypair, bool crossed) {
  release_keypair(previous_);
  previous_ = std::move(keypair);
  previous_crossed_ = crossed && previous_ != nullptr;
}

Keypair* Peer::keypair_for_index(std::uint32_t index) {
  for (Keypair* k : {current_.get(), previous_.get(), next_.get()}) {
    if (k != nullptr && k->local_index() == index) return k;
  }
  return nullptr;
}

void Peer::confirm_if_next(Keypair* keypair, TimePoint now, Sink& sink) {
  if (keypair == nullptr || keypair != next_.get()) return;
  retire_to_previous(std::move(current_), /*crossed=*/false);
  current_ = std::move(next_);
  debug("session confirmed by the first packet under it");
  // A fresh session is in use: an initiation of ours still out would only replace it.
  abandon_initiation();
  timers_.on_handshake_complete(now);
  sent_lastminute_handshake_ = false;
  send_staged(now, sink);
}

void Peer::follow_crossed_session(Keypair* keypair) {
  // Each end of a crossing sends under the session of its own initiation and keeps the
  // other's as previous. Two sessions would both rekey on age from both ends, and those
  // rekeys would cross again; the ends settle on one instead. Only the peer's packets show
  // which session it holds, so the end with the smaller key takes the one the other end
  // sends under; the larger end keeps its own.
  if (keypair == nullptr || keypair != previous_.get() || !previous_crossed_ || !current_) return;
  if (!(device_.identity_.public_key < public_key_)) return;
  std::swap(previous_, current_);
  debug("crossed handshakes: sending under the session the peer sends under");
}

void Peer::abandon_initiation() {
  handshake_.clear(Role::initiator);
  release_handshake_index();
}

bool Peer::seal_and_send(Bytes payload, TimePoint now, Sink& sink) {
  if (!current_ || !endpoint_ || !current_->can_send(now)) return false;
  // Sealed where the sink will send it from, when it offers room enough.
  const std::size_t needed = kTransportHeaderSize + padded_size(payload.size(), device_.settings_.mtu) + kAeadTagSize;
  MutableBytes out = sink.datagram_room();
  if (out.size() < needed) out = device_.scratch_;
  const auto size = current_->seal(payload, device_.settings_.mtu, now, out);
  if (!size) return false;
  sink.send_datagram(*endpoint_, Bytes(out.data(), *size));
  tx_bytes_ += *size;
  timers_.on_any_authenticated_packet_traversal(now);
  timers_.on_any_authenticated_packet_sent(now);
  if (!payload.empty()) timers_.on_data_sent(now);
  keep_key_fresh_after_send(now, sink);
  return true;
}

void Peer::send_packet(Bytes packet, TimePoint now, Sink& sink) {
  if (staged_.empty() && seal_and_send(packet, now, sink)) return;
  if (staged_.size() >= device_.settings_.max_staged_packets) staged_.pop_front();
  staged_.emplace_back(packet.begin(), packet.end());
  send_staged(now, sink);
}

void Peer::send_keepalive(TimePoint now, Sink& sink) {
  // Queued data confirms the session as well as a keepalive would.
  if (!staged_.empty()) {
    send_staged(now, sink);
    return;
  }
  if (!seal_and_send(Bytes{}, now, sink)) send_initiation(now, sink, false);
}

void Peer::send_staged(TimePoint now, Sink& sink) {
  while (!staged_.empty()) {
    if (!seal_and_send(staged_.front(), now, sink)) {
      send_initiation(now, sink, false);
      return;
    }
    staged_.pop_front();
  }
}

void Peer::send_initiation(TimePoint now, Sink& sink, bool retry) {
  if (!retry) timers_.on_fresh_handshake_wanted();
  if (!endpoint_ || !device_.has_private_key_) return;
  if (last_sent_handshake_ && now - *last_sent_handshake_ < settings_.rekey_timeout) return;
  const auto message = handshake_.create_initiation(take_handshake_index(), tai64n(device_.settings_.wall_clock()));
  if (!message) {
    release_handshake_index();
    return;
  }
  last_sent_handshake_ = now;
  debug(retry ? "sending handshake initiation (attempt " + std::to_string(timers_.handshake_attempts() + 1) + ")"
              : std::string("sending handshake initiation"));
  std::array<std::uint8_t, kInitiationSize> bytes{};
  message->emit(bytes);
  cookie_.stamp(bytes, now);
  sink.send_datagram(*endpoint_, bytes);
  tx_bytes_ += bytes.size();
  timers_.on_any_authenticated_packet_traversal(now);
  timers_.on_any_authenticated_packet_sent(now);
  timers_.on_handshake_initiated(now);
}

void Peer::keep_key_fresh_after_send(TimePoint now, Sink& sink) {
  // Only the session's initiator rekeys on age, so that both sides do not race.
  const Keypair* k = current_.get();
  if (k == nullptr) return;
  if (k->next_send_counter() > settings_.rekey_after_messages ||
      (k->initiator() && now - k->birth() >= settings_.rekey_after_time)) {
    send_initiation(now, sink, false);
  }
}

void Peer::keep_key_fresh_after_receive(TimePoint now, Sink& sink) {
  // A session that nearly expired while only receiving: one last handshake before it does.
  const Keypair* k = current_.get();
  if (k == nullptr || !k->initiator() || sent_lastminute_handshake_) return;
  if (now - k->birth() >= settings_.reject_after_time - settings_.keepalive_timeout - settings_.rekey_timeout) {
    sent_lastminute_handshake_ = true;
    send_initiation(now, sink, false);
  }
}

void Peer::tick(TimePoint now, Sink& sink) {
  const Timers::Expired expired = timers_.expire(now);
  if (expired.zero_key_material) zero_key_material();
  if (expired.gave_up) {
    debug("handshake did not complete after " + std::to_string(timers_.handshake_attempts() + 1) +
          " attempts, giving up");
    staged_.clear();
  }
  if (expired.send_initiation) send_initiation(now, sink, /*retry=*/timers_.handshake_attempts() > 0);
  if (expired.send_keepalive) {
    debug("sending keepalive");
    send_keepalive(now, sink);
  }
}

}  // namespace parlox::wireguard
