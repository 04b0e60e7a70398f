/*
 * Tests the ICE part of the tunnel: making an agent from server URLs, gathering local candidates,
 * adding remote ones, and describing the selected pair. Tests that don't wait own an io_context,
 * close their agents and then run the context to drain it, while the gathering tests are
 * coroutines handed to run(). Agents take a loopback configuration, so the expected host candidate
 * is 127.0.0.1. Most checks are tables of inputs with the exact error text or log line wanted, so
 * rewording a message in the tunnel code means changing it here too.
 */
#include "tunnel/ice.hpp"
#include "ice/loopback.hpp"
#include "support/coroutine_test.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <algorithm>

namespace parlox::tunnel {
namespace {

using parlox::testing::run;

namespace asio = boost::asio;

TEST(TunnelIce, NewAgentParsesEveryUrlAndNamesTheFirstBadOne) {
  asio::io_context io;
  struct Case {
    std::vector<std::string> urls;
    std::string error;  // empty: the agent is made
  } cases[] = {
      {{"stun:stun.example.net", "stun:192.0.2.1:19302", "stuns:[2001:db8::1]"}, ""},
      {{"turn:turn.example.net?transport=udp", "turns:turn.example.net:443?transport=tcp", "TURN:h"}, ""},
      {{"stun:ok.example.net", "turnn:turn.example.net"}, "tunnel: ice server \"turnn:turn.example.net\": unknown scheme \"turnn\""},
      {{"stun:host?transport=udp"}, "tunnel: ice server \"stun:host?transport=udp\": a STUN URI takes no query"},
      {{"turn:host?transport=sctp"}, "tunnel: ice server \"turn:host?transport=sctp\": invalid transport \"sctp\""},
      {{"turn:host?foo=bar"}, "tunnel: ice server \"turn:host?foo=bar\": invalid query \"foo=bar\""},
      {{"stun:"}, "tunnel: ice server \"stun:\": missing host"},
      {{"stun:host:"}, "tunnel: ice server \"stun:host:\": invalid port"},
      {{"stun:host:70000"}, "tunnel: ice server \"stun:host:70000\": invalid port"},
      {{"stun:[2001:db8::1"}, "tunnel: ice server \"stun:[2001:db8::1\": invalid host"},
      {{"stun://host"}, "tunnel: ice server \"stun://host\": unexpected \"//\" after the scheme"},
      {{"host:3478"}, "tunnel: ice server \"host:3478\": unknown scheme \"host\""},
  };
  for (const auto& c : cases) {
    // The last URL labels the row, because in each failing row the bad URL comes last.
    SCOPED_TRACE(c.urls.back());
    auto agent = new_agent(io.get_executor(), {{c.urls, "user", "secret"}}, ice::testing::loopback_config());
    if (c.error.empty()) {
      ASSERT_TRUE(agent) << agent.error().message();
      (*agent)->close();
      // A made agent is closed before the next row, so that none still holds work when the shared
      // context is run after the loop.
      continue;
    }
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().message(), c.error);
    // The message is the tunnel's own wrapping, with the URL quoted in it; the underlying error
    // must stay reachable as its cause.
    EXPECT_TRUE(agent.error().cause());
  }
  // run() returns only when the context has no work left, so an agent that kept an operation
  // pending after close() would hang the test here.
  io.run();
}

TEST(TunnelIce, UriCarriesTheServersCredentialsAndDefaults) {
  // With neither port nor transport given, the turns scheme alone decides both: 5349 and TCP.
  auto uri = ice::parse_server_uri("turns:turn.example.net");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->port, 5349);
  EXPECT_EQ(uri->transport, ice::Transport::tcp);
  uri = ice::parse_server_uri("stun:[2001:db8::1]:1234");
  ASSERT_TRUE(uri);
  // The brackets belong to the URI syntax and not to the host, so parsing strips them and text()
  // has to put them back.
  EXPECT_EQ(uri->host, "2001:db8::1");
  EXPECT_EQ(uri->port, 1234);
  EXPECT_EQ(uri->text(), "stun:[2001:db8::1]:1234");
}

TEST(TunnelIce, GatherWithoutServersGivesHostCandidates) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto agent = *new_agent(ex, {}, ice::testing::loopback_config());
    auto local = co_await gather(Context::background(), *agent);
    EXPECT_TRUE(local);
    // The ASSERT macros leave with a plain return, which a coroutine can't contain, so the test
    // expects first and then leaves with co_return.
    if (!local) co_return;
    EXPECT_EQ(local->ufrag.size(), 16u);
    EXPECT_EQ(local->pwd.size(), 32u);
    EXPECT_EQ(local->candidates.size(), 1u);
    // at() throws on an empty list, which matters because the failed size expectation above
    // doesn't stop the test.
    const auto& text = local->candidates.at(0);
    EXPECT_NE(text.find(" udp "), std::string::npos);
    EXPECT_NE(text.find(" 127.0.0.1 "), std::string::npos);
    // The candidate text repeats the ufrag returned beside it, so the two must come from the same
    // credentials.
    EXPECT_NE(text.find(" typ host ufrag " + local->ufrag + " generation 0"), std::string::npos) << text;
    agent->close();
  });
}

