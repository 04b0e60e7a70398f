// A WireGuard device without I/O: the local identity, its peers with their handshakes,
// sessions and timers, the index table that routes replies and data to them, and the
// allowed-IPs table that routes packets. Datagrams from the network go in through
// `receive`, IP packets from the tunnel through `send`, the clock through `tick`; what comes
// out is handed to a `Sink`. One thread drives a device.
//
// The peer's own logic (sessions, sending, timer actions) lives in peer.cpp; the receive
// path and configuration in device.cpp.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wireguard/addresses.hpp"
#include "wireguard/allowed_ips.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/timers.hpp"
#include "wireguard/transport.hpp"

namespace parlox::wireguard {

// Where a device's output goes: datagrams to the network, decrypted IP packets to the
// tunnel. The bytes are only valid during the call, unless said otherwise.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void send_datagram(const Endpoint& to, Bytes datagram) = 0;
  virtual void deliver_packet(Bytes ip_packet) = 0;
  // Where the device may seal its next data message, so that a sink gathering datagrams
  // for one send gets it in place instead of copying it: `send_datagram` then hands over
  // bytes inside this room. Empty (the default): the device seals into its own buffer.
  virtual MutableBytes datagram_room() { return {}; }
};

// What became of one datagram given to `Device::receive`.
enum class Received {
  dropped,
  handshake,     // an initiation or response was taken
  cookie_sent,   // under load: answered with a cookie reply instead
  cookie_taken,  // a cookie reply was taken
  keepalive,
  data,
};

struct DeviceSettings {
  // The defaults each new peer starts with.
  TimerSettings timers;
  // The tunnel's MTU; padding never grows a packet past it.
  std::size_t mtu = 1420;
  // Packets held per peer while it has no session.
  std::size_t max_staged_packets = 128;
  // Random bytes for sender indices and timer jitter. Keys, cookie secrets and nonces
  // always come from the system's secure source.
  RandomSource random = random_bytes;
  // The wall clock for handshake timestamps.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  // Debug lines about handshakes, sessions and timers; empty means none. Nothing is logged
  // per data packet, except data refused for its source address.
  std::function<void(std::string_view)> debug_log;
};

class Device;

class Peer {
 public:
  Peer(Device& device, const PublicKey& public_key);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  const PublicKey& public_key() const { return public_key_; }
  const std::optional<Endpoint>& endpoint() const { return endpoint_; }
  void set_endpoint(const Endpoint& endpoint) { endpoint_ = endpoint; }
  void set_preshared_key(const SecretKey& key) { handshake_.set_preshared_key(key); }
  // Zero turns persistent keepalives off. Setting it on a running device sends a keepalive
  // at once, as a new interval would otherwise wait for the next packet.
  void set_persistent_keepalive(Duration interval, TimePoint now, Sink& sink);
  TimerSettings& settings() { return settings_; }

  const Keypair* current_keypair() const { return current_.get(); }
  const Keypair* next_keypair() const { return next_.get(); }
  const Keypair* previous_keypair() const { return previous_.get(); }
  const Timers& timers() const { return timers_; }
  HandshakeState handshake_state(Role role) const { return handshake_.state(role); }
  std::size_t staged_packets() const { return staged_.size(); }
  std::uint64_t rx_bytes() const { return rx_bytes_; }
  std::uint64_t tx_bytes() const { return tx_bytes_; }

  // Sends an IP packet, starting a handshake and holding the packet when there is no
  // usable session.
  void send_packet(Bytes packet, TimePoint now, Sink& sink);
  void send_keepalive(TimePoint now, Sink& sink);
  // Starts a handshake unless one was sent less than rekey_timeout ago.
  void send_initiation(TimePoint now, Sink& sink, bool retry);
  void tick(TimePoint now, Sink& sink);
  std::optional<TimePoint> next_deadline() const { return timers_.next_deadline(); }
  // Erases every session and the handshake in progress, and drops the packets held for
  // a session.
  void zero_key_material();

 private:
  friend class Device;

  void install_keypair(const SessionKeys& keys, TimePoint now);
  // Puts `keypair` in the previous slot, releasing the one there.
  void retire_to_previous(std::unique_ptr<Keypair> keypair, bool crossed);
  Keypair* keypair_for_index(std::uint32_t index);
  // The first data packet under the responder's pending session confirms it.
  void confirm_if_next(Keypair* keypair, TimePoint now, Sink& sink);
  // After crossed handshakes, the end with the smaller public key sends under the session
  // the other end sends under.
  void follow_crossed_session(Keypair* keypair);
  // Forgets our initiation still waiting for its response.
  void abandon_initiation();
  bool seal_and_send(Bytes payload, TimePoint now, Sink& sink);
  void send_staged(TimePoint now, Sink& sink);
  void keep_key_fresh_after_send(TimePoint now, Sink& sink);
  void keep_key_fresh_after_receive(TimePoint now, Sink& sink);
  void release_keypair(std::unique_ptr<Keypair>& slot);
  void debug(std::string_view message) const;
  void release_handshake_index();
  std::uint32_t take_handshake_index();

