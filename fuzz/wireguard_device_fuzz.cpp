// Two configured WireGuard devices, ours and its peer, on a network the fuzzer runs: their
// datagrams wait in flight until the input delivers, corrupts, replays or drops them,
// while it also moves the clock (far enough for retransmissions, rekeying and key expiry),
// sends IP packets into either tunnel, injects datagrams of its own, puts our device under
// load, stops and starts it, and changes its peer's settings. Short message limits let
// rekeying and key rejection happen within one input.
//
// What must hold whatever happens: no crash or sanitizer report, and every packet a
// device hands to its tunnel is one its peer was given to send, from an address the peer
// owns: nothing the network made up gets through.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "in_flight.hpp"
#include "input.hpp"
#include "wireguard/device.hpp"

using namespace parlox::wireguard;
using parlox::fuzz::Input;

namespace {

constexpr int kMaxSteps = 2000;

struct Datagram {
  Endpoint from;
  Endpoint to;
  std::vector<std::uint8_t> bytes;
};

struct Side : Sink {
  std::unique_ptr<Device> device;
  Endpoint address;
  PublicKey peer_key{};
  IpAddress peer_tunnel_address;
  // Where this side's datagrams go, and the packets it was asked to carry.
  parlox::fuzz::InFlight<Datagram>* in_flight = nullptr;
  std::set<std::vector<std::uint8_t>> sent_packets;
  const Side* other = nullptr;

  void send_datagram(const Endpoint& to, Bytes datagram) override {
    in_flight->hold({address, to, {datagram.begin(), datagram.end()}});
  }
  void deliver_packet(Bytes ip_packet) override {
    const auto header = IpHeader::parse(ip_packet);
    if (!header || header->source != peer_tunnel_address) {
      std::fprintf(stderr, "a device delivered a packet from an address its peer does not own\n");
      std::abort();
    }
    if (!other->sent_packets.contains(std::vector<std::uint8_t>(ip_packet.begin(), ip_packet.end()))) {
      std::fprintf(stderr, "a device delivered a packet its peer never sent (%zu bytes)\n", ip_packet.size());
      std::abort();
    }
  }
};

// Reproducible randomness for indices and jitter; the keys still come from the system.
RandomSource seeded(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](MutableBytes out) {
    for (auto& b : out) b = static_cast<std::uint8_t>((*rng)());
  };
}

SecretKey key_of(std::uint8_t fill) {
  SecretKey key;
  std::ranges::fill(key.mutable_bytes(), fill);
  return key;
}

class Harness {
 public:
  explicit Harness(Input& in) : in_(in) {
    const auto options = in_.u8();
    setup(a_, b_, 0x11, 0x22, "192.0.2.1:51820", "10.0.0.2", seeded(1));
    setup(b_, a_, 0x22, 0x11, "192.0.2.2:51820", "10.0.0.1", seeded(2));
    // Our side learns the peer's endpoint from its first handshake unless told it.
    a_.device->find_peer(a_.peer_key)->set_endpoint(b_.address);
    if ((options & 1) != 0) b_.device->find_peer(b_.peer_key)->set_endpoint(a_.address);
    if ((options & 2) != 0) {
      a_.device->find_peer(a_.peer_key)->set_preshared_key(key_of(0x33));
      b_.device->find_peer(b_.peer_key)->set_preshared_key(key_of(0x33));
    }
  }

  void run() {
    for (int step = 0; step < kMaxSteps && !in_.empty(); ++step) {
      switch (in_.u8() % 12) {
        case 0: deliver(in_flight_.take()); break;
        case 1: deliver(corrupt(in_flight_.take())); break;
        case 2: (void)in_flight_.take(); break;
        case 3: deliver(in_flight_.peek()); break;  // a replay: the datagram stays in flight
        case 4: advance(); break;
        case 5: send_packet(a_, b_); break;
        case 6: send_packet(b_, a_); break;
        case 7: deliver(raw()); break;
        case 8: a_.device->set_under_load(in_.flag()); break;
        case 9:
          if (a_.device->running()) {
            a_.device->stop();
          } else {
            a_.device->start(now_, a_);
          }
          break;
        case 10:
          a_.device->find_peer(a_.peer_key)->set_persistent_keepalive(std::chrono::seconds(in_.u8() % 30), now_, a_);
          break;
        case 11: a_.device->find_peer(a_.peer_key)->zero_key_material(); break;
      }
    }
  }