TEST(TunnelIce, GatherWithNoUsableAddressFails) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto config = ice::testing::loopback_config();
    config.local_ips = {ice::Address::v4({192, 0, 2, 77}, 0)};  // not an address of this machine
    auto agent = *new_agent(ex, {}, config);
    auto local = co_await gather(Context::background(), *agent);
    // Finding nothing is reported as an error, not as a success with an empty candidate list.
    EXPECT_FALSE(local);
    if (!local) {
      EXPECT_EQ(local.error().message(), "tunnel: no ICE candidates could be gathered");
    }
    agent->close();
  });
}

// A STUN server that never answers: the wait ends at the cap with what was found.
TEST(TunnelIce, GatherStopsWaitingAtTheCap) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port. The socket stays open and unread for the whole
    // test, so requests reach a bound port and get no reply.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto url = "stun:127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto agent = *new_agent(ex, {{{url}, "", ""}}, ice::testing::loopback_config());
    const auto started = ice::Clock::now();
    auto local = co_await gather(Context::background(), *agent, std::chrono::milliseconds(100));
    const auto took = ice::Clock::now() - started;
    EXPECT_TRUE(local);
    // The lower bound shows that gathering really waited for the silent server; the upper one
    // shows that the 100 ms cap ended the wait, with slack for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    if (local) {
      // Reaching the cap is a success: the host candidate is kept, and the STUN server adds none.
      EXPECT_EQ(local->candidates.size(), 1u);
    }
    agent->close();
  });
}

TEST(TunnelIce, AddRemoteStopsAtTheFirstBadCandidate) {
  asio::io_context io;
  auto agent = *new_agent(io.get_executor(), {}, ice::testing::loopback_config());
  EXPECT_TRUE(add_remote(*agent, {}));
  // The second entry has "x" where the priority number belongs. The error must quote that entry,
  // although a good one stands before it and another after it.
  auto r = add_remote(*agent, {"1 1 udp 2130706431 192.0.2.1 5000 typ host", "1 1 udp x 192.0.2.1 1 typ host",
                              "1 1 udp 1 192.0.2.2 1 typ host"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tunnel: remote candidate \"1 1 udp x 192.0.2.1 1 typ host\": malformed candidate priority");
  EXPECT_TRUE(r.error().cause());
  // An earlier failure doesn't spoil the agent, and a .local name in place of an address is
  // accepted.
  EXPECT_TRUE(add_remote(*agent, {"1 1 udp 2130706431 abcd.local 5000 typ host"}));
  agent->close();
  io.run();
}

// Lines a test logger took.
struct Lines {
  std::vector<std::string> all;
  // The callback captures this, so a Lines must stay where it was built: a copy would log into the
  // original's list. The level is debug because the expected lines are logged at DEBUG.
  Logger logger{Level::debug, [this](std::string_view line) { all.emplace_back(line); }};
  bool has(std::string_view text) const {
    return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
};

// Only the first URLs of the list are used, over all its servers: a bad URL past them is
// never read, one among them still stops the agent.
TEST(TunnelIce, NewAgentUsesTheFirstUrlsOnly) {
  asio::io_context io;
  auto good = [](std::size_t n) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < n; ++i) urls.push_back("stun:127.0.0.1:" + std::to_string(3478 + i));
    return urls;
  };
  const std::string bad = "stun:";
  auto then_bad = [&](std::vector<std::string> urls) {
    urls.push_back(bad);
    return urls;
  };
  // The limit is 8 and counts across servers: 5 good URLs, then 3 good and a bad one, make 9, so
  // the bad ninth is dropped unread. With 7 good ones the bad URL is the eighth and is parsed, so
  // no agent is made. 5001 URLs leave 4993 dropped.
  const struct {
    const char* name;
    std::vector<protocol::IceServer> servers;
    bool made;
    const char* logged;  // the line about what was dropped, if any
  } cases[] = {
      {"bad url past the bound", {{then_bad(good(kMaxIceServerUrls)), "", ""}}, true, "dropped=1 kept=8"},
      {"bad url at the bound", {{then_bad(good(kMaxIceServerUrls - 1)), "", ""}}, false, nullptr},
      {"counted over servers", {{good(5), "", ""}, {then_bad(good(3)), "", ""}}, true, "dropped=1 kept=8"},
      {"thousands", {{then_bad(good(5000)), "", ""}}, true, "dropped=4993 kept=8"},
      {"as many as allowed", {{good(kMaxIceServerUrls), "", ""}}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the agent, so the logger outlives the agent that was given a pointer to it,
    // and each row starts with no lines.
    Lines lines;
    auto agent = new_agent(io.get_executor(), c.servers, ice::testing::loopback_config(), &lines.logger);
    EXPECT_EQ(agent.has_value(), c.made);
    if (agent) (*agent)->close();
    if (c.logged != nullptr) {
      EXPECT_TRUE(lines.has("level=DEBUG msg=\"tunnel: ice server urls over the limit dropped\" " +
                            std::string(c.logged)));
    } else {
      // Nothing at all may be logged when no URL is dropped, even in the row where the agent is
      // refused.
      EXPECT_TRUE(lines.all.empty());
    }
  }
  io.run();
}

// Only the first candidates of the host's list are used: a bad one past them is never
// read, one among them still stops the list.
TEST(TunnelIce, AddRemoteUsesTheFirstCandidatesOnly) {
  auto good = [](std::size_t n) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) {
      // Ports count up from 5000, so the candidates differ; even 10000 of them end at 14999, still
      // a valid port.
      texts.push_back("1 1 udp 2130706431 192.0.2.1 " + std::to_string(5000 + i) + " typ host");
    }
    return texts;
  };
  auto then_bad = [](std::vector<std::string> texts) {
    texts.push_back("1 1 udp x 192.0.2.1 1 typ host");
    return texts;
  };
  // The same edges with a limit of 50: 49 good candidates and a bad one make 50, so the bad one is
  // read and the call fails, while 10001 leave 9951 dropped.
  const struct {
    const char* name;
    std::vector<std::string> candidates;
    bool added;
    const char* logged;
  } cases[] = {
      {"bad candidate past the bound", then_bad(good(kMaxRemoteCandidates)), true, "dropped=1 kept=50"},
      {"bad candidate at the bound", then_bad(good(kMaxRemoteCandidates - 1)), false, nullptr},
      {"thousands", then_bad(good(10000)), true, "dropped=9951 kept=50"},
      {"as many as allowed", good(kMaxRemoteCandidates), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own context, since one whose run() has returned is stopped and would need
    // a restart before running again.
    asio::io_context io;
    auto agent = *new_agent(io.get_executor(), {}, ice::testing::loopback_config());
    Lines lines;
    EXPECT_EQ(add_remote(*agent, c.candidates, &lines.logger).has_value(), c.added);
    if (c.logged != nullptr) {
      EXPECT_TRUE(lines.has("level=DEBUG msg=\"tunnel: remote candidates over the limit dropped\" " +
                            std::string(c.logged)));
    } else {
      EXPECT_TRUE(lines.all.empty());
    }
    agent->close();
    io.run();
  }
}

