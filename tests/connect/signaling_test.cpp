// Signaling requests against a real HTTP server on loopback; deep links and the candidate
// summary as tables.
#include "connect/signaling.hpp"

#include <gtest/gtest.h>

#include "base/asio_context.hpp"
#include "build_config.hpp"
#include "lab/http_server.hpp"

namespace parlox::connect {
namespace {

using lab::HttpServer;
using lab::RecordedRequest;
using lab::Reply;

// Carries more than the two values the probe test compares: ice_servers, ports and a made-up extra
// member are there so that a decoder which rejects additional members fails that test.
constexpr const char* kIceServersReply =
    R"({"host_name":"den-pc","better_path":"lan","ice_servers":[{"urls":["stun:127.0.0.1:3478"]}],)"
    R"("ports":[{"port":47989,"protocol":"tcp","purpose":"Moonlight HTTP"}],"extra":true})";

// The reply is served on this one route, so getting den-pc back shows that a suffix led to the
// right path. The header and body checks after the loop look at one recorded request.
TEST(Signaling, ProbeSendsTheTokenInTheBodyWithTheThreeHeaders) {
  HttpServer server;
  server.route("POST", "/tunnels/ice-servers", [](const RecordedRequest&) { return Reply::json(200, kIceServersReply); });
  // Trailing slashes, one or several, reach the same endpoint.
  for (const std::string suffix : {"", "/", "///"}) {
    auto info = run_to_completion(probe(Context::background(), server.url() + suffix, "tick"));
    // ASSERT rather than EXPECT, because it leaves the test before a failed result is dereferenced
    // on the next line.
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(*info, (Info{"den-pc", "lan"}));
  }
  // The last request is the one made with the "///" suffix, so the path check below also shows
  // that all three slashes were dropped.
  const auto seen = server.requests().back();
  EXPECT_EQ(seen.path(), "/tunnels/ice-servers");
  // Compared as text, so another member, other spacing or a renamed key fails here.
  EXPECT_EQ(seen.body, R"({"token":"tick"})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("User-Agent"), std::string("parlox-client/") + build::kVersion);
  // The token belongs in the body alone; a copy of it sent as a credential header would fail here.
  EXPECT_FALSE(seen.header("Authorization"));
}

TEST(Signaling, OfferWritesEveryMemberInOrderAndDecodesTheAnswer) {
  HttpServer server;
  server.route("POST", "/tunnels", [](const RecordedRequest&) {
    return Reply::json(200, R"({"tunnel_id":"t1","wireguard_public_key":"k","ice_ufrag":"u","ice_pwd":"p",)"
                            R"("candidates":["1 1 udp 2130706431 10.0.0.2 5000 typ host"],)"
                            R"("agent_address":"100.64.0.1","client_address":"100.64.0.2","ports":[]})");
  });
  // Only the token is set. The other members keep their defaults, which lets the body check below
  // show how empty values are written.
  auto answer = run_to_completion(send_offer(Context::background(), server.url(), Offer{.token = "tick"}));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->tunnel_id, "t1");
  EXPECT_EQ(answer->candidates.size(), 1u);
  EXPECT_EQ(answer->agent_address, "100.64.0.1");
  EXPECT_EQ(answer->client_address, "100.64.0.2");
  EXPECT_TRUE(answer->ports.empty());
  // A text comparison fixes the member order too. Empty strings go out as "" and an empty list as
  // [], never left out.
  EXPECT_EQ(server.requests().back().body,
            R"({"token":"tick","wireguard_public_key":"","ice_ufrag":"","ice_pwd":"","candidates":[],)"
            R"("client_version":""})");
}

// A non-empty detail in a JSON problem decides the message: the title in lower case, a colon and
// the detail, so "Forbidden" with "ticket expired" gives "forbidden: ticket expired". An empty
// title still leaves the colon. Without a detail, as with HTML, an empty body or a title alone,
// the message falls back to the status line.
TEST(Signaling, FailedRepliesGiveTheProblemOrTheStatusLine) {
  const struct {
    Reply reply;
    const char* message;
  } cases[] = {
      {Reply::text(404, "<html>nope</html>"), "api returned 404 Not Found"},
      {Reply::json(403, R"({"title":"Forbidden","detail":"ticket expired","status":403})"),
       "forbidden: ticket expired"},
      {Reply::json(400, R"({"title":"Bad Request","detail":""})"), "api returned 400 Bad Request"},
      {Reply::json(410, R"({"title":"","detail":"ticket used"})"), ": ticket used"},
      {Reply::json(503, ""), "api returned 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    // Capturing the row by reference works because the server is local to this iteration and is
    // gone before the row is.
    server.route("POST", "/tunnels/ice-servers", [&c](const RecordedRequest&) { return c.reply; });
    auto info = run_to_completion(probe(Context::background(), server.url(), "tick"));
    ASSERT_FALSE(info) << c.message;
    EXPECT_EQ(info.error().message(), c.message);
  }
}

// Both replies have status 200, so the failure has to come from reading the body, not from the
// status.
TEST(Signaling, AnEmptyOrOversizedSuccessIsADecodingError) {
  HttpServer server;
  std::string reply = "";
  // The handler reads the string at each request, so assigning to it between the two probes
  // changes what the same route serves.
  server.route("POST", "/tunnels/ice-servers", [&reply](const RecordedRequest&) { return Reply::json(200, reply); });
  EXPECT_FALSE(run_to_completion(probe(Context::background(), server.url(), "tick")));
  // One string member that runs past the 1 MiB cut.
  reply = R"({"host_name":")" + std::string(kSignalingBodyLimit, 'x') + R"("})";
  // The body is 16 bytes over the limit: 14 before the x's and 2 after them. Cut at the limit, it
  // ends inside the string with no closing quote.
  EXPECT_FALSE(run_to_completion(probe(Context::background(), server.url(), "tick")));
}

TEST(DeepLink, TakesTheFirstApiAndToken) {
  const char* const kPlainApi = "the link's api must be https (plain http only on this computer's loopback address)";
  const struct {
    const char* link;
    const char* api;
    const char* token;
    // Null marks a link that must parse; api and token are compared only then, so the failing rows
    // leave them null.
    const char* error;
  } cases[] = {
      {"parlox://connect?api=https%3A%2F%2Fapi.example%2Fv1&token=abc", "https://api.example/v1", "abc", nullptr},
      {"PARLOX://connect?token=a+b&api=https://x&token=second", "https://x", "a b", nullptr},
      {"parlox://connect/some/path?api=HTTPS://x&token=t&other=1", "HTTPS://x", "t", nullptr},
      // Plain http only where nothing crosses a network: the lab on this computer.
      {"parlox://connect?api=http://127.0.0.1:8080/v1&token=t", "http://127.0.0.1:8080/v1", "t", nullptr},
      {"parlox://connect?api=http://127.9.9.9&token=t", "http://127.9.9.9", "t", nullptr},
      {"parlox://connect?api=http%3A%2F%2F%5B%3A%3A1%5D%3A80&token=t", "http://[::1]:80", "t", nullptr},
      {"parlox://connect?api=http://x&token=t", nullptr, nullptr, kPlainApi},
      {"parlox://connect?api=http://localhost:8080&token=t", nullptr, nullptr, kPlainApi},
      {"parlox://connect?api=http://10.0.0.1&token=t", nullptr, nullptr, kPlainApi},
      {"parlox://connect?api=http%3A%2F%2F%5B%3A%3Affff%3A127.0.0.1%5D&token=t", nullptr, nullptr, kPlainApi},
      {"parlox://connect?api=ftp://x&token=t", nullptr, nullptr, kPlainApi},
      {"parlox://connect?api=/relative&token=t", nullptr, nullptr, kPlainApi},
      {"parlox://connect?token=abc", nullptr, nullptr, "link is missing api or token"},
      {"parlox://connect?api=&token=abc", nullptr, nullptr, "link is missing api or token"},
      {"parlox://connect?api=http://x", nullptr, nullptr, "link is missing api or token"},
      {"parlox://open?api=http://x&token=t", nullptr, nullptr, "not a parlox://connect link"},
      {"parlox://connect:80?api=http://x&token=t", nullptr, nullptr, "not a parlox://connect link"},
      {"https://connect?api=http://x&token=t", nullptr, nullptr, "not a parlox://connect link"},
      {"not a link at all", nullptr, nullptr, "not a parlox://connect link"},
  };
  for (const auto& c : cases) {
    auto link = parse_deep_link(c.link);
    if (c.error) {
      ASSERT_FALSE(link) << c.link;
      EXPECT_EQ(link.error().message(), c.error) << c.link;
    } else {
      ASSERT_TRUE(link) << c.link << ": " << link.error().message();
      EXPECT_EQ(link->api_url, c.api) << c.link;
      EXPECT_EQ(link->token, c.token) << c.link;
    }
  }
}

// The word after "typ" decides the kind, srflx and prflx both count as public, and kinds with no
// count are left out. Singular or plural follows the length of the list, not the counts: one host
// beside an unreadable text gives "1 local addresses", while one text with two types gives "1
// local, 1 public address". The relay note appears only when something was counted and none of it
// is a relay.
TEST(Describe, CountsTypesAndFollowsTheNumberOfTexts) {
  const std::string host = "1 1 udp 2130706431 10.0.0.2 5000 typ host";
  const std::string srflx = "2 1 udp 1694498815 203.0.113.9 6000 typ srflx raddr 10.0.0.2 rport 5000";
  const std::string relay = "3 1 udp 16777215 198.51.100.7 7000 typ relay raddr 203.0.113.9 rport 6000";
  const struct {
    std::vector<std::string> candidates;
    const char* summary;
  } cases[] = {
      {{host}, "1 local address (no TURN relay)"},
      {{host, host, srflx, relay}, "2 local, 1 public, 1 TURN relay addresses"},
      {{relay}, "1 TURN relay address"},
      {{}, "no addresses"},
      {{"1 1 udp 1 10.0.0.2 5000 host"}, "no addresses"},
      {{"1 1 udp 1 10.0.0.2 5000 typ"}, "no addresses"},
      {{host, "no type here"}, "1 local addresses (no TURN relay)"},
      {{"typ host typ prflx"}, "1 local, 1 public address (no TURN relay)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.candidates), c.summary);
}

}  // namespace
}  // namespace parlox::connect