  Device& device_;
  PublicKey public_key_;
  TimerSettings settings_;
  Handshake handshake_;
  CookieMaker cookie_;
  Timers timers_;
  std::unique_ptr<Keypair> previous_;
  std::unique_ptr<Keypair> current_;
  std::unique_ptr<Keypair> next_;
  // The previous session is the peer's from a crossing: we answered its initiation while
  // ours was out, then the response to ours made our own session current. The peer may be
  // sending under either.
  bool previous_crossed_ = false;
  std::optional<Endpoint> endpoint_;
  std::deque<std::vector<std::uint8_t>> staged_;
  std::optional<TimePoint> last_sent_handshake_;
  bool sent_lastminute_handshake_ = false;
  std::optional<std::uint32_t> handshake_index_;
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t tx_bytes_ = 0;
};

class Device {
 public:
  explicit Device(DeviceSettings settings = {});
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Configuration.
  void set_private_key(const SecretKey& key);
  bool has_private_key() const { return has_private_key_; }
  const PublicKey& public_key() const { return identity_.public_key; }
  // Kept for the adapter that binds the socket; the core has no port of its own.
  std::optional<std::uint16_t> listen_port() const { return listen_port_; }
  void set_listen_port(std::uint16_t port) { listen_port_ = port; }
  // The peer with this key, made if missing; nothing for our own public key.
  Peer* add_peer(const PublicKey& key);
  Peer* find_peer(const PublicKey& key);
  void remove_peer(const PublicKey& key);
  void remove_all_peers();
  void add_allowed_ip(Peer& peer, const Prefix& prefix) { allowed_ips_.insert(prefix, &peer); }
  void clear_allowed_ips(Peer& peer) { allowed_ips_.remove_owner(&peer); }
  std::vector<Prefix> allowed_ips_of(const Peer& peer) const { return allowed_ips_.prefixes_of(&peer); }
  const std::vector<std::unique_ptr<Peer>>& peers() const { return peers_; }
  // The adapter says when handshakes arrive faster than it can take them; mac2 is then
  // demanded before any handshake work.
  void set_under_load(bool under_load) { under_load_ = under_load; }
  DeviceSettings& settings() { return settings_; }

  // Up and down. A device starts running. Stopping erases every session and queued packet
  // and stops the timers; starting again sends the first persistent keepalives, which a
  // configuration applied while stopped held back.
  bool running() const { return running_; }
  void stop();
  void start(TimePoint now, Sink& sink);

  // Traffic.
  Received receive(Bytes datagram, const Endpoint& from, TimePoint now, Sink& sink);
  // The same, with a data message opened where it lies: its bytes are overwritten by the
  // plaintext, and the packet handed to the sink lies inside `datagram` (valid as long as
  // the caller keeps those bytes, not only during the call). Saves a copy per packet.
  Received receive_in_place(MutableBytes datagram, const Endpoint& from, TimePoint now, Sink& sink);
  // Sends an IP packet from the tunnel to the peer that owns its destination; false when
  // no peer does or the packet is not IP.
  bool send(Bytes ip_packet, TimePoint now, Sink& sink);
  void tick(TimePoint now, Sink& sink);
  std::optional<TimePoint> next_deadline() const;

 private:
  friend class Peer;

  Received receive_initiation(Bytes datagram, const Endpoint& from, TimePoint now, Sink& sink);
  Received receive_response(Bytes datagram, const Endpoint& from, TimePoint now, Sink& sink);
  Received receive_cookie_reply(Bytes datagram, TimePoint now);
  // `plain` is where the message is opened into.
  Received receive_any(Bytes datagram, MutableBytes plain, const Endpoint& from, TimePoint now, Sink& sink);
  Received receive_transport(Bytes datagram, MutableBytes plain, const Endpoint& from, TimePoint now, Sink& sink);
  Received deliver(Bytes plain, Peer& peer, TimePoint now, Sink& sink);
  // mac1 and, under load, mac2; answers with a cookie reply when mac2 is missing.
  std::optional<Received> check_macs(const MacRegions& macs, std::uint32_t sender, const Endpoint& from,
                                     TimePoint now, Sink& sink);

  std::uint32_t new_index(Peer* peer);
  void forget_index(std::uint32_t index) { index_.erase(index); }

  DeviceSettings settings_;
  StaticIdentity identity_;
  bool has_private_key_ = false;
  CookieChecker checker_;
  // Declared before the peers: a peer that goes away takes its indices out.
  std::unordered_map<std::uint32_t, Peer*> index_;
  std::vector<std::unique_ptr<Peer>> peers_;
  AllowedIps<Peer> allowed_ips_;
  bool under_load_ = false;
  bool running_ = true;
  std::optional<std::uint16_t> listen_port_;
  // One buffer for every packet sealed or opened: the data path allocates nothing.
  std::vector<std::uint8_t> scratch_;
};

}  // namespace parlox::wireguard
