/*
 * Pins down the JSON form of the protocol types and the lookup of a port by its purpose. Encoded
 * values are compared as whole text, so member names, their order and the rule for leaving members
 * out are all fixed by these tests. Messages are read in two steps: json::decode fills the
 * Envelope and accepts a payload of any shape, then Envelope::decode reads that payload into the
 * type the caller picks. An error in the payload therefore shows only in the second step.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

namespace parlox::protocol {
namespace {

// Of two entries with the same purpose the first wins, 1000 and not 2000. Zero means not found, as
// for an empty list or a purpose that differs only in letter case.
TEST(port_for, FindsTheFirstExactPurpose) {
  const std::vector<MoonlightPort> twice{{1000, "tcp", "Moonlight HTTP"}, {2000, "tcp", "Moonlight HTTP"}};
  EXPECT_EQ(port_for({}, "Moonlight HTTP"), 0);
  EXPECT_EQ(port_for(twice, "Moonlight HTTP"), 1000);
  EXPECT_EQ(port_for(twice, "moonlight http"), 0);
  EXPECT_EQ(port_for(default_ports(), "Moonlight HTTP"), 47989);
}

TEST(default_ports, AreMoonlightsSixInOrder) {
  EXPECT_EQ(json::encode(default_ports()),
            R"([{"port":47984,"protocol":"tcp","purpose":"Moonlight HTTPS"},)"
            R"({"port":47989,"protocol":"tcp","purpose":"Moonlight HTTP"},)"
            R"({"port":48010,"protocol":"tcp","purpose":"RTSP"},)"
            R"({"port":47999,"protocol":"udp","purpose":"control"},)"
            R"({"port":48100,"protocol":"udp","purpose":"video"},)"
            R"({"port":48200,"protocol":"udp","purpose":"audio"}])");
}

// Every member of the full session is set, so the round trip would show one that is written but
// not read back.
TEST(MeSession, WritesItsFourCoreMembersAlwaysAndTheRestOnlyWhenSet) {
  MeSession empty;
  EXPECT_EQ(json::encode(empty), R"({"host_id":"","host_name":"","session_id":"","status":""})");

  MeSession full{"h1", "Den PC", "s1", "running", "steam", "570", "Dota 2", "https://c/1.jpg", "p2p", 12.5,
                 Timestamp::parse("2026-12-15T02:45:36Z")};
  const std::string text = json::encode(full);
  EXPECT_EQ(text,
            R"({"host_id":"h1","host_name":"Den PC","session_id":"s1","status":"running","store":"steam",)"
            R"("store_id":"570","game_title":"Dota 2","cover_url":"https://c/1.jpg","path":"p2p","rtt_ms":12.5,)"
            R"("started_at":"2026-12-15T02:45:36Z"})");
  MeSession back;
  ASSERT_TRUE(json::decode(text, back));
  EXPECT_EQ(back, full);
}

TEST(IceServer, LeavesOutEmptyCredentials) {
  EXPECT_EQ(json::encode(IceServer{{"stun:stun.example:3478"}, "", ""}), R"({"urls":["stun:stun.example:3478"]})");
  EXPECT_EQ(json::encode(IceServer{{"turn:t.example"}, "u", "c"}),
            R"({"urls":["turn:t.example"],"username":"u","credential":"c"})");
}

TEST(Envelope, DecodesAnyTypeAndItsPayloadOnDemand) {
  Envelope envelope;
  // The member "extra" belongs to no field and must not make decoding fail.
  ASSERT_TRUE(json::decode(
      R"({"v":1,"type":"me.pair_pending","id":"m1","ts":"2026-12-15T02:45:36.5Z","extra":true,)"
      R"("payload":{"host_id":"h1","host_name":"Den","requests":[{"pair_secret":"s","client_ip":"10.0.0.9"}]}})",
      envelope));
  EXPECT_EQ(envelope.type, "me.pair_pending");
  EXPECT_EQ(envelope.ts.format(), "2026-12-15T02:45:36.5Z");
  HostPairPending pending;
  ASSERT_TRUE(envelope.decode(pending));
  EXPECT_EQ(pending.host_id, "h1");
  ASSERT_EQ(pending.requests.size(), 1u);
  EXPECT_EQ(pending.requests[0], (PendingPair{"s", "10.0.0.9"}));

  // A higher version, an unknown type and an array as payload are all accepted at this step, so a
  // receiver can look at the type and pass over a message it doesn't know.
  Envelope unknown;
  ASSERT_TRUE(json::decode(R"({"v":2,"type":"me.something_new","id":"m2","ts":"2026-12-15T02:45:36Z","payload":[1]})",
                           unknown));
  EXPECT_EQ(unknown.type, "me.something_new");
}

TEST(Envelope, DecodeFailsForAPayloadOfAnotherShape) {
  for (const char* payload : {R"("just text")", "[1,2]", "5", "null"}) {
    Envelope envelope;
    // This has to succeed for each payload, even null; otherwise the failure expected below would
    // not come from the payload step.
    ASSERT_TRUE(json::decode(std::string(R"({"v":1,"type":"me.session","id":"m","ts":"2026-12-15T02:45:36Z","payload":)") +
                                 payload + "}",
                             envelope));
    MeSession session;
    EXPECT_FALSE(envelope.decode(session)) << payload;
  }
  Envelope envelope;
  // Here the payload is an object, but host_id is a number where a string is wanted. The envelope
  // also lacks id and ts, which does not stop it from decoding.
  ASSERT_TRUE(json::decode(R"({"v":1,"type":"me.session","payload":{"host_id":7}})", envelope));
  MeSession session;
  EXPECT_FALSE(envelope.decode(session));
}

}  // namespace
}  // namespace parlox::protocol
