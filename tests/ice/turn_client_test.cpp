// TURN client core against a scripted server on a driven clock.

#include "ice/turn_client.hpp"

#include "ice/stream_framing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlox::ice {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives a TurnClient with no socket and no real clock: the tests play the server and move the
// time themselves. Requests come out of poll_transmit, answers built from them go back through
// handle_datagram, and events are read from poll_event. The fixture holds the current time, and
// handle_timeout runs whenever a test advances it. Most tests start from allocate(), which passes
// the 401 challenge and clears the events, then check the next request, deadline, event or state.
// Queues must be emptied between steps, since sent_one expects exactly one message.
Address endpoint(std::string_view text) { return Address::parse(text).value(); }

constexpr std::string_view kUser = "alice-user";
constexpr std::string_view kPassword = "s3cret-pass";
constexpr std::string_view kRealm = "turn.test";

const Address kServer = endpoint("192.0.2.10:3478");
const Address kRelayed = endpoint("198.51.100.7:50000");
const Address kMapped = endpoint("203.0.113.9:40000");
// Permissions go by IP address, so tests use this address with other ports to show that the port
// does not matter.
const Address kPeer = endpoint("192.0.2.44:6000");

// Keeps the raw bytes beside the decoded message, because MESSAGE-INTEGRITY has to be verified
// over exactly what was sent.
struct Sent {
  stun::Message message;
  std::vector<std::uint8_t> bytes;
};

