// The device: configuration, the index table, and the receive path that checks every
// datagram before it can change any state.
#include "wireguard/device.hpp"

#include <algorithm>

#include "wireguard/messages.hpp"

namespace parlox::wireguard {
namespace {

// Room for the largest UDP payload: a datagram opened or sealed never exceeds it.
constexpr std::size_t kScratchSize = 65535;

}  // namespace

// identity_ is declared before checker_ in the class, so the public key passed to the checker
// already exists when it is built. Members initialize in declaration order, not in the order
// written here.
Device::Device(DeviceSettings settings)
    : settings_(std::move(settings)), checker_(identity_.public_key), scratch_(kScratchSize) {}

void Device::set_private_key(const SecretKey& key) {
  // Setting the same key again (a configuration applied twice) keeps every session.
  if (has_private_key_ && key == identity_.private_key) return;
  // The identity is replaced first because the checker below and the self-peer test both read its
  // public key.
  identity_ = StaticIdentity::from_private(key);
  has_private_key_ = true;
  // The checker is bound to one public key. Kept from the old identity, it would go on checking
  // handshake MACs against a key that is no longer ours.
  checker_ = CookieChecker(identity_.public_key);
  // A peer with our own public key would be talking to ourselves.
  std::erase_if(peers_, [&](const std::unique_ptr<Peer>& p) {
    if (p->public_key() != identity_.public_key) return false;
    // The allowed-IPs table refers to peers by raw pointer, so a peer's prefixes go before
    // erase_if destroys it. Otherwise a later lookup would return a dangling pointer.
    allowed_ips_.remove_owner(p.get());
    return true;
  });
  for (auto& peer : peers_) {
    // Sessions agreed under the old identity end here, and each handshake then takes in the new
    // one. Peers keep their configuration and must handshake again.
    peer->zero_key_material();
    peer->handshake_.local_identity_changed();
  }
}

Peer* Device::add_peer(const PublicKey& key) {
  if (has_private_key_ && key == identity_.public_key) return nullptr;
  if (Peer* existing = find_peer(key)) return existing;
  peers_.push_back(std::make_unique<Peer>(*this, key));
  return peers_.back().get();
}

// A linear scan, null when no peer has the key. Peers are held by unique_ptr, so the returned
// pointer survives growth of the vector and ends only with the peer's removal.
Peer* Device::find_peer(const PublicKey& key) {
  for (auto& p : peers_) {
    if (p->public_key() == key) return p.get();
  }
  return nullptr;
}

void Device::remove_peer(const PublicKey& key) {
  std::erase_if(peers_, [&](const std::unique_ptr<Peer>& p) {
    if (p->public_key() != key) return false;
    allowed_ips_.remove_owner(p.get());
    return true;
  });
}

void Device::remove_all_peers() {
  for (auto& p : peers_) allowed_ips_.remove_owner(p.get());
  peers_.clear();
}

// Draws until an unused index turns up: if 7 is already in the table, emplace inserts nothing,
// second is false and another number is drawn. The entry is made at once, so a caller whose
// handshake then fails has to take it out with forget_index.
std::uint32_t Device::new_index(Peer* peer) {
  for (;;) {
    const std::uint32_t index = random_u32(settings_.random);
    if (index_.emplace(index, peer).second) return index;
  }
}

Received Device::receive(Bytes datagram, const Endpoint& from, TimePoint now, Sink& sink) {
  return receive_any(datagram, scratch_, from, now, sink);
}

// Plaintext is shorter than its sealed form by the authentication tag, so the room after the
// header is always enough. A datagram no longer than the header gets an empty room; handshake
// messages take the same path and ignore it.
Received Device::receive_in_place(MutableBytes datagram, const Endpoint& from, TimePoint now, Sink& sink) {
  // A data message's sealed payload follows its header; the plaintext takes its place.
  const MutableBytes plain = datagram.size() > kTransportHeaderSize ? datagram.subspan(kTransportHeaderSize) : MutableBytes{};
  return receive_any(datagram, plain, from, now, sink);
}

Received Device::receive_any(Bytes datagram, MutableBytes plain, const Endpoint& from, TimePoint now, Sink& sink) {
  const auto type = message_type(datagram);
  if (!type) return Received::dropped;
  switch (*type) {
    case MessageType::initiation: return receive_initiation(datagram, from, now, sink);
    case MessageType::response: return receive_response(datagram, from, now, sink);
    case MessageType::cookie_reply: return receive_cookie_reply(datagram, now);
    case MessageType::transport: return receive_transport(datagram, plain, from, now, sink);
  }
  return Received::dropped;
}

// An empty result means the caller may go on; a value is the final outcome of the datagram. No
// peer is looked up here, so a refusal leaves every peer untouched.
std::optional<Received> Device::check_macs(const MacRegions& macs, std::uint32_t sender, const Endpoint& from,
                                           TimePoint now, Sink& sink) {
  const auto source = identity_of(from);
  switch (checker_.check(macs, source, now)) {
    case MacCheck::invalid:
      return Received::dropped;
    case MacCheck::mac1_only:
      if (!under_load_) return std::nullopt;
      {
        std::array<std::uint8_t, kCookieReplySize> reply{};
        checker_.make_reply(macs, sender, source, now).emit(reply);
        sink.send_datagram(from, reply);
      }
      return Received::cookie_sent;
    case MacCheck::mac1_and_mac2:
      return std::nullopt;
  }
  return Received::dropped;
}

Received Device::receive_initiation(Bytes datagram, const Endpoint& from, TimePoint now, Sink& sink) {
  const auto view = InitiationView::check(datagram);
  if (!view || !has_private_key_) return Received::dropped;
  // The MAC check needs only hashing, so it comes before open_initiation, which does the costly
  // public-key work.
  if (auto early = check_macs(view->macs(), view->sender(), from, now, sink)) return *early;
  const auto opened = open_initiation(identity_, *view);
  if (!opened) return Received::dropped;
  // The sender's static key travels encrypted, so the peer is known only once the message is
  // opened.
  Peer* peer = find_peer(opened->remote_static);
  if (peer == nullptr || !peer->handshake_.consume_initiation(*opened, *view, now)) return Received::dropped;

  peer->debug("received handshake initiation");
  peer->endpoint_ = from;
  peer->rx_bytes_ += datagram.size();
  peer->timers_.on_any_authenticated_packet_received(now);
  peer->timers_.on_any_authenticated_packet_traversal(now);

  // An initiation of ours that is still out stays: both ends may have initiated at once,
  // and the response to ours completes it even after we answered theirs.
  const std::uint32_t index = new_index(peer);
  const auto response = peer->handshake_.create_response(index);
  const auto keys = response ? peer->handshake_.derive_session(Role::responder) : std::nullopt;
  if (!keys) {
    // No session took over the index, so it is released by hand; left in the table, it would keep
    // routing to this peer.
    forget_index(index);
    peer->handshake_.clear(Role::responder);
    return Received::dropped;
  }
  std::array<std::uint8_t, kResponseSize> bytes{};
  response->emit(bytes);
  // The MACs cover the bytes before them, so stamping has to follow emit, and nothing may change
  // those bytes afterwards.
  peer->cookie_.stamp(bytes, now);
  peer->install_keypair(*keys, now);
  peer->debug("sending handshake response");
  sink.send_datagram(from, bytes);
  peer->tx_bytes_ += bytes.size();
  peer->timers_.on_any_authenticated_packet_traversal(now);
  peer->timers_.on_any_authenticated_packet_sent(now);
  peer->timers_.on_session_derived(now);
  return Received::handshake;
}

Received Device::receive_response(Bytes datagram, const Endpoint& from, TimePoint now, Sink& sink) {
  const auto view = ResponseView::check(datagram);
  if (!view || !has_private_key_) return Received::dropped;
  if (auto early = check_macs(view->macs(), view->sender(), from, now, sink)) return *early;
  const auto found = index_.find(view->receiver());
  if (found == index_.end()) return Received::dropped;
  Peer* peer = found->second;
  // The table holds indices of sessions as well as handshakes, so finding the peer is not enough:
  // the index must be that of its pending initiation. An empty handshake_index_ compares unequal
  // to any number.
  if (peer->handshake_index_ != view->receiver() || !peer->handshake_.consume_response(*view)) {
    return Received::dropped;
  }
  peer->debug("received handshake response");
  const auto keys = peer->handshake_.derive_session(Role::initiator);
  if (!keys) return Received::dropped;
  // The session has to be in place before send_keepalive below, which sends under it.
  peer->install_keypair(*keys, now);
  peer->endpoint_ = from;
  peer->rx_bytes_ += datagram.size();
  peer->timers_.on_any_authenticated_packet_received(now);
  peer->timers_.on_any_authenticated_packet_traversal(now);
  peer->timers_.on_handshake_complete(now);
  peer->sent_lastminute_handshake_ = false;
  peer->timers_.on_session_derived(now);
  // Queued data confirms the session to the responder; without any, a keepalive does.
  peer->send_keepalive(now, sink);
  return Received::handshake;
}

Received Device::receive_cookie_reply(Bytes datagram, TimePoint now) {
  const auto view = CookieReplyView::check(datagram);
  if (!view) return Received::dropped;
  // The reply names the index our handshake message carried, which leads to the peer whose cookie
  // state must accept it. Neither endpoint nor timers change.
  const auto found = index_.find(view->receiver());
  if (found == index_.end()) return Received::dropped;
  if (!found->second->cookie_.consume_reply(*view, now)) return Received::dropped;
  found->second->debug("received cookie reply");
  return Received::cookie_taken;
}

Received Device::receive_transport(Bytes datagram, MutableBytes plain_room, const Endpoint& from, TimePoint now,
                                   Sink& sink) {
  const auto view = TransportView::check(datagram);
  if (!view) return Received::dropped;
  const auto found = index_.find(view->receiver());
  if (found == index_.end()) return Received::dropped;
  Peer* peer = found->second;
  // An index can belong to a handshake that has no session yet; the peer then returns null and the
  // message is dropped.
  Keypair* keypair = peer->keypair_for_index(view->receiver());
  if (keypair == nullptr) return Received::dropped;
  // Authentication happens here. Endpoint, counters and timers are touched only after it succeeds,
  // so a forged packet cannot redirect the peer.
  const auto plain = keypair->open(*view, now, plain_room);
  if (!plain) return Received::dropped;

  // The plaintext may sit in the scratch buffer, which sending reuses: it is delivered
  // before anything below may send.
  const Received result = deliver(*plain, *peer, now, sink);
  // The peer roams to wherever authentic packets come from.
  peer->endpoint_ = from;
  peer->rx_bytes_ += datagram.size();
  peer->timers_.on_any_authenticated_packet_received(now);
  peer->timers_.on_any_authenticated_packet_traversal(now);
  // Keepalives and packets refused by deliver still count as authenticated traffic above, but not
  // as data.
  if (result == Received::data) peer->timers_.on_data_received(now);
  peer->confirm_if_next(keypair, now, sink);
  peer->follow_crossed_session(keypair);
  peer->keep_key_fresh_after_receive(now, sink);
  return result;
}

Received Device::deliver(Bytes plain, Peer& peer, TimePoint, Sink& sink) {
  if (plain.empty()) return Received::keepalive;
  // The padding is cut off by the IP header's own length, and the source must be one of
  // the peer's addresses: a peer may not speak for addresses that are not its own.
  const auto header = IpHeader::parse(plain);
  // A 100-byte packet padded to 112 passes and is delivered as 100 bytes; a header claiming 200 in
  // those 112 is dropped.
  if (!header || header->total_length > plain.size()) return Received::dropped;
  if (allowed_ips_.lookup(header->source) != &peer) {
    peer.debug("dropping packet from " + header->source.to_string() + ", not an allowed address of this peer");
    return Received::dropped;
  }
  sink.deliver_packet(plain.first(header->total_length));
  return Received::data;
}

// True means a peer took the packet, not that it has left: without a session the peer holds it.
bool Device::send(Bytes ip_packet, TimePoint now, Sink& sink) {
  const auto header = IpHeader::parse(ip_packet);
  if (!header) return false;
  Peer* peer = allowed_ips_.lookup(header->destination);
  if (peer == nullptr) return false;
  peer->send_packet(ip_packet, now, sink);
  return true;
}

void Device::stop() {
  running_ = false;
  for (auto& peer : peers_) {
    peer->zero_key_material();
    peer->timers_.stop_all();
    // Clearing the time of the last handshake lets a restart initiate at once instead of waiting
    // out rekey_timeout.
    peer->last_sent_handshake_.reset();
  }
}

void Device::start(TimePoint now, Sink& sink) {
  running_ = true;
  for (auto& peer : peers_) {
    if (peer->settings_.persistent_keepalive_interval > Duration::zero() && peer->endpoint_) {
      peer->send_keepalive(now, sink);
    }
  }
}

void Device::tick(TimePoint now, Sink& sink) {
  for (auto& peer : peers_) peer->tick(now, sink);
}

// The earliest deadline over the peers, empty when none has one: with 5 s, none and 3 s the result
// is 3 s.
std::optional<TimePoint> Device::next_deadline() const {
  std::optional<TimePoint> next;
  for (const auto& peer : peers_) {
    const auto t = peer->next_deadline();
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

}  // namespace parlox::wireguard
