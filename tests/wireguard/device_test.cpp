// Two of our devices wired together in memory, with a driven clock and a wire that the test
// can read, drop, replay and reorder.
#include "wireguard/device.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <tuple>

#include "wireguard/test_util.hpp"

namespace parlox::wireguard {
namespace {

using namespace std::chrono_literals;
using Datagram = std::vector<std::uint8_t>;

// An IPv4 packet with the given addresses whose body is `text`.
Datagram ipv4(const char* source, const char* destination, std::string_view text) {
  Datagram p(20 + text.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy_n(IpAddress::parse(source)->bytes.begin(), 4, p.begin() + 12);
  std::copy_n(IpAddress::parse(destination)->bytes.begin(), 4, p.begin() + 16);
  std::copy(text.begin(), text.end(), p.begin() + 20);
  return p;
}

std::string body_of(const Datagram& packet) { return std::string(packet.begin() + 20, packet.end()); }

// Everything one device hands out.
struct Capture : Sink {
  std::deque<Datagram> wire;
  std::vector<Datagram> delivered;
  void send_datagram(const Endpoint&, Bytes datagram) override { wire.emplace_back(datagram.begin(), datagram.end()); }
  void deliver_packet(Bytes packet) override { delivered.emplace_back(packet.begin(), packet.end()); }
};

std::optional<MessageType> type_of(const Datagram& d) { return message_type(d); }

struct Node {
  const char* tunnel_address;
  Endpoint endpoint;
  Device device;
  Capture out;
  Peer* peer = nullptr;

  Node(const char* tunnel, const char* underlay, const DeviceSettings& settings)
      : tunnel_address(tunnel), endpoint(*Endpoint::parse(underlay)), device(settings) {
    device.set_private_key(generate_private_key());
  }
};

// What the devices look like from outside, to show that a dropped datagram changed nothing.
struct Snapshot {
  HandshakeState initiation;
  HandshakeState response;
  const Keypair* previous;
  const Keypair* current;
  const Keypair* next;
  std::optional<Endpoint> endpoint;
  std::optional<TimePoint> deadline;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const Peer& p) {
  return {p.handshake_state(Role::initiator), p.handshake_state(Role::responder), p.previous_keypair(), p.current_keypair(), p.next_keypair(), p.endpoint(),
          p.next_deadline()};
}

DeviceSettings shortened() {
  DeviceSettings s;
  s.timers.rekey_after_time = 20s;
  s.timers.reject_after_time = 30s;
  s.timers.rekey_attempt_time = 9s;
  s.timers.rekey_timeout = 1s;
  s.timers.rekey_timeout_jitter_max = 100ms;
  s.timers.keepalive_timeout = 2s;
  return s;
}

class TwoDevices : public ::testing::Test {
 protected:
  explicit TwoDevices(DeviceSettings settings = shortened())
      : a_("10.9.0.1", "192.0.2.1:51820", settings), b_("10.9.0.2", "192.0.2.2:51821", settings) {
    link(a_, b_);
    link(b_, a_);
    // Handshake timestamps follow the driven clock.
    for (Node* n : {&a_, &b_}) {
      n->device.settings().wall_clock = [this] {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(now_.time_since_epoch()));
      };
    }
  }

  static void link(Node& from, Node& to) {
    from.peer = from.device.add_peer(to.device.public_key());
    from.peer->set_endpoint(to.endpoint);
    from.device.add_allowed_ip(*from.peer, *Prefix::parse(std::string(to.tunnel_address) + "/32"));
  }

  Node& other(Node& n) { return &n == &a_ ? b_ : a_; }

  // Moves one datagram from `from`'s wire into its peer.
  Received carry_one(Node& from) {
    Datagram d = std::move(from.out.wire.front());
    from.out.wire.pop_front();
    return other(from).device.receive(d, from.endpoint, now_, other(from).out);
  }

  // Carries datagrams both ways until both wires are quiet.
  void settle() {
    while (!a_.out.wire.empty() || !b_.out.wire.empty()) {
      if (!a_.out.wire.empty()) carry_one(a_);
      if (!b_.out.wire.empty()) carry_one(b_);
    }
  }

  bool send(Node& from, std::string_view text) {
    return from.device.send(ipv4(from.tunnel_address, other(from).tunnel_address, text), now_, from.out);
  }

  // Runs the clock forward, firing every timer on the way at its own time; the wire is
  // left alone.
  void advance(Duration d) {
    const TimePoint end = now_ + d;
    for (;;) {
      std::optional<TimePoint> next;
      for (Node* n : {&a_, &b_}) {
        const auto t = n->device.next_deadline();
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next || *next > end) break;
      now_ = std::max(now_, *next);
      a_.device.tick(now_, a_.out);
      b_.device.tick(now_, b_.out);
    }
    now_ = end;
  }

  // As `advance`, with every datagram carried within `step` (the link's latency).
  void advance_settling(Duration d, Duration step = 1ms) {
    for (Duration done{}; done < d; done += step) {
      advance(step);
      settle();
    }
  }

  void connect() {
    ASSERT_TRUE(send(a_, "hello"));
    settle();
    ASSERT_EQ(b_.out.delivered.size(), 1u);
    b_.out.delivered.clear();
  }

  TimePoint now_{std::chrono::hours(1)};
  Node a_;
  Node b_;
};

TEST_F(TwoDevices, HandshakeThenDataBothWays) {
  ASSERT_TRUE(send(a_, "first"));
  ASSERT_EQ(a_.out.wire.size(), 1u);
  EXPECT_EQ(type_of(a_.out.wire.front()), MessageType::initiation);
  EXPECT_EQ(a_.peer->staged_packets(), 1u);

  EXPECT_EQ(carry_one(a_), Received::handshake);
  EXPECT_NE(b_.peer->next_keypair(), nullptr);
  EXPECT_EQ(b_.peer->current_keypair(), nullptr) << "not confirmed yet";
  EXPECT_EQ(carry_one(b_), Received::handshake);
  EXPECT_NE(a_.peer->current_keypair(), nullptr);
  ASSERT_EQ(a_.out.wire.size(), 1u) << "the held packet goes out, no extra keepalive";
  EXPECT_EQ(carry_one(a_), Received::data);
  EXPECT_NE(b_.peer->current_keypair(), nullptr) << "confirmed by the first packet";
  ASSERT_EQ(b_.out.delivered.size(), 1u);
  EXPECT_EQ(body_of(b_.out.delivered[0]), "first") << "padding removed";

  ASSERT_TRUE(send(b_, "reply"));
  ASSERT_EQ(b_.out.wire.size(), 1u);
  EXPECT_EQ(b_.out.wire.front().size(), kTransportHeaderSize + 32 + kAeadTagSize) << "25 bytes padded to 32";
  EXPECT_EQ(carry_one(b_), Received::data);
  ASSERT_EQ(a_.out.delivered.size(), 1u);
  EXPECT_EQ(body_of(a_.out.delivered[0]), "reply");
  EXPECT_EQ(a_.peer->current_keypair()->remote_index(), b_.peer->current_keypair()->local_index());
}

TEST_F(TwoDevices, DebugLinesTellTheHandshakeSteps) {
  std::vector<std::string> lines;
  a_.device.settings().debug_log = [&](std::string_view line) { lines.emplace_back(line); };
  connect();
  const std::string name = "peer " + testing::to_hex(std::span(b_.device.public_key()).first(4)) + ": ";
  const std::vector<std::string> expected = {
      name + "handshake as initiator: zeroed -> created_initiation",
      name + "sending handshake initiation",
      name + "handshake as initiator: created_initiation -> consumed_response",
      name + "received handshake response",
      name + "handshake as initiator: consumed_response -> zeroed",
  };
  EXPECT_EQ(lines, expected);
  a_.device.settings().debug_log = nullptr;  // `lines` goes before the device does
}

TEST_F(TwoDevices, EitherSideMayInitiate) {
  ASSERT_TRUE(send(b_, "from b"));
  settle();
  ASSERT_EQ(a_.out.delivered.size(), 1u);
  EXPECT_TRUE(b_.peer->current_keypair()->initiator());
  EXPECT_FALSE(a_.peer->current_keypair()->initiator());
  ASSERT_TRUE(send(a_, "from a"));
  settle();
  ASSERT_EQ(b_.out.delivered.size(), 1u);
  EXPECT_EQ(body_of(b_.out.delivered[0]), "from a");
}

// Both ends want to send at about the same moment, so both initiate; each case orders
// what the wire does with the messages, and then everything left is carried. The clock
// never moves: whatever arrives did not wait for a handshake retry.
enum class WireOp { send, carry, lose, carry_second };
struct WireStep {
  WireOp op;
  int node;  // 0 for `one`, 1 for `two`
};
struct InitiationOrder {
  const char* name;
  std::vector<WireStep> steps;
};
const InitiationOrder kInitiationOrders[] = {
    {"one_answered_before_two_sends", {{WireOp::send, 0}, {WireOp::carry, 0}, {WireOp::send, 1}}},
    {"crossed_in_flight", {{WireOp::send, 0}, {WireOp::send, 1}}},
    {"crossed_and_ones_initiation_lost", {{WireOp::send, 0}, {WireOp::send, 1}, {WireOp::lose, 0}}},
    {"crossed_and_the_answer_to_one_lost",
     {{WireOp::send, 0}, {WireOp::send, 1}, {WireOp::carry, 0}, {WireOp::carry, 1}, {WireOp::lose, 1}}},
    {"crossed_and_twos_data_overtakes_its_answer",
     {{WireOp::send, 0},
      {WireOp::send, 1},
      {WireOp::carry, 0},
      {WireOp::carry, 1},
      {WireOp::carry, 0},
      {WireOp::carry_second, 1}}},
};
void PrintTo(const InitiationOrder& order, std::ostream* out) { *out << order.name; }

// Either device plays `one`: which end holds the larger key matters after a crossing.
class InitiationsFromBothEnds : public TwoDevices,
                                public ::testing::WithParamInterface<std::tuple<InitiationOrder, bool>> {
 protected:
  void play(Node& one, Node& two, const std::vector<WireStep>& steps) {
    Node* nodes[] = {&one, &two};
    for (const WireStep& step : steps) {
      Node& n = *nodes[step.node];
      switch (step.op) {
        case WireOp::send:
          ASSERT_TRUE(send(n, step.node == 0 ? "from one" : "from two"));
          break;
        case WireOp::carry:
          ASSERT_FALSE(n.out.wire.empty());
          carry_one(n);
          break;
        case WireOp::lose:
          ASSERT_FALSE(n.out.wire.empty());
          n.out.wire.pop_front();
          break;
        case WireOp::carry_second:
          ASSERT_GE(n.out.wire.size(), 2u);
          std::swap(n.out.wire[0], n.out.wire[1]);
          carry_one(n);
          break;
      }
    }
    settle();
  }

  static std::vector<std::string> bodies(const Node& n) {
    std::vector<std::string> out;
    for (const Datagram& d : n.out.delivered) out.push_back(body_of(d));
    return out;
  }

  // Both ends send under one session, and only its initiator will rekey it on age.
  static void expect_one_session(const Node& one, const Node& two) {
    const Keypair* at_one = one.peer->current_keypair();
    const Keypair* at_two = two.peer->current_keypair();
    ASSERT_TRUE(at_one && at_two);
    EXPECT_EQ(at_one->local_index(), at_two->remote_index());
    EXPECT_EQ(at_one->remote_index(), at_two->local_index());
    EXPECT_NE(at_one->initiator(), at_two->initiator());
  }
};

TEST_P(InitiationsFromBothEnds, ConnectWithinARoundTrip) {
  const auto& [order, swapped] = GetParam();
  Node& one = swapped ? b_ : a_;
  Node& two = swapped ? a_ : b_;
  const TimePoint start = now_;
  play(one, two, order.steps);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(now_, start);
  EXPECT_EQ(bodies(one), std::vector<std::string>{"from two"});
  EXPECT_EQ(bodies(two), std::vector<std::string>{"from one"});
  EXPECT_EQ(one.peer->staged_packets(), 0u);
  EXPECT_EQ(two.peer->staged_packets(), 0u);
  expect_one_session(one, two);

  // The first packets settled the session; more traffic does not move it.
  const Keypair* settled = one.peer->current_keypair();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(one, "again"));
    ASSERT_TRUE(send(two, "again"));
    settle();
  }
  EXPECT_EQ(one.peer->current_keypair(), settled);
  EXPECT_EQ(bodies(one).size(), 4u);
  EXPECT_EQ(bodies(two).size(), 4u);
  expect_one_session(one, two);
  for (const Node* n : {&one, &two}) {
    EXPECT_EQ(n->peer->handshake_state(Role::initiator), HandshakeState::zeroed) << "nothing left waiting";
    EXPECT_EQ(n->peer->handshake_state(Role::responder), HandshakeState::zeroed);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, InitiationsFromBothEnds,
                         ::testing::Combine(::testing::ValuesIn(kInitiationOrders), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_two_is_a" : "_one_is_a");
                         });

TEST_F(TwoDevices, ReceiverAcknowledgesDataWithAKeepalive) {
  connect();
  ASSERT_TRUE(send(a_, "one way"));
  settle();
  advance(shortened().timers.keepalive_timeout - 1ms);
  EXPECT_TRUE(b_.out.wire.empty());
  advance(1ms);
  ASSERT_EQ(b_.out.wire.size(), 1u);
  EXPECT_EQ(b_.out.wire.front().size(), kTransportMinSize);
  EXPECT_EQ(carry_one(b_), Received::keepalive);
}

TEST_F(TwoDevices, PersistentKeepaliveKeepsTheLinkBusy) {
  connect();
  settle();
  a_.peer->set_persistent_keepalive(3s, now_, a_.out);
  EXPECT_EQ(carry_one(a_), Received::keepalive) << "sent at once when set";
  int keepalives = 0;
  for (int i = 0; i < 10; ++i) {
    advance(1s);
    while (!a_.out.wire.empty()) keepalives += carry_one(a_) == Received::keepalive;
    settle();
  }
  // b's acknowledgement of the data at 2 s counts as traffic, so the keepalives come at 5 s
  // and 8 s.
  EXPECT_EQ(keepalives, 2);
}

TEST_F(TwoDevices, SilenceAfterSendingStartsANewHandshake) {
  connect();
  settle();
  ASSERT_TRUE(send(a_, "unanswered"));
  a_.out.wire.clear();  // lost, so b never acknowledges
  const auto& t = shortened().timers;
  advance(t.keepalive_timeout + t.rekey_timeout + t.rekey_timeout_jitter_max);
  ASSERT_FALSE(a_.out.wire.empty());
  EXPECT_EQ(type_of(a_.out.wire.back()), MessageType::initiation);
}

TEST_F(TwoDevices, InitiatorRekeysAfterRekeyTime) {
  connect();
  const Keypair* first = a_.peer->current_keypair();
  advance_settling(shortened().timers.rekey_after_time);
  EXPECT_EQ(a_.peer->current_keypair(), first) << "no rekey without traffic";
  ASSERT_TRUE(send(a_, "late"));
  settle();
  ASSERT_NE(a_.peer->current_keypair(), first);
  EXPECT_EQ(a_.peer->previous_keypair(), first);
  EXPECT_EQ(body_of(b_.out.delivered.back()), "late") << "sent under the old key, still taken";
  ASSERT_TRUE(send(a_, "new key"));
  settle();
  EXPECT_EQ(body_of(b_.out.delivered.back()), "new key");
  EXPECT_EQ(b_.peer->current_keypair()->local_index(), a_.peer->current_keypair()->remote_index());
}

TEST_F(TwoDevices, ResponderDoesNotRekeyOnAge) {
  connect();
  advance_settling(shortened().timers.rekey_after_time + 1s);
  const Keypair* current = b_.peer->current_keypair();
  ASSERT_TRUE(send(b_, "from responder"));
  EXPECT_EQ(b_.out.wire.size(), 1u);
  EXPECT_EQ(type_of(b_.out.wire.front()), MessageType::transport);
  EXPECT_EQ(b_.peer->current_keypair(), current);
}

TEST_F(TwoDevices, RekeyAfterMessages) {
  a_.peer->settings().rekey_after_messages = 5;
  connect();
  advance_settling(shortened().timers.rekey_timeout);  // past the handshake rate limit
  const Keypair* first = a_.peer->current_keypair();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(send(a_, "burst"));
  settle();
  EXPECT_NE(a_.peer->current_keypair(), first);
}

TEST_F(TwoDevices, ExpiredKeysAreNeverUsed) {
  connect();
  // Every handshake from now on is lost, so the session only ages.
  Datagram sealed_late;
  for (int second = 0; second < 29; ++second) {
    advance(1s);
    a_.out.wire.clear();
    b_.out.wire.clear();
  }
  ASSERT_TRUE(send(b_, "just in time"));
  ASSERT_EQ(type_of(b_.out.wire.back()), MessageType::transport);
  sealed_late = b_.out.wire.back();
  b_.out.wire.clear();
  advance(1s);  // reject_after_time reached
  a_.out.wire.clear();
  b_.out.wire.clear();

  EXPECT_EQ(a_.device.receive(sealed_late, b_.endpoint, now_, a_.out), Received::dropped);
  ASSERT_TRUE(send(b_, "too late"));
  ASSERT_FALSE(b_.out.wire.empty());
  EXPECT_EQ(type_of(b_.out.wire.back()), MessageType::initiation) << "a fresh handshake instead";
  EXPECT_EQ(b_.peer->staged_packets(), 1u);

  advance(3 * shortened().timers.reject_after_time);
  EXPECT_EQ(a_.peer->current_keypair(), nullptr) << "keys erased";
  EXPECT_EQ(a_.peer->previous_keypair(), nullptr);
  EXPECT_EQ(b_.peer->current_keypair(), nullptr);
}

TEST_F(TwoDevices, HandshakeRetriesThenGivesUp) {
  ASSERT_TRUE(send(a_, "nobody home"));
  int initiations = 0;
  for (int i = 0; i < 200; ++i) {
    advance(100ms);
    for (const Datagram& d : a_.out.wire) initiations += type_of(d) == MessageType::initiation;
    a_.out.wire.clear();
  }
  const auto& t = shortened().timers;
  // The first initiation, then max_handshake_attempts() + 1 retransmissions.
  EXPECT_EQ(initiations, 2 + t.max_handshake_attempts());
  EXPECT_EQ(a_.peer->staged_packets(), 0u) << "held packets dropped on giving up";
}

TEST_F(TwoDevices, ErasingTheKeysDropsHeldPackets) {
  connect();
  // Every handshake from now on is lost. Just before the keys are erased, 3 * reject_after_time
  // after the session, a packet waits for a handshake that cannot complete.
  const auto erase_at = now_ + 3 * shortened().timers.reject_after_time;
  while (now_ < erase_at - 500ms) {
    advance(500ms);
    a_.out.wire.clear();
    b_.out.wire.clear();
  }
  ASSERT_TRUE(send(a_, "held"));
  ASSERT_EQ(a_.peer->staged_packets(), 1u);
  advance(erase_at - now_);
  ASSERT_EQ(a_.peer->current_keypair(), nullptr) << "keys erased";
  EXPECT_EQ(a_.peer->staged_packets(), 0u) << "nothing held for a session that no longer exists";

  // Erasing by hand does the same.
  ASSERT_TRUE(send(b_, "held too"));
  ASSERT_EQ(b_.peer->staged_packets(), 1u);
  b_.peer->zero_key_material();
  EXPECT_EQ(b_.peer->staged_packets(), 0u);
}

TEST_F(TwoDevices, CookieReplyUnderLoad) {
  b_.device.set_under_load(true);
  ASSERT_TRUE(send(a_, "busy"));
  const Snapshot before = snapshot(*b_.peer);
  EXPECT_EQ(carry_one(a_), Received::cookie_sent);
  EXPECT_EQ(snapshot(*b_.peer), before) << "no handshake work without mac2";
  ASSERT_EQ(b_.out.wire.size(), 1u);
  EXPECT_EQ(type_of(b_.out.wire.front()), MessageType::cookie_reply);
  const Datagram reply = b_.out.wire.front();
  EXPECT_EQ(carry_one(b_), Received::cookie_taken);
  EXPECT_EQ(a_.device.receive(reply, b_.endpoint, now_, a_.out), Received::dropped) << "one reply per message";

  advance(shortened().timers.rekey_timeout + shortened().timers.rekey_timeout_jitter_max);
  ASSERT_EQ(a_.out.wire.size(), 1u);
  EXPECT_EQ(carry_one(a_), Received::handshake) << "the retry carries mac2";
  settle();
  ASSERT_EQ(b_.out.delivered.size(), 1u);
  EXPECT_EQ(body_of(b_.out.delivered[0]), "busy");

  // The cookie is bound to the sender's address: from elsewhere mac2 does not count.
  ASSERT_TRUE(send(a_, "x"));
  settle();
  advance(shortened().timers.rekey_after_time);
  ASSERT_TRUE(send(a_, "rekey"));
  ASSERT_EQ(type_of(a_.out.wire.back()), MessageType::initiation);
  const Datagram moved = a_.out.wire.back();
  a_.out.wire.clear();
  EXPECT_EQ(b_.device.receive(moved, *Endpoint::parse("192.0.2.99:4000"), now_, b_.out), Received::cookie_sent);
}

TEST_F(TwoDevices, ReplayedAndOutOfWindowPacketsAreDropped) {
  connect();
  ASSERT_TRUE(send(a_, "once"));
  const Datagram packet = a_.out.wire.front();
  EXPECT_EQ(carry_one(a_), Received::data);
  EXPECT_EQ(b_.device.receive(packet, a_.endpoint, now_, b_.out), Received::dropped);

  // Far more packets than the window: the first arrives after the last.
  const std::size_t count = ReplayWindow::kWindowSize + 10;
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(send(a_, "n"));
  const Datagram oldest = a_.out.wire.front();
  const Datagram inside = a_.out.wire[20];
  EXPECT_EQ(b_.device.receive(a_.out.wire.back(), a_.endpoint, now_, b_.out), Received::data);
  EXPECT_EQ(b_.device.receive(oldest, a_.endpoint, now_, b_.out), Received::dropped);
  EXPECT_EQ(b_.device.receive(inside, a_.endpoint, now_, b_.out), Received::data) << "late but inside";
  EXPECT_EQ(b_.device.receive(inside, a_.endpoint, now_, b_.out), Received::dropped);
}

// Opened where it lies: the packet handed on is the one sent, inside the datagram's own
// bytes; a copy of it again is a replay, and a handshake message is taken as always.
TEST_F(TwoDevices, InPlaceOpeningHandsOnThePacketInsideTheDatagram) {
  ASSERT_TRUE(send(a_, "first"));
  Datagram initiation = a_.out.wire.front();
  a_.out.wire.pop_front();
  EXPECT_EQ(b_.device.receive_in_place(initiation, a_.endpoint, now_, b_.out), Received::handshake);
  settle();
  ASSERT_EQ(b_.out.delivered.size(), 1u);

  struct Pointing : Capture {
    Bytes last;
    void deliver_packet(Bytes packet) override {
      last = packet;
      Capture::deliver_packet(packet);
    }
  } pointing;
  ASSERT_TRUE(send(a_, "opened in place"));
  Datagram sealed = a_.out.wire.front();
  const Datagram copy = sealed;
  EXPECT_EQ(b_.device.receive_in_place(sealed, a_.endpoint, now_, pointing), Received::data);
  ASSERT_EQ(pointing.delivered.size(), 1u);
  EXPECT_EQ(body_of(pointing.delivered.front()), "opened in place");
  EXPECT_GE(pointing.last.data(), sealed.data());
  EXPECT_LE(pointing.last.data() + pointing.last.size(), sealed.data() + sealed.size());
  Datagram replayed = copy;
  EXPECT_EQ(b_.device.receive_in_place(replayed, a_.endpoint, now_, pointing), Received::dropped);
  EXPECT_EQ(pointing.delivered.size(), 1u);
}

// A sink that offers room gets the data message sealed into it; room too small for the
// message is passed over for the device's own buffer, and the datagram is the same.
TEST_F(TwoDevices, DataMessagesAreSealedIntoTheRoomASinkOffers) {
  connect();
  struct Roomy : Capture {
    std::vector<std::uint8_t> room;
    std::vector<bool> in_room;
    MutableBytes datagram_room() override { return room; }
    void send_datagram(const Endpoint& to, Bytes datagram) override {
      in_room.push_back(datagram.data() == room.data());
      Capture::send_datagram(to, datagram);
    }
  };
  for (const std::size_t room : {std::size_t{2048}, std::size_t{40}}) {
    Roomy sink;
    sink.room.resize(room);
    ASSERT_TRUE(a_.device.send(ipv4(a_.tunnel_address, b_.tunnel_address, "sealed where it goes"), now_, sink));
    ASSERT_EQ(sink.wire.size(), 1u);
    EXPECT_EQ(sink.in_room, std::vector<bool>{room >= 2048}) << room;
    EXPECT_EQ(b_.device.receive(sink.wire.front(), a_.endpoint, now_, b_.out), Received::data) << room;
    EXPECT_EQ(body_of(b_.out.delivered.back()), "sealed where it goes");
  }
}

TEST_F(TwoDevices, MalformedAndForgedDatagramsChangeNothing) {
  ASSERT_TRUE(send(a_, "hi"));
  const Datagram initiation = a_.out.wire.front();
  carry_one(a_);
  const Datagram response = b_.out.wire.front();
  carry_one(b_);
  const Datagram data = a_.out.wire.front();
  carry_one(a_);
  ASSERT_TRUE(send(b_, "more"));
  const Datagram fresh_data = b_.out.wire.front();
  b_.out.wire.clear();

  std::vector<std::pair<std::string, Datagram>> bad;
  for (const auto& [name, good] : {std::pair{"initiation", initiation}, std::pair{"response", response},
                                   std::pair{"data", fresh_data}}) {
    for (std::size_t i : {std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{20}, good.size() - 17,
                          good.size() - 1}) {
      Datagram d = good;
      d[i] ^= 0x40;
      bad.emplace_back(std::string(name) + " bit flipped at " + std::to_string(i), d);
    }
    Datagram truncated = good;
    truncated.pop_back();
    bad.emplace_back(std::string(name) + " truncated", truncated);
    Datagram extended = good;
    extended.push_back(0);
    if (name != std::string("data")) bad.emplace_back(std::string(name) + " extended", extended);
  }
  bad.emplace_back("empty", Datagram{});
  bad.emplace_back("type only", Datagram{4, 0, 0, 0});
  bad.emplace_back("unknown type", Datagram(148, 9));
  bad.emplace_back("stale initiation", initiation);
  bad.emplace_back("stale response", response);
  bad.emplace_back("replayed data", data);

  const Snapshot a_before = snapshot(*a_.peer);
  for (const auto& [name, d] : bad) {
    EXPECT_EQ(a_.device.receive(d, b_.endpoint, now_, a_.out), Received::dropped) << name;
  }
  EXPECT_EQ(snapshot(*a_.peer), a_before);
  EXPECT_TRUE(a_.out.wire.empty()) << "nothing answered";
  EXPECT_TRUE(a_.out.delivered.empty());
  EXPECT_EQ(a_.device.receive(fresh_data, b_.endpoint, now_, a_.out), Received::data) << "the genuine one";
}

TEST_F(TwoDevices, InitiationFromAnUnknownKeyIsDropped) {
  Node stranger("10.9.0.3", "192.0.2.3:51822", shortened());
  Peer* towards_b = stranger.device.add_peer(b_.device.public_key());
  towards_b->set_endpoint(b_.endpoint);
  stranger.device.add_allowed_ip(*towards_b, *Prefix::parse("10.9.0.0/24"));
  ASSERT_TRUE(stranger.device.send(ipv4("10.9.0.3", "10.9.0.2", "let me in"), now_, stranger.out));
  const Snapshot before = snapshot(*b_.peer);
  EXPECT_EQ(b_.device.receive(stranger.out.wire.front(), stranger.endpoint, now_, b_.out), Received::dropped);
  EXPECT_EQ(snapshot(*b_.peer), before);
  EXPECT_TRUE(b_.out.wire.empty());
}

TEST_F(TwoDevices, PacketsFromAddressesNotAllowedForThePeerAreDropped) {
  connect();
  // a claims a source that b has not given it.
  ASSERT_TRUE(a_.device.send(ipv4("10.9.0.77", "10.9.0.2", "spoofed"), now_, a_.out));
  EXPECT_EQ(carry_one(a_), Received::dropped);
  EXPECT_TRUE(b_.out.delivered.empty());
}

TEST_F(TwoDevices, OutboundGoesOnlyToAllowedDestinations) {
  EXPECT_FALSE(a_.device.send(ipv4("10.9.0.1", "10.9.0.3", "nowhere"), now_, a_.out));
  EXPECT_FALSE(a_.device.send(Datagram{0x15, 0, 0}, now_, a_.out)) << "not IP";
  EXPECT_TRUE(a_.out.wire.empty());
}

// An IPv6 packet (next header UDP) with the given addresses whose body is `text`.
Datagram ipv6(const char* source, const char* destination, std::string_view text) {
  Datagram p(40 + text.size(), 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(text.size() >> 8);
  p[5] = static_cast<std::uint8_t>(text.size());
  p[6] = 17;
  p[7] = 64;
  const auto from = IpAddress::parse(source)->bytes;
  const auto to = IpAddress::parse(destination)->bytes;
  std::copy(from.begin(), from.end(), p.begin() + 8);
  std::copy(to.begin(), to.end(), p.begin() + 24);
  std::copy(text.begin(), text.end(), p.begin() + 40);
  return p;
}

TEST_F(TwoDevices, Ipv6PacketsAreRoutedAndChecked) {
  a_.device.add_allowed_ip(*a_.peer, *Prefix::parse("fd00::2/128"));
  b_.device.add_allowed_ip(*b_.peer, *Prefix::parse("fd00::1/128"));
  ASSERT_TRUE(a_.device.send(ipv6("fd00::1", "fd00::2", "over six"), now_, a_.out));
  settle();
  ASSERT_EQ(b_.out.delivered.size(), 1u);
  EXPECT_EQ(b_.out.delivered[0].size(), 40u + 8u) << "padding cut by the payload length";
  ASSERT_TRUE(a_.device.send(ipv6("fd00::9", "fd00::2", "spoofed"), now_, a_.out));
  EXPECT_EQ(carry_one(a_), Received::dropped);
  EXPECT_FALSE(a_.device.send(ipv6("fd00::1", "fd00::3", "nowhere"), now_, a_.out));
}

TEST_F(TwoDevices, MalformedIpInsideAnAuthenticPacketIsDropped) {
  connect();
  struct Case {
    const char* name;
    Datagram packet;
  };
  Datagram short_total = ipv4("10.9.0.1", "10.9.0.2", "x");
  short_total[3] = 12;  // total length shorter than the header
  Datagram long_total = ipv4("10.9.0.1", "10.9.0.2", "x");
  long_total[3] = 200;  // longer than what arrived
  Datagram bad_ihl = ipv4("10.9.0.1", "10.9.0.2", "x");
  bad_ihl[0] = 0x44;
  const Case cases[] = {
      {"short total length", short_total},
      {"total length past the end", long_total},
      {"header length below five words", bad_ihl},
      {"version 5", Datagram(40, 0x50)},
      {"truncated IPv6 header", Datagram(24, 0x60)},
  };
  for (const Case& c : cases) {
    // Sealed straight under the session: the sending device would refuse to route these.
    std::array<std::uint8_t, 256> sealed{};
    Keypair& session = const_cast<Keypair&>(*a_.peer->current_keypair());
    const auto size = session.seal(c.packet, 1420, now_, sealed);
    ASSERT_TRUE(size);
    EXPECT_EQ(b_.device.receive(Bytes(sealed.data(), *size), a_.endpoint, now_, b_.out), Received::dropped) << c.name;
  }
  EXPECT_TRUE(b_.out.delivered.empty());
}

TEST(AllowedIps, LongestPrefixWinsAndFamiliesStayApart) {
  AllowedIps<const char> table;
  const char* wide = "wide";
  const char* narrow = "narrow";
  const char* six = "six";
  table.insert(*Prefix::parse("10.0.0.0/8"), wide);
  table.insert(*Prefix::parse("10.1.2.0/24"), narrow);
  table.insert(*Prefix::parse("fd00::/8"), six);
  struct Case {
    const char* address;
    const char* owner;
  } cases[] = {
      {"10.1.2.3", narrow}, {"10.1.3.3", wide}, {"11.0.0.1", nullptr},
      {"fd00::1", six},     {"fe80::1", nullptr}, {"::ffff:10.1.2.3", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(table.lookup(*IpAddress::parse(c.address)), c.owner) << c.address;
  table.insert(*Prefix::parse("10.1.2.0/24"), wide);
  EXPECT_EQ(table.lookup(*IpAddress::parse("10.1.2.3")), wide) << "a prefix moves to its new owner";
  EXPECT_EQ(Prefix::parse("10.1.2.3/16")->to_string(), "10.1.0.0/16");
}

}  // namespace
}  // namespace parlox::wireguard