 private:
  void setup(Side& side, const Side& other, std::uint8_t key, std::uint8_t peer_key, const char* address,
             const char* peer_tunnel_address, RandomSource random) {
    DeviceSettings settings;
    settings.random = std::move(random);
    settings.timers.rekey_after_messages = 24;
    settings.timers.reject_after_messages = 48;
    settings.mtu = 1280;
    settings.wall_clock = [this] { return wall_ + (now_ - TimePoint{}); };
    side.device = std::make_unique<Device>(std::move(settings));
    side.device->set_private_key(key_of(key));
    side.address = *Endpoint::parse(address);
    side.in_flight = &in_flight_;
    side.other = &other;
    side.peer_key = public_key_of(key_of(peer_key));
    side.peer_tunnel_address = *IpAddress::parse(peer_tunnel_address);
    Peer* peer = side.device->add_peer(side.peer_key);
    side.device->add_allowed_ip(*peer, Prefix{side.peer_tunnel_address, 32});
  }

  std::optional<Datagram> corrupt(std::optional<Datagram> d) {
    d = in_flight_.corrupt(std::move(d));
    // A datagram may also arrive from somewhere else (a roaming peer, or an attacker).
    if (d && in_.flag()) d->from = *Endpoint::parse("198.51.100.7:4000");
    return d;
  }
  std::optional<Datagram> raw() {
    // The first byte of each message type, so that short inputs reach each parser.
    auto bytes = in_.bytes(1500);
    if (!bytes.empty() && in_.flag()) bytes[0] = static_cast<std::uint8_t>(1 + bytes[0] % 4);
    return Datagram{in_.flag() ? b_.address : *Endpoint::parse("198.51.100.7:4000"), a_.address, std::move(bytes)};
  }

  void deliver(std::optional<Datagram> d) {
    if (!d) return;
    Side& to = d->to == b_.address ? b_ : a_;
    if (d->to != to.address) return;
    (void)to.device->receive(d->bytes, d->from, now_, to);
  }

  // An IPv4 packet from `from`'s tunnel address to `to`'s, its body and length chosen by
  // the input; sometimes the header lies about the length or the addresses.
  void send_packet(Side& from, const Side& to) {
    const auto body = in_.bytes(1400);
    std::vector<std::uint8_t> packet(20 + body.size());
    packet[0] = 0x45;
    const auto length = static_cast<std::uint16_t>(in_.flag() ? in_.u16() : packet.size());
    packet[2] = static_cast<std::uint8_t>(length >> 8);
    packet[3] = static_cast<std::uint8_t>(length);
    packet[8] = 64;
    packet[9] = 17;
    const auto own = from.address == a_.address ? std::array<std::uint8_t, 4>{10, 0, 0, 1}
                                                : std::array<std::uint8_t, 4>{10, 0, 0, 2};
    const auto theirs = to.address == a_.address ? std::array<std::uint8_t, 4>{10, 0, 0, 1}
                                                 : std::array<std::uint8_t, 4>{10, 0, 0, 2};
    std::ranges::copy(own, packet.begin() + 12);
    std::ranges::copy(theirs, packet.begin() + 16);
    if (in_.u8() % 16 == 0) packet[12 + in_.pick(8)] ^= 1;  // a source or destination not its own
    std::ranges::copy(body, packet.begin() + 20);
    // What the receiver may deliver: the packet cut to its header's length, or grown into
    // the zero padding the sender adds up to a multiple of 16.
    auto deliverable = packet;
    if (length <= packet.size() + 16) deliverable.resize(length);
    from.sent_packets.insert(std::move(deliverable));
    (void)from.device->send(packet, now_, from);
  }

  void advance() {
    const auto step = in_.u8();
    now_ += step < 200 ? std::chrono::milliseconds(step * 50) : std::chrono::seconds((step - 199) * 10);
    for (Side* side : {&a_, &b_}) {
      if (auto due = side->device->next_deadline(); due && *due <= now_) side->device->tick(now_, *side);
    }
  }

  Input& in_;
  TimePoint now_{std::chrono::seconds(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
  parlox::fuzz::InFlight<Datagram> in_flight_{in_};
  Side a_;
  Side b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  Harness harness(in);
  harness.run();
  return 0;
}
