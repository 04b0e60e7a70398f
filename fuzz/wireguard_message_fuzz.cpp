// WireGuard messages off the network: every checked view refuses or accepts without
// reading out of bounds, accepted handshake messages decode, and a configured device takes
// any datagram (and any packet from the tunnel) without crashing.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "wireguard/device.hpp"
#include "wireguard/messages.hpp"

using namespace parlox::wireguard;

namespace {

struct NullSink : Sink {
  void send_datagram(const Endpoint&, Bytes) override {}
  void deliver_packet(Bytes) override {}
};

// One device with one peer, made once: the same keys every run keep the fuzzer's paths
// reproducible.
Device& device() {
  static Device* d = [] {
    auto* made = new Device();
    SecretKey ours;
    std::ranges::fill(ours.mutable_bytes(), 0x11);
    SecretKey theirs;
    std::ranges::fill(theirs.mutable_bytes(), 0x22);
    made->set_private_key(ours);
    Peer* peer = made->add_peer(public_key_of(theirs));
    peer->set_endpoint(*Endpoint::parse("192.0.2.1:51820"));
    made->add_allowed_ip(*peer, *Prefix::parse("10.0.0.2/32"));
    return made;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  if (auto view = InitiationView::check(bytes)) (void)Initiation::parse(*view);
  if (auto view = ResponseView::check(bytes)) (void)Response::parse(*view);
  if (auto view = CookieReplyView::check(bytes)) (void)CookieReply::parse(*view);
  if (auto view = TransportView::check(bytes)) (void)view->sealed_payload();
  (void)IpHeader::parse(bytes);

  NullSink sink;
  const TimePoint now{};
  (void)device().receive(bytes, *Endpoint::parse("192.0.2.1:51820"), now, sink);
  (void)device().send(bytes, now, sink);
  return 0;
}