// One client and the server's side of the conversation. Tests that need several runs assign a new
// TurnClient to client_; the clock and the collected traces carry on across that.
class TurnClientTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so transport_ must stay declared before client_:
  // make_config reads it while client_ is being built.
  explicit TurnClientTest(std::string_view password = kPassword, ServerTransport transport = ServerTransport::udp)
      : transport_(transport), client_(make_config(password)) {}

  TurnConfig make_config(std::string_view password) {
    TurnConfig c;
    c.server = kServer;
    c.transport = transport_;
    c.username = std::string(kUser);
    c.password = std::string(password);
    // The callback captures the fixture, so a client made from this config must not outlive it.
    // traces_ is declared before client_ and is therefore destroyed after it.
    c.trace = [this](std::string_view line) { traces_.emplace_back(line); };
    return c;
  }

  // Uses kPassword whatever password the client was given, which is how the two sides come to
  // disagree in WrongPasswordTest.
  IntegrityKey server_key() const { return IntegrityKey::long_term(kUser, kRealm, kPassword).value(); }

  // Takes messages until the client has none left, so a later call sees just what was queued after
  // this one.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto d = client_.poll_transmit()) out.push_back(std::move(*d));
    return out;
  }

  // The one STUN message the client sent since the last look.
  Sent sent_one() {
    auto all = drain();
    EXPECT_EQ(all.size(), 1u);
    // A failed EXPECT does not leave the function, so an empty queue returns a default value here
    // before front() can be called on it.
    if (all.empty()) return {};
    auto m = stun::Message::parse(all.front());
    EXPECT_TRUE(m.has_value());
    return {m.value_or(stun::Message{}), all.front()};
  }

  // Empties the event queue and keeps the kinds alone; the errors are lost. Tests that need an
  // error call poll_event themselves. Calling this and ignoring the result discards events from
  // the setup.
  std::vector<TurnEvent::Kind> event_kinds() {
    std::vector<TurnEvent::Kind> kinds;
    while (auto e = client_.poll_event()) kinds.push_back(e->kind);
    return kinds;
  }

  // An answer has to repeat the request's method and transaction ID, otherwise the client drops it
  // as not belonging to a pending request.
  static stun::Message answer(const stun::Message& request, stun::Class c) {
    stun::Message m;
    m.message_class = c;
    m.method = request.method;
    m.transaction_id = request.transaction_id;
    return m;
  }

  static stun::Message error_answer(const stun::Message& request, std::uint16_t code) {
    auto m = answer(request, stun::Class::error);
    m.error_code = stun::ErrorCode{code, "x"};
    return m;
  }

  // Delivered without integrity, since at this point the client has no realm and so no long-term
  // key to verify anything with.
  static stun::Message challenge(const stun::Message& request, std::string nonce) {
    auto m = error_answer(request, 401);
    m.realm = std::string(kRealm);
    m.nonce = std::move(nonce);
    return m;
  }

  // A null key leaves MESSAGE-INTEGRITY out. The bytes are kept in a member so that they are still
  // there while the caller looks at the returned data; the next call overwrites them.
  std::optional<PeerData> deliver(const stun::Message& m, const IntegrityKey* key, const Address& from = kServer) {
    bytes_ = stun::emit(m, {.integrity = key, .fingerprint = true}).value();
    return client_.handle_datagram(now_, from, bytes_);
  }

  // Jumps straight to the given time and reports it once. To see each timer at its own moment, a
  // test steps through next_deadline() instead of making one long jump.
  void advance_to(TimePoint t) {
    now_ = t;
    client_.handle_timeout(now_);
  }
  void advance(Duration d) { advance_to(now_ + d); }

  // Allocate through the 401 challenge; leaves the client allocated with a 600 s lifetime.
  void allocate() {
    // An ASSERT in a helper leaves the helper, not the test that called it, so a failure here is
    // recorded and the test body still runs on.
    ASSERT_TRUE(client_.allocate(now_).has_value());
    // The first request carries no credentials. The challenge makes the client send a second one,
    // and that second request is what the success must answer.
    deliver(challenge(sent_one().message, "nonce-1"), nullptr);
    auto success = answer(sent_one().message, stun::Class::success);
    success.xor_relayed_address = kRelayed;
    success.xor_mapped_address = kMapped;
    success.lifetime = 600;
    const auto key = server_key();
    deliver(success, &key);
    ASSERT_EQ(client_.state(), TurnState::allocated);
    // Discards the allocated event, so that later checks list just what the test itself caused.
    event_kinds();
  }

  // An allocation with a channel and a permission for kPeer, all granted.
  void allocate_with_channel_to_peer() {
    allocate();
    ASSERT_TRUE(client_.bind_channel(now_, kPeer).has_value());
    ASSERT_TRUE(client_.create_permission(now_, kPeer).has_value());
    // Both requests are in flight together and are answered one by one in the order they were
    // sent; each answer is matched by its own transaction ID.
    for (auto& bytes : drain()) succeed(stun::Message::parse(bytes).value());
    event_kinds();
  }

  // Answers `request` with a success under the server key.
  void succeed(const stun::Message& request, std::optional<std::uint32_t> lifetime = {}) {
    // The lifetime stays out unless given. Callers pass one for answers to an allocation Refresh;
    // permission and channel answers go without.
    auto success = answer(request, stun::Class::success);
    success.lifetime = lifetime;
    const auto key = server_key();
    deliver(success, &key);
  }

  TimePoint now_{};
  std::vector<std::string> traces_;
  ServerTransport transport_;
  TurnClient client_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(TurnClientTest, AllocateAnswersTheChallengeWithTheLongTermCredential) {
  ASSERT_TRUE(client_.allocate(now_).has_value());
  const auto first = sent_one();
  EXPECT_EQ(first.message.method, stun::Method::allocate);
  EXPECT_EQ(first.message.requested_transport, stun::kTransportUdp);
  EXPECT_FALSE(first.message.has_integrity);
  EXPECT_FALSE(first.message.username);

  deliver(challenge(first.message, "nonce-1"), nullptr);
  const auto second = sent_one();
  // The authenticated request is a new transaction, not a retransmission of the first, so a late
  // answer to the first cannot be taken for an answer to this one.
  EXPECT_NE(second.message.transaction_id, first.message.transaction_id);
  EXPECT_EQ(second.message.username, kUser);
  EXPECT_EQ(second.message.realm, kRealm);
  EXPECT_EQ(second.message.nonce, "nonce-1");
  EXPECT_TRUE(stun::MessageView::check(second.bytes)->verify_integrity(server_key()));

  auto success = answer(second.message, stun::Class::success);
  success.xor_relayed_address = kRelayed;
  success.xor_mapped_address = kMapped;
  success.lifetime = 600;
  const auto key = server_key();
  deliver(success, &key);
  EXPECT_EQ(client_.state(), TurnState::allocated);
  EXPECT_THAT(event_kinds(), ElementsAre(TurnEvent::Kind::allocated));
  EXPECT_EQ(client_.relayed_address(), kRelayed);
  EXPECT_EQ(client_.mapped_address(), kMapped);
}

class WrongPasswordTest : public TurnClientTest {
 protected:
  WrongPasswordTest() : TurnClientTest("not-the-password") {}
};

