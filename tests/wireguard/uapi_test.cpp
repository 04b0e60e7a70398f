/*
 * Tests the text form of device configuration in its two stages: parse_set() turns key=value lines
 * into an operation or an error, and apply_set() carries that operation out on a Device. The first
 * tests run both stages and look at the peers, addresses and settings that result. The last one
 * stays with the parser and compares its error messages word for word, so a change of wording
 * there has to be made here too.
 */
#include "wireguard/uapi.hpp"

#include <gtest/gtest.h>

#include "wireguard/test_util.hpp"

namespace parlox::wireguard {
namespace {

using testing::to_hex;

// Counts outgoing datagrams without sending them, so a test can tell whether applying a
// configuration made the device speak.
struct NullSink : Sink {
  int datagrams = 0;
  void send_datagram(const Endpoint&, Bytes) override { ++datagrams; }
  void deliver_packet(Bytes) override {}
};

const std::string kKeyA(64, 'a');
// The mixed case is deliberate input: this key has to parse in PeerOperations, so upper-case hex
// digits must be accepted as well.
const std::string kKeyB = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

TEST(UapiSet, AppliesADeviceWithOnePeer) {
  const SecretKey private_key = generate_private_key();
  const PublicKey host = public_key_of(generate_private_key());
  const std::string text = "private_key=" + to_hex(private_key.bytes()) + "\n" +
                           "replace_peers=true\n"
                           "public_key=" + to_hex(host) + "\n" +
                           "endpoint=[fd00::1]:51820\n"
                           "allowed_ip=10.0.0.1/32\n"
                           "persistent_keepalive_interval=15\n";
  const auto op = parse_set(text);
  ASSERT_TRUE(op) << op.error().message();

  Device device;
  // Gives replace_peers=true something to remove; without that line's effect the device would end
  // up with two peers.
  device.add_peer(public_key_of(generate_private_key()));  // replaced
  NullSink sink;
  apply_set(device, *op, TimePoint{}, sink);
  EXPECT_EQ(device.public_key(), public_key_of(private_key));
  ASSERT_EQ(device.peers().size(), 1u);
  Peer& peer = *device.peers().front();
  EXPECT_EQ(peer.public_key(), host);
  ASSERT_TRUE(peer.endpoint());
  EXPECT_EQ(peer.endpoint()->to_string(), "[fd00::1]:51820");
  ASSERT_EQ(device.allowed_ips_of(peer).size(), 1u);
  EXPECT_EQ(device.allowed_ips_of(peer)[0].to_string(), "10.0.0.1/32");
  EXPECT_EQ(peer.settings().persistent_keepalive_interval, std::chrono::seconds(15));
  EXPECT_EQ(sink.datagrams, 1) << "a new keepalive interval reaches out at once (here: a handshake)";
}

TEST(UapiSet, PeerOperations) {
  Device device;
  NullSink sink;
  // Device and sink are shared, so the calls build on each other. A failed ASSERT_TRUE leaves only
  // this lambda, and the test body goes on with the device unchanged by that call.
  auto apply = [&](const std::string& text) {
    const auto op = parse_set(text);
    ASSERT_TRUE(op) << op.error().message();
    apply_set(device, *op, TimePoint{}, sink);
  };
  apply("public_key=" + kKeyA + "\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n");
  apply("public_key=" + kKeyB + "\nupdate_only=true\nallowed_ip=10.1.0.0/24\n");
  ASSERT_EQ(device.peers().size(), 1u) << "update_only does not create";
  // This reference is used again after the next update, so updating a peer must keep the same Peer
  // object. It is not used once remove=true has been applied.
  Peer& a = *device.peers().front();
  EXPECT_EQ(device.allowed_ips_of(a).size(), 2u);
  // Both earlier prefixes have to go, leaving just the one named here; without replace_allowed_ips
  // the new prefix would be expected to join them.
  apply("public_key=" + kKeyA + "\nreplace_allowed_ips=true\nallowed_ip=10.2.0.0/16\nprotocol_version=1\n");
  ASSERT_EQ(device.allowed_ips_of(a).size(), 1u);
  EXPECT_EQ(device.allowed_ips_of(a)[0].to_string(), "10.2.0.0/16");
  apply("public_key=" + kKeyA + "\nremove=true\n\n");
  EXPECT_TRUE(device.peers().empty());
}

TEST(UapiSet, BadLinesAreNamed) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"private_key=abc\n", "uapi: line 1: invalid private_key: want 64 hex digits"},
      {"private_key=" + std::string(63, 'a') + "g\n", "uapi: line 1: invalid private_key: want 64 hex digits"},
      {"listen_port=65536\n", "uapi: line 1: invalid listen_port \"65536\""},
      {"listen_port=-1\n", "uapi: line 1: invalid listen_port \"-1\""},
      {"replace_peers=yes\n", "uapi: line 1: replace_peers must be true, got \"yes\""},
      {"endpoint=1.2.3.4:5\n", "uapi: line 1: unknown device key \"endpoint\""},
      {"no equals sign\n", "uapi: line 1: want key=value, got \"no equals sign\""},
      {"public_key=" + kKeyA + "\nendpoint=fd00::1:51820\n", "uapi: line 2: invalid endpoint \"fd00::1:51820\""},
      {"public_key=" + kKeyA + "\nendpoint=[1.2.3.4]:1\n", "uapi: line 2: invalid endpoint \"[1.2.3.4]:1\""},
      {"public_key=" + kKeyA + "\nendpoint=1.2.3.4\n", "uapi: line 2: invalid endpoint \"1.2.3.4\""},
      {"public_key=" + kKeyA + "\nallowed_ip=10.0.0.1/33\n", "uapi: line 2: invalid allowed_ip \"10.0.0.1/33\""},
      {"public_key=" + kKeyA + "\nallowed_ip=10.0.0.1\n", "uapi: line 2: invalid allowed_ip \"10.0.0.1\""},
      {"public_key=" + kKeyA + "\npersistent_keepalive_interval=70000\n",
       "uapi: line 2: invalid persistent_keepalive_interval \"70000\""},
      {"public_key=" + kKeyA + "\nprotocol_version=2\n", "uapi: line 2: unsupported protocol_version \"2\""},
      {"public_key=" + kKeyA + "\nlisten_port=1\n", "uapi: line 2: unknown peer key \"listen_port\""},
      {"public_key=" + kKeyA + "\npreshared_key=00\n", "uapi: line 2: invalid preshared_key: want 64 hex digits"},
      {"public_key=zz\n", "uapi: line 1: invalid public_key: want 64 hex digits"},
      {"listen_port=1\n\nlisten_port=2\n", "uapi: line 3: text after the blank line that ends the operation"},
  };
  for (const Case& c : cases) {
    const auto op = parse_set(c.text);
    // Has to stop the test here, because error() may only be read when parsing failed.
    ASSERT_FALSE(op) << c.text;
    EXPECT_EQ(op.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace parlox::wireguard
