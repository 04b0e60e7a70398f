/*
 * Calls the account's host list, session, ticket and stop methods against a lab HTTP server, and
 * checks both what they return and what they sent. The lab service gives the ordinary answers from
 * items the test sets; a test that needs an odd body registers its own route for the path first.
 * Checks of the outgoing request read the last one recorded, so they have to come before the next
 * call. The escaping table at the end of the host tests needs no server.
 */
#include "account_fixture.hpp"
#include "lab/http_server.hpp"
#include "lab/service.hpp"

namespace parlox::account {
namespace {

using lab::HttpServer;
using lab::RecordedRequest;
using lab::Reply;

class Hosts : public AccountTest {
 protected:
  // The order matters: members are built as declared, service takes server, and account takes the
  // URL of a server that must already exist.
  HttpServer server;
  lab::Service service{server, "tok", {"Ann", "", ""}};
  Account account{server.url(), "tok", "Ann", "", "", false};

  // A failed call is recorded here and gives an empty list, so the caller must check the size
  // before it indexes.
  std::vector<Host> list(const std::string& items) {
    service.set_host_items(items);
    auto hosts = run(account.hosts(Context::background()));
    EXPECT_TRUE(hosts) << hosts.error().message();
    return hosts ? *hosts : std::vector<Host>{};
  }
};

TEST_F(Hosts, FoldsAddressRelayAndUpdateDetails) {
  // For address, "lan" picks lan_address and "direct" picks moonlight_address, each falling back
  // to address when null; "relay" takes address even with both others present. For relay_address,
  // state "up" prefers moonlight_address and falls back to relay_address when null, while "down"
  // goes straight to relay_address: the same "m" and "r" give "r" when down and "m" when up.
  const struct {
    const char* item;
    const char* address;
    const char* relay_address;
  } cases[] = {
      {R"({"better_path":"lan","lan_address":"192.168.1.5","address":"own"})", "192.168.1.5", ""},
      {R"({"better_path":"lan","lan_address":null,"address":"own"})", "own", ""},
      {R"({"better_path":"direct","moonlight_address":"203.0.113.7","address":"own"})", "203.0.113.7", ""},
      {R"({"better_path":"direct","moonlight_address":null,"address":"own"})", "own", ""},
      {R"({"better_path":"relay","lan_address":"192.168.1.5","moonlight_address":"m","address":"own"})", "own", ""},
      {R"({"relay":{"state":"down"},"moonlight_address":"m","relay_address":"r"})", "", "r"},
      {R"({"relay":{"state":"up"},"moonlight_address":"m","relay_address":"r"})", "", "m"},
      {R"({"better_path":"direct","relay":{"state":"up"},"moonlight_address":"m"})", "m", "m"},
      {R"({"relay":{"state":"up"},"moonlight_address":null,"relay_address":"r"})", "", "r"},
  };
  for (const auto& c : cases) {
    const auto hosts = list(std::string("[") + c.item + "]");
    ASSERT_EQ(hosts.size(), 1u) << c.item;
    EXPECT_EQ(hosts[0].address, c.address) << c.item;
    EXPECT_EQ(hosts[0].relay_address, c.relay_address) << c.item;
  }
}

TEST_F(Hosts, UpdateComesOnlyFromAgentUpdate) {
  auto hosts = list(R"([{"id":"a","update":{"state":"x"}},
                        {"id":"b","agent_update":{"state":"downloading","target_version":"1.3.0","progress":40}}])");
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_FALSE(hosts[0].update);
  ASSERT_TRUE(hosts[1].update);
  EXPECT_EQ(hosts[1].update->progress, 40);
  // Encoding writes the details under "update" although they were read from "agent_update". Empty
  // name, role and status are still written, while the empty addresses are left out.
  EXPECT_EQ(json::encode(hosts[1]),
            R"({"id":"b","name":"","role":"","status":"",)"
            R"("update":{"state":"downloading","target_version":"1.3.0","progress":40}})");
}

TEST_F(Hosts, MissingNullOrEmptyItemsGiveAnEmptyList) {
  for (const char* body : {R"({})", R"({"items":null})", R"({"items":[]})"}) {
    server.route("GET", "/hosts", [body](const RecordedRequest&) { return Reply::json(200, body); });
    auto hosts = run(account.hosts(Context::background()));
    ASSERT_TRUE(hosts) << body;
    EXPECT_TRUE(hosts->empty());
    EXPECT_EQ(json::encode(*hosts), "[]");
  }
  EXPECT_EQ(server.requests().back().target, "/hosts?limit=100");
}

TEST_F(Hosts, BadAnswersAreErrorsThatNameThePath) {
  for (const char* body : {R"({"items":[{"id":5}]})", R"({"items":"many"})", "<html>"}) {
    server.route("GET", "/hosts", [body](const RecordedRequest&) { return Reply::json(200, body); });
    auto hosts = run(account.hosts(Context::background()));
    ASSERT_FALSE(hosts) << body;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the parser's own wording open.
    EXPECT_EQ(hosts.error().message().rfind("unexpected answer from /hosts?limit=100: ", 0), 0u);
  }
}

TEST(EscapeSegment, KeepsOnlyTheSafeCharacters) {
  // A percent sign is escaped too, so text that is already escaped would be escaped a second time.
  // The last row is one character but two UTF-8 bytes, C3 and A9, and each byte gets its own
  // escape.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"$&+:=@", "$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"?;,#%", "%3F%3B%2C%23%25"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_segment(c.in), c.out);
}

TEST_F(Hosts, SessionsTicketsAndStopUseEscapedIds) {
  service.set_host_items(R"([{"id":"den pc","name":"Den PC","status":"online"}])");  // the lab plays only on these
  auto id = run(account.start_session(Context::background(), "den pc"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "session-1");
  // The id stays plain inside the JSON body; escaping applies to ids that become part of a path.
  EXPECT_EQ(server.requests().back().body, R"({"store":"steam","host_id":"den pc"})");

  // The slash becomes %2F and the space %20, which keeps the id one path segment instead of two.
  auto ticket = run(account.tunnel_ticket(Context::background(), "s/1 x"));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(server.requests().back().target, "/sessions/s%2F1%20x/tunnel-token");
  EXPECT_EQ(ticket->token, "tunnel-s%2F1%20x");
  EXPECT_EQ(ticket->api_url, server.url());

  ASSERT_TRUE(run(account.stop_session(Context::background(), "s/1")));
  EXPECT_EQ(server.requests().back().target, "/sessions/s%2F1/stop");

  // A 200 without a body counts as a started session with an empty id, not as an error.
  server.route("POST", "/sessions", [](const RecordedRequest&) { return Reply::empty(200); });
  auto empty = run(account.start_session(Context::background(), "h"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace parlox::account