TEST_F(WrongPasswordTest, FailsWithoutRevealingTheCredentials) {
  ASSERT_TRUE(client_.allocate(now_).has_value());
  deliver(challenge(sent_one().message, "nonce-1"), nullptr);
  // The same challenge means something else the second time: the request it answers already
  // carried credentials, so the 401 is a refusal and the client gives up instead of looping.
  deliver(challenge(sent_one().message, "nonce-1"), nullptr);

  EXPECT_EQ(client_.state(), TurnState::failed);
  const auto event = client_.poll_event();
  ASSERT_TRUE(event && event->error);
  EXPECT_EQ(event->kind, TurnEvent::Kind::failed);
  EXPECT_THAT(event->error->message(), HasSubstr("refused the credentials"));
  // After failure no timer may remain, or the caller's loop would go on waking for a dead client.
  EXPECT_FALSE(client_.next_deadline().has_value());

  // Searches the traces as well as the error text, since both can end up in logs; neither may
  // contain the user name or the password.
  std::vector<std::string> texts = traces_;
  texts.push_back(event->error->message());
  for (const auto& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr("not-the-password")));
    EXPECT_THAT(text, Not(HasSubstr(kUser)));
  }
}

// Nothing that fails authentication, or does not belong to a pending request, changes the
// client; the genuine answer still works afterwards.
TEST_F(TurnClientTest, DropsAnswersThatAreNotAuthenticOrNotOurs) {
  ASSERT_TRUE(client_.allocate(now_).has_value());
  deliver(challenge(sent_one().message, "nonce-1"), nullptr);
  const auto request = sent_one().message;

  auto success = answer(request, stun::Class::success);
  success.xor_relayed_address = kRelayed;
  // Each copy differs from the genuine answer in one respect, so a drop can be put down to that
  // difference.
  auto other_id = success;
  other_id.transaction_id[0] ^= 1;
  auto other_method = success;
  other_method.method = stun::Method::refresh;
  const auto forged_key = IntegrityKey::long_term(kUser, kRealm, "guess").value();
  const auto key = server_key();

  struct Case {
    std::string_view name;
    stun::Message message;
    const IntegrityKey* key;
    Address from;
  };
  // A 486 needs integrity to be believed, while the 401 and 438 in other tests are accepted
  // without it because they hand out the realm or nonce that signing depends on.
  const Case cases[] = {
      {"success without integrity", success, nullptr, kServer},
      {"success under another key", success, &forged_key, kServer},
      {"refusal without integrity", error_answer(request, 486), nullptr, kServer},
      {"another transaction", other_id, &key, kServer},
      {"another method", other_method, &key, kServer},
      {"another source", success, &key, endpoint("192.0.2.11:3478")},
  };
  for (const auto& c : cases) {
    deliver(c.message, c.key, c.from);
    EXPECT_EQ(client_.state(), TurnState::allocate_requested) << c.name;
    EXPECT_TRUE(event_kinds().empty()) << c.name;
  }

  // Same transaction as the dropped ones: this succeeds because none of them used up the pending
  // request.
  deliver(success, &key);
  EXPECT_EQ(client_.state(), TurnState::allocated);
}

// RFC 8489 §6.2.1: sends at 0, 500, 1500, 3500, 7500, 15500, 31500 ms; failure at 39500 ms.
TEST_F(TurnClientTest, RetransmitsOnTheRfcScheduleThenFails) {
  const TimePoint start = now_;
  ASSERT_TRUE(client_.allocate(now_).has_value());
  // The first send, at 0, is entered by hand, because the drain below takes it off the queue
  // without counting it.
  std::vector<long> sends = {0};
  drain();
  while (auto deadline = client_.next_deadline()) {
    advance_to(*deadline);
    // The count is taken once in the loop's initializer; calling drain() in the condition would
    // find an empty queue the second time.
    for (std::size_t i = 0, n = drain().size(); i < n; ++i) {
      sends.push_back(std::chrono::duration_cast<milliseconds>(now_ - start).count());
    }
  }
  // The gaps double from 500 ms up to 16 s. After the seventh send the client waits 16 times 500
  // ms, so 31500 + 8000 = 39500.
  EXPECT_THAT(sends, ElementsAre(0, 500, 1500, 3500, 7500, 15500, 31500));
  EXPECT_EQ(now_ - start, milliseconds(39500));
  EXPECT_EQ(client_.state(), TurnState::failed);
}

TEST_F(TurnClientTest, RefreshesAheadOfExpiryAndRenewsAStaleNonce) {
  allocate();
  const TimePoint allocated_at = now_;
  // The refresh is due 60 s before the granted lifetime ends: 600 - 60 = 540. One second earlier
  // nothing may be sent.
  EXPECT_EQ(client_.next_deadline(), allocated_at + seconds(540));
  advance(seconds(539));
  EXPECT_TRUE(drain().empty());
  advance(seconds(1));
  const auto refresh = sent_one().message;
  EXPECT_EQ(refresh.method, stun::Method::refresh);
  EXPECT_EQ(refresh.lifetime, 600u);

  auto stale = error_answer(refresh, 438);
  stale.nonce = "nonce-2";
  // A 438 is accepted without integrity. This one names no realm, so the client keeps its realm
  // and key and changes the nonce alone.
  deliver(stale, nullptr);
  const auto retry = sent_one();
  EXPECT_EQ(retry.message.nonce, "nonce-2");
  EXPECT_TRUE(stun::MessageView::check(retry.bytes)->verify_integrity(server_key()));

  auto success = answer(retry.message, stun::Class::success);
  success.lifetime = 300;
  const auto key = server_key();
  deliver(success, &key);
  EXPECT_EQ(client_.state(), TurnState::allocated);
  // The next refresh follows the lifetime the server granted, not the 600 s that were asked for:
  // 300 - 60 = 240.
  EXPECT_EQ(client_.next_deadline(), now_ + seconds(240));
}

