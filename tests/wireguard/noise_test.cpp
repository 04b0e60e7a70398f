#include "wireguard/noise.hpp"

#include <gtest/gtest.h>

#include "wireguard/test_util.hpp"

namespace parlox::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::to_hex;

Timestamp stamp_at(std::chrono::milliseconds since_epoch) {
  return tai64n(std::chrono::system_clock::time_point(since_epoch));
}

template <std::size_t N>
std::array<std::uint8_t, N> emitted(const auto& message) {
  std::array<std::uint8_t, N> out{};
  message.emit(out);
  return out;
}

// Two identities that know each other's public keys, each with its handshake for the other.
struct Pair {
  StaticIdentity initiator_id = StaticIdentity::generate();
  StaticIdentity responder_id = StaticIdentity::generate();
  SecretKey psk;
  Handshake initiator{initiator_id, responder_id.public_key, psk};
  Handshake responder{responder_id, initiator_id.public_key, psk};
  TimePoint now{};

  std::array<std::uint8_t, kInitiationSize> initiation(std::chrono::milliseconds wall = 1000ms) {
    auto m = initiator.create_initiation(0x1111, stamp_at(wall));
    EXPECT_TRUE(m);
    return emitted<kInitiationSize>(*m);
  }

  bool responder_takes(const std::array<std::uint8_t, kInitiationSize>& bytes) {
    const auto view = InitiationView::check(bytes);
    if (!view) return false;
    const auto opened = open_initiation(responder_id, *view);
    return opened && responder.consume_initiation(*opened, *view, now);
  }

  std::array<std::uint8_t, kResponseSize> response() {
    auto m = responder.create_response(0x2222);
    EXPECT_TRUE(m);
    return emitted<kResponseSize>(*m);
  }

  bool initiator_takes(const std::array<std::uint8_t, kResponseSize>& bytes) {
    const auto view = ResponseView::check(bytes);
    return view && initiator.consume_response(*view);
  }
};

TEST(Tai64n, LabelsSecondsAndWhitensNanoseconds) {
  EXPECT_EQ(to_hex(stamp_at(0ms)), "400000000000000a00000000");
  // 500 ms rounds down to 29 * 2^24 ns.
  EXPECT_EQ(to_hex(stamp_at(1500ms)), "400000000000000b1d000000");
}

TEST(Handshake, BothSidesDeriveMatchingKeys) {
  Pair p;
  ASSERT_TRUE(p.responder_takes(p.initiation()));
  EXPECT_EQ(p.responder.state(Role::responder), HandshakeState::consumed_initiation);
  ASSERT_TRUE(p.initiator_takes(p.response()));
  EXPECT_EQ(p.initiator.state(Role::initiator), HandshakeState::consumed_response);
  EXPECT_EQ(p.responder.state(Role::responder), HandshakeState::created_response);
  EXPECT_FALSE(p.initiator.derive_session(Role::responder)) << "the other role has nothing to derive";

  const auto mine = p.initiator.derive_session(Role::initiator);
  const auto theirs = p.responder.derive_session(Role::responder);
  ASSERT_TRUE(mine && theirs);
  EXPECT_TRUE(mine->initiator);
  EXPECT_FALSE(theirs->initiator);
  EXPECT_EQ(mine->send, theirs->receive);
  EXPECT_EQ(mine->receive, theirs->send);
  EXPECT_FALSE(mine->send == mine->receive);
  EXPECT_EQ(mine->local_index, 0x1111u);
  EXPECT_EQ(mine->remote_index, 0x2222u);
  EXPECT_EQ(theirs->remote_index, 0x1111u);
  EXPECT_EQ(p.initiator.state(Role::initiator), HandshakeState::zeroed);
  EXPECT_EQ(p.responder.state(Role::responder), HandshakeState::zeroed);
  EXPECT_FALSE(p.initiator.derive_session(Role::initiator)) << "keys come out once";
}

TEST(Handshake, InitiationForAnotherIdentityDoesNotOpen) {
  Pair p;
  const auto bytes = p.initiation();
  const StaticIdentity stranger = StaticIdentity::generate();
  EXPECT_FALSE(open_initiation(stranger, *InitiationView::check(bytes)));
}

TEST(Handshake, InitiationFromAnotherPeerIsRefusedByThisPeersHandshake) {
  Pair p;
  const StaticIdentity other = StaticIdentity::generate();
  Handshake other_initiator(other, p.responder_id.public_key, p.psk);
  const auto bytes = emitted<kInitiationSize>(*other_initiator.create_initiation(5, stamp_at(1000ms)));
  const auto view = InitiationView::check(bytes);
  const auto opened = open_initiation(p.responder_id, *view);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->remote_static, other.public_key);
  EXPECT_FALSE(p.responder.consume_initiation(*opened, *view, p.now));
  EXPECT_EQ(p.responder.state(Role::responder), HandshakeState::zeroed);
}

TEST(Handshake, ReplayedAndFloodingInitiationsAreRefused) {
  Pair p;
  const auto first = p.initiation(1000ms);
  ASSERT_TRUE(p.responder_takes(first));
  EXPECT_FALSE(p.responder_takes(first)) << "same message again";

  p.now += 1s;
  EXPECT_FALSE(p.responder_takes(p.initiation(900ms))) << "older timestamp";
  EXPECT_FALSE(p.responder_takes(p.initiation(1010ms))) << "same whitened timestamp";

  const auto newer = p.initiation(2000ms);
  p.now += 1s;
  ASSERT_TRUE(p.responder_takes(newer));
  p.now += 10ms;
  EXPECT_FALSE(p.responder_takes(p.initiation(3000ms))) << "faster than the flood limit";
  p.now += 20ms;
  EXPECT_TRUE(p.responder_takes(p.initiation(3000ms)));
}