TEST(TunnelIce, PathOfNamesThePathAndTheTypes) {
  auto candidate = [](ice::CandidateType type) {
    ice::Candidate c;
    c.type = type;
    return c;
  };
  using T = ice::CandidateType;
  using ice::ServerTransport;
  // A relay at either end makes the path "relay". The transport is known only for a local relay,
  // so the host-to-relay row leaves it empty. The shown text names TCP or TLS but leaves plain UDP
  // out.
  struct Case {
    T local, remote;
    std::optional<ServerTransport> relay;  // as the agent gives it for a local relay
    PathInfo want;
    std::string shown;
  } cases[] = {
      {T::host, T::host, {}, {"p2p", "host", "host", ""}, "p2p"},
      {T::server_reflexive, T::peer_reflexive, {}, {"p2p", "srflx", "prflx", ""}, "p2p"},
      {T::relay, T::host, ServerTransport::udp, {"relay", "relay", "host", "UDP"}, "relay"},
      {T::relay, T::host, ServerTransport::tcp, {"relay", "relay", "host", "TCP"}, "relay over TCP"},
      {T::relay, T::relay, ServerTransport::tls, {"relay", "relay", "relay", "TLS"}, "relay over TLS"},
      {T::host, T::relay, {}, {"relay", "host", "relay", ""}, "relay"},
  };
  for (const auto& c : cases) {
    const auto got = path_of(ice::SelectedPair{candidate(c.local), candidate(c.remote), c.relay});
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.local, c.want.local);
    EXPECT_EQ(got.remote, c.want.remote);
    EXPECT_EQ(got.relay_transport, c.want.relay_transport);
    EXPECT_EQ(shown_path(got), c.shown);
  }
  // With no pair selected the result has empty strings, not a default such as "p2p".
  const auto none = path_of(std::nullopt);
  EXPECT_TRUE(none.path.empty() && none.local.empty() && none.remote.empty());
}

}  // namespace
}  // namespace parlox::tunnel