// A stale-nonce answer may name another realm: the retry, and what follows, goes under
// that realm's key.
TEST_F(TurnClientTest, AStaleNonceFromAnotherRealmChangesTheKey) {
  allocate();
  advance(seconds(540));
  auto stale = error_answer(sent_one().message, 438);
  stale.nonce = "nonce-2";
  stale.realm = "other.test";
  deliver(stale, nullptr);
  const auto retry = sent_one();
  EXPECT_EQ(retry.message.realm, "other.test");
  // The realm is part of the long-term key, so the same user and password give a different key
  // under the new realm.
  const auto other_key = IntegrityKey::long_term(kUser, "other.test", kPassword).value();
  EXPECT_TRUE(stun::MessageView::check(retry.bytes)->verify_integrity(other_key));

  auto success = answer(retry.message, stun::Class::success);
  success.lifetime = 600;
  deliver(success, &other_key);
  // The deadline is the evidence: had the success been dropped, the refresh would still be pending
  // and its retransmission timer would come first.
  EXPECT_EQ(client_.next_deadline(), now_ + seconds(540)) << "the answer under the new key was not trusted";
  ASSERT_TRUE(client_.create_permission(now_, kPeer).has_value());
  EXPECT_TRUE(stun::MessageView::check(sent_one().bytes)->verify_integrity(other_key));
}

TEST_F(TurnClientTest, EndlessStaleNonceAnswersFailTheRefresh) {
  allocate();
  advance(seconds(540));
  // The bound is inclusive: the first request and each permitted retry get one stale answer, and
  // the answer to the last retry ends the allocation. A new nonce each time rules out failure
  // because of a repeated one.
  for (int i = 0; i <= TurnTiming{}.max_stale_nonce_retries; ++i) {
    auto stale = error_answer(sent_one().message, 438);
    stale.nonce = "nonce-" + std::to_string(i + 2);
    deliver(stale, nullptr);
  }
  EXPECT_EQ(client_.state(), TurnState::failed);
}

TEST_F(TurnClientTest, PermissionThenChannelCarryPeerData) {
  allocate();
  ASSERT_TRUE(client_.create_permission(now_, kPeer).has_value());
  const auto permission = sent_one();
  EXPECT_EQ(permission.message.method, stun::Method::create_permission);
  EXPECT_EQ(permission.message.xor_peer_address, kPeer);
  EXPECT_TRUE(stun::MessageView::check(permission.bytes)->verify_integrity(server_key()));
  succeed(permission.message);
  EXPECT_THAT(event_kinds(), ElementsAre(TurnEvent::Kind::permission_created));
  // Port 1 was not asked for; the permission covers every port of the peer's address.
  EXPECT_TRUE(client_.has_permission(endpoint("192.0.2.44:1")));

  // Without a channel, data goes out as a Send indication.
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(client_.wrap(kPeer, payload, out).has_value());
  const auto send = stun::Message::parse(out).value();
  EXPECT_EQ(send.message_class, stun::Class::indication);
  EXPECT_EQ(send.method, stun::Method::send);
  EXPECT_EQ(send.xor_peer_address, kPeer);
  EXPECT_EQ(send.data, payload);

  ASSERT_TRUE(client_.bind_channel(now_, kPeer).has_value());
  const auto bind = sent_one().message;
  // The first channel handed out is the lowest of the range, 0x4000. The ChannelData bytes below
  // depend on it.
  EXPECT_EQ(bind.channel_number, 0x4000);
  EXPECT_EQ(bind.xor_peer_address, kPeer);
  succeed(bind);
  EXPECT_THAT(event_kinds(), ElementsAre(TurnEvent::Kind::channel_bound));
  // out still holds the Send indication from before. The exact comparison below shows that wrap
  // replaces the contents and does not append. Over UDP the three payload bytes get no padding.
  ASSERT_TRUE(client_.wrap(kPeer, payload, out).has_value());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x03, 1, 2, 3}));

  // Incoming: ChannelData on the bound channel and Data indications from permitted peers.
  const std::vector<std::uint8_t> channel_data = {0x40, 0x00, 0x00, 0x02, 9, 8};
  auto got = client_.handle_datagram(now_, kServer, channel_data);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->peer, kPeer);
  EXPECT_THAT(std::vector<std::uint8_t>(got->payload.begin(), got->payload.end()), ElementsAre(9, 8));
  // Channel 0x4001 was not bound, so there is no peer to credit the data to and it is dropped.
  EXPECT_FALSE(client_.handle_datagram(now_, kServer, std::vector<std::uint8_t>{0x40, 0x01, 0, 1, 7}));
  EXPECT_FALSE(client_.handle_datagram(now_, kPeer, channel_data)) << "ChannelData not from the server";

  stun::Message data;
  data.message_class = stun::Class::indication;
  data.method = stun::Method::data;
  data.xor_peer_address = endpoint("192.0.2.44:6001");
  data.data = std::vector<std::uint8_t>{5};
  // Data indications carry no integrity, so the client goes by the source address and the
  // permission. The peer's port 6001 differs from the permitted 6000 and is still accepted.
  got = deliver(data, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->peer, endpoint("192.0.2.44:6001"));
  data.xor_peer_address = endpoint("192.0.2.99:6000");
  EXPECT_FALSE(deliver(data, nullptr)) << "no permission for that peer";
}