TEST(Handshake, EveryTamperedByteOfTheInitiationIsRefused) {
  Pair p;
  const auto good = p.initiation();
  // Type, sender index and MACs are checked elsewhere; every byte that the handshake itself
  // authenticates must matter.
  for (std::size_t i = 8; i < mac1_offset(kInitiationSize); ++i) {
    auto bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(p.responder_takes(bad)) << "byte " << i;
  }
  EXPECT_EQ(p.responder.state(Role::responder), HandshakeState::zeroed);
  EXPECT_TRUE(p.responder_takes(good)) << "the refusals left no trace";
}

TEST(Handshake, BadResponsesLeaveTheInitiatorWaiting) {
  Pair p;
  ASSERT_TRUE(p.responder_takes(p.initiation()));
  const auto good = p.response();
  for (std::size_t i = 8; i < mac1_offset(kResponseSize); ++i) {
    auto bad = good;
    bad[i] ^= 0x80;
    EXPECT_FALSE(p.initiator_takes(bad)) << "byte " << i;
    EXPECT_EQ(p.initiator.state(Role::initiator), HandshakeState::created_initiation);
  }
  ASSERT_TRUE(p.initiator_takes(good));
  EXPECT_FALSE(p.initiator_takes(good)) << "a response is taken once";
}

TEST(Handshake, PresharedKeysMustMatch) {
  Pair p;
  SecretKey other_psk;
  other_psk.mutable_bytes()[0] = 1;
  p.responder.set_preshared_key(other_psk);
  ASSERT_TRUE(p.responder_takes(p.initiation())) << "the initiation does not use the preshared key";
  EXPECT_FALSE(p.initiator_takes(p.response()));

  Pair q;
  q.initiator.set_preshared_key(other_psk);
  q.responder.set_preshared_key(other_psk);
  ASSERT_TRUE(q.responder_takes(q.initiation()));
  EXPECT_TRUE(q.initiator_takes(q.response()));
}

TEST(Handshake, ResponseNeedsAConsumedInitiation) {
  Pair p;
  EXPECT_FALSE(p.responder.create_response(1));
  EXPECT_FALSE(p.responder.derive_session(Role::responder));
  p.initiation();
  EXPECT_FALSE(p.initiator.create_response(1)) << "our own initiation is not one to answer";
}

// Both ends initiate at once: each answers the other's initiation while its own is out,
// and the response to its own still completes it.
TEST(Handshake, CrossedInitiationsBothComplete) {
  Pair p;
  const auto ours = p.initiation();
  const auto theirs = emitted<kInitiationSize>(*p.responder.create_initiation(0x3333, stamp_at(1000ms)));

  // The initiator answers the responder's initiation with its own still out.
  const auto theirs_view = InitiationView::check(theirs);
  const auto opened = open_initiation(p.initiator_id, *theirs_view);
  ASSERT_TRUE(opened && p.initiator.consume_initiation(*opened, *theirs_view, p.now));
  const auto answer = p.initiator.create_response(0x4444);
  ASSERT_TRUE(answer);
  EXPECT_EQ(p.initiator.state(Role::initiator), HandshakeState::created_initiation) << "ours kept";
  const auto answered = p.initiator.derive_session(Role::responder);
  ASSERT_TRUE(answered);
  EXPECT_EQ(p.initiator.state(Role::initiator), HandshakeState::created_initiation) << "still kept";

  // The responder does the same, in the other order: it answers first, then takes the answer
  // to its own.
  ASSERT_TRUE(p.responder_takes(ours));
  const auto reply = p.response();
  EXPECT_EQ(p.responder.state(Role::initiator), HandshakeState::created_initiation);
  const auto answer_bytes = emitted<kResponseSize>(*answer);
  ASSERT_TRUE(p.responder.consume_response(*ResponseView::check(answer_bytes)));
  const auto own_of_responder = p.responder.derive_session(Role::initiator);
  const auto answered_by_responder = p.responder.derive_session(Role::responder);
  ASSERT_TRUE(p.initiator_takes(reply));
  const auto own_of_initiator = p.initiator.derive_session(Role::initiator);
  ASSERT_TRUE(own_of_responder && answered_by_responder && own_of_initiator);

  // Two sessions, each matching across the ends, with keys of their own.
  EXPECT_EQ(own_of_initiator->send, answered_by_responder->receive);
  EXPECT_EQ(own_of_initiator->receive, answered_by_responder->send);
  EXPECT_EQ(own_of_responder->send, answered->receive);
  EXPECT_EQ(own_of_responder->receive, answered->send);
  EXPECT_FALSE(own_of_initiator->send == own_of_responder->send);
  EXPECT_FALSE(own_of_initiator->send == own_of_responder->receive);
  EXPECT_EQ(own_of_initiator->local_index, 0x1111u);
  EXPECT_EQ(answered->local_index, 0x4444u);
  EXPECT_EQ(answered->remote_index, 0x3333u);
  for (const Handshake* h : {&p.initiator, &p.responder}) {
    EXPECT_EQ(h->state(Role::initiator), HandshakeState::zeroed);
    EXPECT_EQ(h->state(Role::responder), HandshakeState::zeroed);
  }
}

}  // namespace
}  // namespace parlox::wireguard