TEST_F(TurnClientTest, PermissionsAndChannelsAreRefreshedBeforeTheyLapse) {
  allocate_with_channel_to_peer();
  const TimePoint start = now_;

  // Permission at +240 s, allocation at +540 s along with the channel.
  std::vector<std::pair<long, stun::Method>> sent;
  while (client_.next_deadline() <= start + seconds(600)) {
    advance_to(*client_.next_deadline());
    for (auto& bytes : drain()) {
      const auto m = stun::Message::parse(bytes).value();
      sent.emplace_back(std::chrono::duration_cast<seconds>(now_ - start).count(), m.method);
      // Answering at the moment of sending keeps the schedule exact. A lifetime goes just into the
      // allocation's answer.
      succeed(m, m.method == stun::Method::refresh ? std::optional<std::uint32_t>(600) : std::nullopt);
    }
  }
  // A permission lasts 300 s and is renewed 60 s ahead, at 240 and again at 480. Channel and
  // allocation last 600 s, fall due together at 540, and the allocation's Refresh is sent first.
  EXPECT_THAT(sent, ElementsAre(std::pair{240L, stun::Method::create_permission},
                                std::pair{480L, stun::Method::create_permission},
                                std::pair{540L, stun::Method::refresh},
                                std::pair{540L, stun::Method::channel_bind}));
}

// Nothing answers after the permission and the channel are in place. Each refresh is tried
// again, 2 s after its transaction gave up, while what it refreshes still lasts; data keeps
// flowing through the channel meanwhile. Only the end of a lifetime loses it: the
// permission at 300 s, then the allocation (and its channel) at 600 s.
TEST_F(TurnClientTest, UnansweredRefreshesAreRetriedUntilTheLifetimeEnds) {
  allocate_with_channel_to_peer();
  const TimePoint start = now_;

  // A retransmission repeats its transaction ID, so an ID not seen before marks a new request.
  std::vector<stun::TransactionId> seen;
  std::vector<std::pair<long, stun::Method>> requests;  // first sends, not retransmissions
  std::vector<std::pair<long, TurnEvent::Kind>> events;
  const std::vector<std::uint8_t> channel_data = {0x40, 0x00, 0x00, 0x01, 7};
  while (auto deadline = client_.next_deadline()) {
    advance_to(*deadline);
    const long at = std::chrono::duration_cast<seconds>(now_ - start).count();
    for (auto& bytes : drain()) {
      const auto m = stun::Message::parse(bytes).value();
      if (std::find(seen.begin(), seen.end(), m.transaction_id) != seen.end()) continue;
      seen.push_back(m.transaction_id);
      requests.emplace_back(at, m.method);
    }
    while (auto e = client_.poll_event()) events.emplace_back(at, e->kind);
    // ChannelData must get through after the permission has been reported lost too: the bound
    // channel is enough for incoming data as long as the allocation stands.
    if (client_.state() == TurnState::allocated) {
      EXPECT_TRUE(client_.handle_datagram(now_, kServer, channel_data).has_value()) << "at " << at << " s";
    }
    if (at < 300) {
      EXPECT_TRUE(client_.has_permission(kPeer)) << "at " << at << " s";
    }
  }
  // A transaction gives up after 39.5 s and the next try follows 2 s later: 240 + 41.5 = 281.5,
  // cut to 281 by the cast to seconds. The allocation and the channel repeat this from 540 to
  // 581.5.
  EXPECT_THAT(requests, ElementsAre(std::pair{240L, stun::Method::create_permission},
                                    std::pair{281L, stun::Method::create_permission},
                                    std::pair{540L, stun::Method::refresh},
                                    std::pair{540L, stun::Method::channel_bind},
                                    std::pair{581L, stun::Method::refresh},
                                    std::pair{581L, stun::Method::channel_bind}));
  // The events come when the second try gives up, 281.5 + 39.5 = 321 and 581.5 + 39.5 = 621, by
  // which time the lifetimes of 300 and 600 s have run out and no third try is made. The channel
  // gets no event of its own, as the allocation's failure includes it.
  EXPECT_THAT(events, ElementsAre(std::pair{321L, TurnEvent::Kind::permission_failed},
                                  std::pair{621L, TurnEvent::Kind::failed}));
}

// Permissions and channels live alike: granted, refreshed, a refused refresh tried again
// with a doubling wait while the binding stands, lost with an event of its kind when the
// server says it is gone (the allocation stays), and asked for afresh after that.
TEST_F(TurnClientTest, PermissionsAndChannelsShareOneLifecycle) {
  struct Case {
    std::string_view name;
    stun::Method method;
    TurnEvent::Kind granted;
    TurnEvent::Kind lost;
  };
  const Case cases[] = {
      {"permission", stun::Method::create_permission, TurnEvent::Kind::permission_created,
       TurnEvent::Kind::permission_failed},
      {"channel", stun::Method::channel_bind, TurnEvent::Kind::channel_bound, TurnEvent::Kind::channel_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = make_config(kPassword);
    // With its default timing the channel would fall due together with the allocation at 540 s,
    // and sent_one would find two requests.
    config.timing.channel_refresh = config.timing.permission_refresh;  // both due before the allocation
    // Starts each case with a client that has no bindings. now_ goes on from the previous case, so
    // the checks are relative to it.
    client_ = TurnClient(config);
    allocate();
    const bool channel = c.method == stun::Method::channel_bind;
    const auto ask = [&] { return channel ? client_.bind_channel(now_, kPeer) : client_.create_permission(now_, kPeer); };
    const auto stands = [&] { return channel ? client_.channel_of(kPeer).has_value() : client_.has_permission(kPeer); };
    ASSERT_TRUE(ask().has_value());
    succeed(sent_one().message);
    EXPECT_THAT(event_kinds(), ElementsAre(c.granted));
    EXPECT_TRUE(stands());
    EXPECT_EQ(client_.next_deadline(), now_ + seconds(240));

    const auto key = server_key();
    advance(seconds(240));
    // Each round refuses the refresh that is already queued and then waits for the next, so the
    // waits of 2 s and 4 s leave a third request for the line after the loop.
    for (const Duration wait : {Duration(seconds(2)), Duration(seconds(4))}) {
      const auto refresh = sent_one().message;
      EXPECT_EQ(refresh.method, c.method);
      // A 403 to a refresh does not undo what was granted: the binding still has time left, so it
      // stays in use while the client tries again.
      deliver(error_answer(refresh, 403), &key);
      EXPECT_TRUE(stands());
      EXPECT_EQ(client_.next_deadline(), now_ + wait);
      advance(wait);
    }
    // This 401 is signed and brings no realm or nonce, so it offers nothing to retry with. The
    // binding is lost at once, without waiting for its lifetime to end.
    deliver(error_answer(sent_one().message, 401), &key);
    EXPECT_THAT(event_kinds(), ElementsAre(c.lost));
    EXPECT_FALSE(stands());
    EXPECT_EQ(client_.state(), TurnState::allocated);

    ASSERT_TRUE(ask().has_value());
    // Asking again sends a request immediately; the doubled wait of the lost binding does not
    // carry over.
    EXPECT_EQ(sent_one().message.method, c.method);
  }
}

// A refused allocation refresh is tried again only when the answer says "not now" (a
// server error, no capacity for the moment); any other refusal, and an answer that says the
// allocation or the credential is gone, ends the allocation at once.
TEST_F(TurnClientTest, RefusedAllocationRefreshesAreRetriedUnlessTheAllocationIsGone) {
  struct Case {
    std::uint16_t code;
    // 500 is a server error and 508 a lack of capacity, both of which may pass. 437 says the
    // allocation does not exist, and the others would be refused the same way again.
    bool retried;
  } cases[] = {{500, true}, {508, true}, {437, false}, {401, false}, {403, false}, {400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    client_ = TurnClient(make_config(kPassword));
    allocate();
    advance(seconds(540));
    const auto key = server_key();
    deliver(error_answer(sent_one().message, c.code), &key);
    if (!c.retried) {
      EXPECT_EQ(client_.state(), TurnState::failed);
      continue;
    }
    EXPECT_EQ(client_.state(), TurnState::allocated);
    // The allocation still has 60 s left at this point, so a retry after 2 s comes well before it
    // expires.
    EXPECT_EQ(client_.next_deadline(), now_ + seconds(2));
    advance(seconds(2));
    const auto retry = sent_one().message;
    EXPECT_EQ(retry.method, stun::Method::refresh);
    succeed(retry, 600);
    EXPECT_EQ(client_.state(), TurnState::allocated);
    EXPECT_EQ(client_.next_deadline(), now_ + seconds(540));
    // A refusal followed by a successful retry is not reported: for the caller the allocation was
    // there all along.
    EXPECT_TRUE(event_kinds().empty());
  }
}

TEST_F(TurnClientTest, RefusedPermissionLeavesTheAllocationStanding) {
  allocate();
  ASSERT_TRUE(client_.create_permission(now_, kPeer).has_value());
  const auto key = server_key();
  deliver(error_answer(sent_one().message, 403), &key);
  // Unlike a refused refresh, a refused first request has no earlier grant to fall back on, so it
  // is reported as failed right away.
  EXPECT_THAT(event_kinds(), ElementsAre(TurnEvent::Kind::permission_failed));
  EXPECT_EQ(client_.state(), TurnState::allocated);
  EXPECT_FALSE(client_.has_permission(kPeer));
}

// The server no longer knows the allocation, whichever request says so: the allocation
// fails at once, with every permission and channel on it.
TEST_F(TurnClientTest, AnAllocationMismatchToAnyRequestEndsTheAllocation) {
  for (const auto method : {stun::Method::create_permission, stun::Method::channel_bind}) {
    SCOPED_TRACE(stun::method_name(method));
    client_ = TurnClient(make_config(kPassword));
    allocate_with_channel_to_peer();
    // Needs a second peer, because kPeer already has its permission and channel and the request
    // under test must be a new one.
    const Address other = endpoint("192.0.2.45:6000");
    ASSERT_TRUE((method == stun::Method::create_permission ? client_.create_permission(now_, other)
                                                           : client_.bind_channel(now_, other))
                    .has_value());
    const auto key = server_key();
    deliver(error_answer(sent_one().message, 437), &key);
    EXPECT_EQ(client_.state(), TurnState::failed);
    // One event for the whole allocation: the permission and channel for kPeer go with it and are
    // not reported separately.
    EXPECT_THAT(event_kinds(), ElementsAre(TurnEvent::Kind::failed));
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(client_.wrap(kPeer, std::vector<std::uint8_t>{1}, out).has_value());
    EXPECT_FALSE(client_.next_deadline().has_value());
  }
}

TEST_F(TurnClientTest, CloseReleasesTheAllocationOnce) {
  allocate();
  client_.close(now_);
  // There is no separate release request in TURN; a Refresh with lifetime 0 deletes the
  // allocation.
  const auto release = sent_one().message;
  EXPECT_EQ(release.method, stun::Method::refresh);
  EXPECT_EQ(release.lifetime, 0u);
  EXPECT_EQ(client_.state(), TurnState::release_requested);
  // A second close while the release is pending must not send another request or restart the
  // first.
  client_.close(now_);
  EXPECT_TRUE(drain().empty());

  const auto key = server_key();
  deliver(answer(release, stun::Class::success), &key);
  EXPECT_EQ(client_.state(), TurnState::released);
  EXPECT_THAT(event_kinds(), ElementsAre(TurnEvent::Kind::released));
  EXPECT_FALSE(client_.next_deadline().has_value());
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(client_.wrap(kPeer, std::vector<std::uint8_t>{1}, out).has_value());
}

// Over TCP or TLS to the server.
class StreamTurnClientTest : public TurnClientTest {
 protected:
  // The transport has to go through the base constructor, because the client is built there and
  // takes it from the config.
  StreamTurnClientTest() : TurnClientTest(kPassword, ServerTransport::tcp) {}
};

// The stream is reliable: a request goes once, still asks for a UDP relay, and its
// transaction gives up after Ti without a second send.
TEST_F(StreamTurnClientTest, SendsEachRequestOnceAndGivesUpAfterTheTransactionTimeout) {
  const TimePoint start = now_;
  ASSERT_TRUE(client_.allocate(now_).has_value());
  const auto first = sent_one().message;
  EXPECT_EQ(first.requested_transport, stun::kTransportUdp);
  while (auto deadline = client_.next_deadline()) {
    // Going through the deadlines one by one would expose a retransmission at any of them; the
    // first request was already taken off the queue above.
    advance_to(*deadline);
    EXPECT_TRUE(drain().empty()) << "sent again at " << (now_ - start).count();
  }
  // The same total as the UDP schedule of sends and final wait, here spent on a single send.
  EXPECT_EQ(now_ - start, milliseconds(39500));
  EXPECT_EQ(client_.state(), TurnState::failed);
  const auto event = client_.poll_event();
  ASSERT_TRUE(event && event->error);
  EXPECT_THAT(event->error->message(), HasSubstr("no answer to Allocate"));
  EXPECT_THAT(traces_, Contains(HasSubstr("turn 192.0.2.10:3478 over TCP: ")));
}

// What goes out frames for the stream (ChannelData padded; a Send indication as it is),
// and the stream's messages are taken whatever address the caller names them by.
TEST_F(StreamTurnClientTest, ChannelDataIsPaddedBothWays) {
  allocate_with_channel_to_peer();
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(client_.wrap(kPeer, std::vector<std::uint8_t>{1, 2, 3}, out).has_value());
  // The length field stays 3 while the message grows from 7 to 8 bytes; the receiver uses the
  // field to separate payload from padding.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x03, 1, 2, 3, 0}));
  const Address other = endpoint("192.0.2.45:6000");
  std::vector<std::uint8_t> send;
  // This peer has neither channel nor permission, so the data goes into a Send indication. wrap
  // does not require a permission; granting one is up to the caller.
  ASSERT_TRUE(client_.wrap(other, std::vector<std::uint8_t>{1, 2, 3}, send).has_value());
  EXPECT_EQ(stun::Message::parse(send)->data, (std::vector<std::uint8_t>{1, 2, 3}));

  std::vector<std::uint8_t> stream;
  ASSERT_TRUE(append_stream_frame(out, stream).has_value());
  ASSERT_TRUE(append_stream_frame(send, stream).has_value());
  // wrap already pads for a stream, and framing keeps padding it finds, so passing its output on
  // must not pad it twice.
  EXPECT_EQ(stream.size(), out.size() + send.size()) << "framing added to what the client made";

  // From the server: padded ChannelData, whole, out of the stream's decoder.
  StreamDecoder decoder;
  decoder.feed(std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x02, 9, 8, 0, 0});
  const auto message = decoder.next();
  ASSERT_TRUE(message && *message);
  // The address is deliberately not the server's. Over UDP the same call drops ChannelData from a
  // foreign source; on a stream the connection itself identifies the sender.
  const auto got = client_.handle_datagram(now_, endpoint("127.0.0.1:1"), **message);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->peer, kPeer);
  EXPECT_THAT(std::vector<std::uint8_t>(got->payload.begin(), got->payload.end()), ElementsAre(9, 8));
}

// The server deletes the allocation with its connection: whatever the client was doing,
// it ends at once, saying why.
TEST_F(StreamTurnClientTest, ALostConnectionEndsTheAllocationAtOnce) {
  const Error why("read: connection reset by peer");
  enum class Stage { allocating, allocated, releasing };
  const struct {
    Stage stage;
    TurnEvent::Kind event;
  } cases[] = {
      {Stage::allocating, TurnEvent::Kind::failed},
      {Stage::allocated, TurnEvent::Kind::failed},
      {Stage::releasing, TurnEvent::Kind::released},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    client_ = TurnClient(make_config(kPassword));
    if (c.stage == Stage::allocating) {
      ASSERT_TRUE(client_.allocate(now_).has_value());
    } else {
      allocate_with_channel_to_peer();
    }
    if (c.stage == Stage::releasing) client_.close(now_);
    // Both queues are cleared first, so the event read below can come from connection_lost alone.
    drain();
    event_kinds();
    client_.connection_lost(now_, why);
    const auto event = client_.poll_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, c.event);
    if (c.event == TurnEvent::Kind::failed) {
      ASSERT_TRUE(event->error);
      EXPECT_EQ(event->error->message(), "turn: the connection to the server ended: read: connection reset by peer");
      // The client puts its own text in front but keeps the cause, so callers can still test for
      // the original error.
      EXPECT_TRUE(is(*event->error, why));
    }
    EXPECT_FALSE(client_.next_deadline().has_value());
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(client_.wrap(kPeer, std::vector<std::uint8_t>{1}, out).has_value());
    // Reporting the loss again must change nothing, since the allocation has already ended and its
    // event has been given out.
    client_.connection_lost(now_, why);
    EXPECT_TRUE(event_kinds().empty()) << "a second end said again";
  }
}

}  // namespace
}  // namespace parlox::ice
