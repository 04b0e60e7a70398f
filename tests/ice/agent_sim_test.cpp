// The agent on a simulated network: which pair wins, how long it takes, what happens when
// the path goes silent, role conflicts, and traffic that must not move the agent.
#include <gtest/gtest.h>

#include "ice/check_message.hpp"
#include "sim.hpp"

namespace parlox::ice {
namespace {

using sim::ip4;

const Address kStun = ip4(203, 0, 113, 1, 3478);
const Address kTurn = ip4(203, 0, 113, 2, 3478);

AgentConfig config_with_servers() {
  AgentConfig c;
  c.stun_servers = {kStun};
  c.turn_servers = {{kTurn, "user", "pass"}};
  c.log = Logger(Level::error, [](std::string_view) {});
  return c;
}

// The path is up: connected, or completed when no check is left in progress.
bool connected(const sim::Node& n) {
  return n.agent.state() == ConnectionState::connected || n.agent.state() == ConnectionState::completed;
}

// Two agents in one of three network layouts.
enum class Layout {
  same_lan,     // both inside one NAT: every pair type works
  two_nats,     // each behind its own NAT: host pairs cannot work
  relay_only,   // as two_nats, and the NATs cannot reach each other directly
};

struct Pairing {
  sim::World world;
  sim::Node* a = nullptr;  // controlling
  sim::Node* b = nullptr;
  TimePoint checks_started{};

  explicit Pairing(Layout layout, AgentConfig config = config_with_servers(), unsigned seed = 1) : world(seed) {
    auto& net = world.net;
    sim::add_stun_server(net, kStun);
    turn_ = std::make_unique<sim::TurnServerSim>(net, kTurn);
    if (layout == Layout::same_lan) {
      net.add_nat({10, 0, 1, 0}, ip4(198, 51, 100, 1, 0));
      a = &world.add({ip4(10, 0, 1, 10, 5000)}, config);
      b = &world.add({ip4(10, 0, 1, 20, 5000)}, config);
    } else {
      net.add_nat({10, 0, 1, 0}, ip4(198, 51, 100, 1, 0));
      net.add_nat({10, 0, 2, 0}, ip4(198, 51, 100, 2, 0));
      a = &world.add({ip4(10, 0, 1, 10, 5000)}, config);
      b = &world.add({ip4(10, 0, 2, 20, 5000)}, config);
    }
    if (layout == Layout::relay_only) {
      net.blocked = [](const Address& from, const Address& to) {
        return from.ip.bytes[0] == 198 && to.ip.bytes[0] == 198;  // NAT to NAT
      };
    }
    world.run(seconds(6), [&] { return a->gathered && b->gathered; });
  }

  bool dial(Role role_a = Role::controlling, Role role_b = Role::controlled, Duration limit = seconds(10)) {
    checks_started = world.net.now;
    world.connect(*a, role_a, *b, role_b);
    return world.run(limit, [&] { return connected(*a) && connected(*b); });
  }

  sim::TurnServerSim& turn() { return *turn_; }

 private:
  std::unique_ptr<sim::TurnServerSim> turn_;
};

TEST(AgentSim, GathersHostSrflxAndRelayInThatOrder) {
  Pairing p(Layout::two_nats);
  const auto& locals = p.a->agent.local_candidates();
  ASSERT_EQ(locals.size(), 3u);
  EXPECT_EQ(locals[0].type, CandidateType::host);
  EXPECT_EQ(locals[1].type, CandidateType::server_reflexive);
  EXPECT_EQ(locals[1].address, ip4(198, 51, 100, 1, 40000));
  EXPECT_EQ(locals[1].related, ip4(10, 0, 1, 10, 5000));
  EXPECT_EQ(locals[2].type, CandidateType::relay);
  EXPECT_EQ(locals[2].address.port, 50000);
  EXPECT_TRUE(p.a->agent.gather_errors().empty());
  for (const auto& c : locals) EXPECT_EQ(c.ufrag, p.a->agent.local_credentials().ufrag);
}

TEST(AgentSim, UnansweredServersEndGatheringAtTheTimeout) {
  sim::World world;  // no STUN or TURN server attached
  auto& node = world.add({ip4(10, 0, 0, 1, 5000)}, config_with_servers());
  const auto started = world.net.now;
  ASSERT_TRUE(world.run(seconds(10), [&] { return node.gathered; }));
  EXPECT_EQ(world.net.now - started, seconds(5));
  ASSERT_EQ(node.agent.local_candidates().size(), 1u);
  // Each server is named as one that never answered: what a relayed path is explained by.
  EXPECT_EQ(node.agent.gather_errors(),
            (std::vector<std::string>{"ice: no answer from STUN server " + kStun.to_string(),
                                      "ice: no answer from TURN server " + kTurn.to_string()}));
}

// Once a relay has answered, the servers still out get a short grace and the offer goes
// out without them: a dead STUN server, or a second TURN server that never answers, does
// not hold it for the 5 s limit. Servers that answer within the grace still count, and
// gathering ends as soon as they have; without a relay, the limit stands.
TEST(AgentSim, GatheringDoesNotWaitOnDeadServersOnceARelayAnswered) {
  const Address dead_turn = ip4(203, 0, 113, 3, 3478);
  const auto grace = AgentTiming{}.gather_grace;
  const struct Case {
    const char* name;
    bool stun_alive;
    bool second_turn;         // a second TURN server that never answers
    bool first_stun_lost;     // the first Binding request to the STUN server is lost
    Duration grace;
    Duration took;
    std::size_t candidates;   // host, server-reflexive, relay
    std::vector<std::string> errors;
  } cases[] = {
      {"STUN server dead", false, false, false, grace, milliseconds(10) + grace, 3,
       {"ice: no answer from STUN server " + kStun.to_string()}},
      {"second TURN server dead", true, true, false, grace, milliseconds(10) + grace, 3,
       {"ice: no answer from TURN server 203.0.113.3:3478"}},
      {"STUN answer within a longer grace", true, false, true, milliseconds(700), milliseconds(510), 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::World world;
    if (c.stun_alive) sim::add_stun_server(world.net, kStun);
    sim::TurnServerSim turn(world.net, kTurn);
    world.net.add_nat({10, 0, 0, 0}, ip4(198, 51, 100, 1, 0));
    bool lost_one = !c.first_stun_lost;
    world.net.blocked = [&](const Address&, const Address& to) { return to == kStun && !std::exchange(lost_one, true); };
    auto config = config_with_servers();
    config.timing.gather_grace = c.grace;
    if (c.second_turn) config.turn_servers.push_back({dead_turn, "user", "pass"});
    const auto started = world.net.now;
    auto& node = world.add({ip4(10, 0, 0, 1, 5000)}, config);
    ASSERT_TRUE(world.run(seconds(10), [&] { return node.gathered; }));
    EXPECT_EQ(world.net.now - started, c.took);
    EXPECT_EQ(node.agent.local_candidates().size(), c.candidates);
    EXPECT_EQ(node.agent.gather_errors(), c.errors);
  }
}

// Two TURN URLs that resolve to one server address make one allocation, and gathering
// ends as soon as it is answered.
TEST(AgentSim, OneTurnServerNamedTwiceIsAllocatedOnce) {
  sim::World world;
  sim::add_stun_server(world.net, kStun);
  sim::TurnServerSim turn(world.net, kTurn);
  auto config = config_with_servers();
  config.turn_servers.push_back({kTurn, "other", "credentials"});
  auto& node = world.add({ip4(10, 0, 0, 1, 5000)}, config);
  const auto started = world.net.now;
  ASSERT_TRUE(world.run(seconds(10), [&] { return node.gathered; }));
  EXPECT_LT(world.net.now - started, milliseconds(100));
  EXPECT_TRUE(node.agent.gather_errors().empty());
  const auto& locals = node.agent.local_candidates();
  EXPECT_EQ(std::count_if(locals.begin(), locals.end(),
                          [](const Candidate& c) { return c.type == CandidateType::relay; }),
            1);
}

// Servers whose names were answered while gathering start their work at once; gathering
// then ends when they have answered and no name is left, or, when a name never comes, a
// grace after the relay answered. The host candidate is there from the start either way.
TEST(AgentSim, ServersAddedWhileGatheringJoinIt) {
  for (const bool last_name_answered : {true, false}) {
    SCOPED_TRACE(last_name_answered ? "all names answered" : "a name never answered");
    sim::World world;
    sim::add_stun_server(world.net, kStun);
    sim::TurnServerSim turn(world.net, kTurn);
    world.net.add_nat({10, 0, 0, 0}, ip4(198, 51, 100, 1, 0));
    AgentConfig config;
    config.log = Logger(Level::error, [](std::string_view) {});
    const auto started = world.net.now;
    auto& node = world.add({ip4(10, 0, 0, 1, 5000)}, config, true);
    EXPECT_EQ(node.agent.local_candidates().size(), 1u);
    world.run(milliseconds(300));
    EXPECT_FALSE(node.gathered);
    node.agent.add_servers(world.net.now, {kStun}, {{kTurn, "user", "pass"}});
    if (last_name_answered) node.agent.servers_complete();
    world.flush();
    ASSERT_TRUE(world.run(seconds(10), [&] { return node.gathered; }));
    EXPECT_EQ(node.agent.local_candidates().size(), 3u);  // host, server-reflexive, relay
    if (last_name_answered) {
      EXPECT_LT(world.net.now - started, milliseconds(400));
    } else {
      EXPECT_EQ(world.net.now - started, milliseconds(300 + 10) + AgentTiming{}.gather_grace);
      EXPECT_EQ(node.agent.gather_errors(), std::vector<std::string>{"ice: server names not resolved in time"});
    }
  }
}

// Direct pairs win over relayed ones whenever they work; each type waits its acceptance
// time before the controlling side nominates it.
TEST(AgentSim, NominationPrefersHostThenSrflxThenRelay) {
  struct Case {
    Layout layout;
    CandidateType local, remote;
    Duration earliest, latest;
  } cases[] = {
      {Layout::same_lan, CandidateType::host, CandidateType::host, milliseconds(0), milliseconds(100)},
      {Layout::two_nats, CandidateType::server_reflexive, CandidateType::server_reflexive, milliseconds(500),
       milliseconds(700)},
      {Layout::relay_only, CandidateType::server_reflexive, CandidateType::relay, seconds(2),
       milliseconds(2200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    Pairing p(c.layout);
    ASSERT_TRUE(p.dial());
    const auto took = *p.a->time_of(ConnectionState::connected) - p.checks_started;
    EXPECT_GE(took, c.earliest);
    EXPECT_LE(took, c.latest);
    const auto pair = p.a->agent.selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, c.local);
    EXPECT_EQ(pair->remote.type, c.remote);
    // Both sides agree on the path.
    const auto other = p.b->agent.selected_pair();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->remote.address, pair->local.address);
  }
}

TEST(AgentSim, DataFlowsBothWaysOverDirectAndRelayedPairs) {
  for (const auto layout : {Layout::same_lan, Layout::relay_only}) {
    Pairing p(layout);
    ASSERT_TRUE(p.dial());
    ASSERT_TRUE(p.world.send_data(*p.a, {1, 2, 3}));
    ASSERT_TRUE(p.world.send_data(*p.b, {4, 5}));
    p.world.run(milliseconds(100));
    ASSERT_EQ(p.b->received.size(), 1u);
    EXPECT_EQ(p.b->received[0], (std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_EQ(p.a->received.size(), 1u);
    EXPECT_EQ(p.a->received[0], (std::vector<std::uint8_t>{4, 5}));
  }
}

// A TURN server is a STUN server too: when the service names only its TURN server, the
// mapping that the Allocate answer carries is the server-reflexive candidate, and two home
// routers meet directly instead of through the relay. One mapping learned from both
// servers is one candidate.
TEST(AgentSim, TheAllocateAnswerGivesTheServerReflexiveCandidate) {
  struct Case {
    const char* name;
    bool stun_too;
    bool gather_srflx;
    std::size_t srflx;  // server-reflexive candidates gathered
    bool direct;        // the selected pair is srflx <-> srflx (else it has no local srflx)
  } cases[] = {
      {"TURN only", false, true, 1, true},
      {"STUN and TURN", true, true, 1, true},
      {"TURN only, server-reflexive gathering off", false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_with_servers();
    if (!c.stun_too) config.stun_servers.clear();
    config.gather_srflx = c.gather_srflx;
    Pairing p(Layout::two_nats, config);
    std::vector<Candidate> srflx;
    for (const auto& candidate : p.a->agent.local_candidates()) {
      if (candidate.type == CandidateType::server_reflexive) srflx.push_back(candidate);
    }
    ASSERT_EQ(srflx.size(), c.srflx);
    if (c.srflx > 0) {
      EXPECT_EQ(srflx[0].address, ip4(198, 51, 100, 1, 40000));
      EXPECT_EQ(srflx[0].related, ip4(10, 0, 1, 10, 5000));
    }
    ASSERT_TRUE(p.dial());
    const auto pair = p.a->agent.selected_pair();
    ASSERT_TRUE(pair);
    if (c.direct) {
      EXPECT_EQ(pair->local.type, CandidateType::server_reflexive);
      EXPECT_EQ(pair->remote.type, CandidateType::server_reflexive);
      EXPECT_LE(*p.a->time_of(ConnectionState::connected) - p.checks_started, milliseconds(700));
    } else {
      EXPECT_NE(pair->local.type, CandidateType::server_reflexive);
    }
  }
}

// A source of the caller's, as a port mapping on the home router would be: after `delay`
// it knows the outside address the router forwards to the first base, and gives it as a
// server-reflexive candidate on that base.
class ForwardedPortSource final : public QueuedSource {
 public:
  ForwardedPortSource(Address outside, Duration delay) : outside_(outside), delay_(delay) {}

  Result<void> start(TimePoint now, const SourceStart& start) override {
    bases_.assign(start.bases.begin(), start.bases.end());
    due_ = now + delay_;
    return {};
  }
  bool done() const override { return done_; }
  void stop_gathering(TimePoint) override { done_ = true; }
  Claim handle(TimePoint, const TransportHandle&, const Address&, wire::Bytes) override { return {}; }
  void handle_timeout(TimePoint now) override {
    if (done_ || now < due_) return;
    done_ = true;
    found(server_reflexive_candidate(bases_, bases_.front(), outside_, outside_));
  }
  std::optional<TimePoint> next_deadline() const override {
    return done_ ? std::nullopt : std::optional(due_);
  }
  void close(TimePoint) override { done_ = true; }

 private:
  Address outside_;
  Duration delay_;
  std::vector<Address> bases_;
  TimePoint due_{};
  bool done_ = false;
};

// The client's router is symmetric, and the routers let nothing through between them but
// the port that the client's router forwards to it. Without a source that knows the
// forward, only the relay works; with one added by the caller, gathering waits for it, its
// candidate is paired like any other and the path is direct, through the forwarded port.
TEST(AgentSim, ASourceOfTheCallersIsGatheredAndPairedLikeAnyOther) {
  const Address forwarded = ip4(198, 51, 100, 1, 45000);
  const Address client_base = ip4(10, 0, 1, 10, 5000);
  const auto delay = milliseconds(300);
  for (const bool with_source : {false, true}) {
    SCOPED_TRACE(with_source ? "with the source" : "without it");
    sim::World world;
    auto& net = world.net;
    sim::TurnServerSim turn(net, kTurn);
    net.add_nat({10, 0, 1, 0}, ip4(198, 51, 100, 1, 0), true).forwards[forwarded.port] = client_base;
    net.add_nat({10, 0, 2, 0}, ip4(198, 51, 100, 2, 0));
    net.blocked = [&](const Address& from, const Address& to) {
      const bool between_routers = from.ip.bytes[0] == 198 && to.ip.bytes[0] == 198;
      return between_routers && from != forwarded && to != forwarded;
    };
    auto config = config_with_servers();
    config.stun_servers.clear();
    config.gather_srflx = false;  // the TURN server's answer would name the forward too
    const auto started = net.now;
    auto& a = world.add({client_base}, config, false, [&](Agent& agent) {
      if (with_source) agent.add_source(std::make_unique<ForwardedPortSource>(forwarded, delay));
    });
    auto& b = world.add({ip4(10, 0, 2, 20, 5000)}, config_with_servers());
    ASSERT_TRUE(world.run(seconds(6), [&] { return a.gathered && b.gathered; }));
    if (with_source) {
      EXPECT_GE(net.now - started, delay);
      const auto& locals = a.agent.local_candidates();
      ASSERT_TRUE(std::any_of(locals.begin(), locals.end(), [&](const Candidate& c) {
        return c.type == CandidateType::server_reflexive && c.address == forwarded && c.related == client_base;
      }));
    }
    world.connect(a, Role::controlling, b, Role::controlled);
    ASSERT_TRUE(world.run(seconds(10), [&] { return connected(a) && connected(b); }));
    const auto pair = a.agent.selected_pair();
    ASSERT_TRUE(pair);
    if (with_source) {
      EXPECT_EQ(pair->local.address, forwarded);
      EXPECT_EQ(pair->remote.type, CandidateType::server_reflexive);
    } else {
      EXPECT_TRUE(pair->local.type == CandidateType::relay || pair->remote.type == CandidateType::relay);
    }
  }
}

// A source over a stream, as a TURN server reached over TCP will be: its request for the
// stream reaches the caller under the source's number, and the caller's answer, the
// messages on the stream and the source's own transmits all name that stream.
class StreamSource final : public QueuedSource {
 public:
  Result<void> start(TimePoint, const SourceStart& start) override {
    stream_ = start.stream;
    request_stream({StreamRequest::Kind::open, stream_, kTurn, true, "turn.example"});
    return {};
  }
  bool done() const override { return answered_; }
  void stop_gathering(TimePoint) override {}
  Claim handle(TimePoint, const TransportHandle& via, const Address&, wire::Bytes datagram) override {
    if (via != TransportHandle::stream_of(stream_)) return {};
    answered_ = datagram.size() == 2;
    return {Claim::Kind::taken};
  }
  void handle_stream(TimePoint, const StreamEvent& event) override {
    if (event.kind == StreamEvent::Kind::open) send({TransportHandle::stream_of(stream_), kTurn, {1, 2, 3}});
  }
  void handle_timeout(TimePoint) override {}
  std::optional<TimePoint> next_deadline() const override { return std::nullopt; }
  void close(TimePoint) override { request_stream({StreamRequest::Kind::close, stream_, kTurn, true, {}}); }

 private:
  std::uint32_t stream_ = 0;
  bool answered_ = false;
};

TEST(AgentSim, AStreamOfASourceIsAskedForAnsweredAndNamedInWhatGoesOut) {
  AgentConfig config;
  config.log = Logger(Level::error, [](std::string_view) {});
  auto agent = *Agent::create(config);
  agent.add_source(std::make_unique<StreamSource>());
  TimePoint now{seconds(10)};
  ASSERT_TRUE(agent.start_gathering(now, {ip4(10, 0, 0, 1, 5000)}));
  const auto open = agent.poll_stream_request();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, StreamRequest::Kind::open);
  EXPECT_EQ(open->server, kTurn);
  EXPECT_TRUE(open->tls);
  EXPECT_EQ(open->host_name, "turn.example");
  const auto via = TransportHandle::stream_of(open->stream);

  // What the stream carries before it is open, or on a stream nobody asked for, goes nowhere.
  EXPECT_FALSE(agent.handle_datagram(now, TransportHandle::stream_of(open->stream + 7), kTurn,
                                     std::vector<std::uint8_t>{0, 1}));
  agent.handle_stream_event(now, open->stream + 7, {StreamEvent::Kind::open, {}});
  EXPECT_FALSE(agent.poll_transmit());

  agent.handle_stream_event(now, open->stream, {StreamEvent::Kind::open, {}});
  const auto sent = agent.poll_transmit();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->via, via);
  EXPECT_EQ(sent->to, kTurn);

  bool gathered = false;
  const auto drain_events = [&] {
    while (auto e = agent.poll_event()) gathered |= e->kind == AgentEvent::Kind::gathering_done;
  };
  drain_events();
  EXPECT_FALSE(gathered);
  EXPECT_FALSE(agent.handle_datagram(now, via, kTurn, std::vector<std::uint8_t>{0, 1}));
  drain_events();
  EXPECT_TRUE(gathered);

  agent.close(now);
  const auto close = agent.poll_stream_request();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, StreamRequest::Kind::close);
  EXPECT_EQ(close->stream, open->stream);
}

// A relay that the server refused to keep, or no longer knows, ends its pairs at once: a
// path through it is reported lost as the answer arrives (not after 5 s of silence), never
// comes back, and fails when the silence has lasted 30 s. A refused relay that carries no
// selected path changes nothing the user sees.
TEST(AgentSim, ADeadRelayEndsItsPathAtOnce) {
  struct Case {
    const char* name;
    Layout layout;
    seconds lifetime;            // the allocation's: refreshed halfway through
    seconds permission_refresh;  // the permission's
    std::function<void(sim::TurnServerSim&)> stage;
    bool path_lost;
  } cases[] = {
      {"refresh refused", Layout::relay_only, seconds(8), seconds(240),
       [](sim::TurnServerSim& t) { t.refuse_refresh_with = 403; }, true},
      {"refresh meets an allocation mismatch", Layout::relay_only, seconds(8), seconds(240),
       [](sim::TurnServerSim& t) { t.forget_allocations(); }, true},
      {"permission refresh meets an allocation mismatch", Layout::relay_only, seconds(600), seconds(4),
       [](sim::TurnServerSim& t) { t.forget_allocations(); }, true},
      {"refresh refused, direct path selected", Layout::same_lan, seconds(8), seconds(240),
       [](sim::TurnServerSim& t) { t.refuse_refresh_with = 403; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_with_servers();
    config.timing.turn.requested_lifetime = c.lifetime;
    config.timing.turn.permission_refresh = c.permission_refresh;
    Pairing p(c.layout, config);
    ASSERT_TRUE(p.dial());
    // The side whose own relay carries the path.
    sim::Node* relayed = nullptr;
    for (auto* node : {p.a, p.b}) {
      if (node->agent.selected_pair()->local.type == CandidateType::relay) relayed = node;
    }
    ASSERT_EQ(relayed != nullptr, c.path_lost);
    c.stage(p.turn());
    const auto staged = p.world.net.now;
    if (!c.path_lost) {
      p.world.run(seconds(10));
      EXPECT_FALSE(p.turn().refusals.empty());
      for (const auto* node : {p.a, p.b}) {
        EXPECT_FALSE(node->time_of(ConnectionState::disconnected));
        EXPECT_TRUE(connected(*node));
      }
      continue;
    }
    ASSERT_TRUE(p.world.run(seconds(40), [&] { return relayed->agent.state() == ConnectionState::failed; }));
    const auto lost = relayed->time_of(ConnectionState::disconnected);
    ASSERT_TRUE(lost);
    // Before the silence would have told (5 s), and as one of the refusals arrived.
    EXPECT_LT(*lost - staged, seconds(4) + milliseconds(100));
    const auto& refusals = p.turn().refusals;
    EXPECT_TRUE(std::any_of(refusals.begin(), refusals.end(), [&](TimePoint r) {
      return *lost >= r && *lost - r <= milliseconds(10);
    }));
    std::vector<ConnectionState> after;
    for (const auto& seen : relayed->states) {
      if (seen.at >= staged) after.push_back(seen.state);
    }
    EXPECT_EQ(after, (std::vector<ConnectionState>{ConnectionState::disconnected, ConnectionState::failed}));
    // It cannot come back: a new tunnel is what helps.
    ASSERT_FALSE(relayed->moved.empty());
    EXPECT_EQ(relayed->moved[0].at, *lost);
  }
}

// Both sides report the same steps. The check list completes once no check is left in
// progress: at once when every check was answered, or when the last unanswered one is
// given up (answer_wait after it was sent), neither earlier nor later. Keepalives are made
// rarer than the answer wait here, so that they do not wake the agent in its place.
TEST(AgentSim, BothSidesReportCheckingConnectedCompleted) {
  auto config = config_with_servers();
  config.timing.keepalive_interval = seconds(20);
  config.timing.disconnected_timeout = seconds(60);
  const auto answer_wait = config.timing.answer_wait;
  struct Case {
    Layout layout;
    bool unanswered_checks;  // host pairs across two NATs go nowhere
  } cases[] = {{Layout::same_lan, false}, {Layout::two_nats, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    Pairing p(c.layout, config);
    ASSERT_TRUE(p.dial());
    p.world.run(answer_wait + seconds(2));
    for (const auto* node : {p.a, p.b}) {
      std::vector<ConnectionState> seen;
      for (const auto& s : node->states) seen.push_back(s.state);
      EXPECT_EQ(seen, (std::vector<ConnectionState>{ConnectionState::checking, ConnectionState::connected,
                                                    ConnectionState::completed}));
      const auto connected = node->time_of(ConnectionState::connected);
      const auto completed = node->time_of(ConnectionState::completed);
      ASSERT_TRUE(connected && completed);
      if (c.unanswered_checks) {
        // The checks went out during the first second of checking.
        EXPECT_GT(*completed - p.checks_started, answer_wait);
        EXPECT_LE(*completed - p.checks_started, answer_wait + seconds(1));
      } else {
        EXPECT_LE(*completed - *connected, milliseconds(50));
      }
    }
  }
}

// The round trip is the latest check answered on the selected pair: none before a pair is
// selected, the nomination's at selection, then each keepalive's, so that a slower path
// shows within one keepalive interval.
TEST(AgentSim, RoundTripFollowsTheChecksOnTheSelectedPair) {
  Pairing p(Layout::same_lan);
  p.world.net.latency = milliseconds(5);
  EXPECT_FALSE(p.a->agent.round_trip());
  ASSERT_TRUE(p.dial());
  ASSERT_TRUE(p.a->agent.round_trip());
  EXPECT_EQ(*p.a->agent.round_trip(), milliseconds(10));

  p.world.net.latency = milliseconds(40);
  p.world.run(AgentTiming{}.keepalive_interval + milliseconds(100));
  ASSERT_TRUE(p.a->agent.round_trip());
  EXPECT_EQ(*p.a->agent.round_trip(), milliseconds(80));
  ASSERT_TRUE(p.b->agent.round_trip()) << "the controlled side measures its keepalives too";
  EXPECT_EQ(*p.b->agent.round_trip(), milliseconds(80));
}

TEST(AgentSim, ConnectsOverALossyLink) {
  Pairing p(Layout::two_nats);
  p.world.net.loss = 0.3;
  ASSERT_TRUE(p.dial());
  EXPECT_NE(p.a->agent.selected_pair()->local.type, CandidateType::relay);
}

// Silence on the selected pair: disconnected after 5 s, connected again (not completed: the
// checks are long over) at the next keepalive once traffic is back, failed 30 s after the
// last packet.
TEST(AgentSim, PathLossTimeline) {
  Pairing p(Layout::same_lan);
  ASSERT_TRUE(p.dial());
  auto& world = p.world;
  const auto keepalive = seconds(2);
  world.run(AgentTiming{}.answer_wait + seconds(1));  // keepalives pass; the check list completes
  EXPECT_FALSE(p.a->time_of(ConnectionState::disconnected));
  EXPECT_EQ(p.a->agent.state(), ConnectionState::completed);

  const auto cut = world.net.now;
  world.net.blocked = [](const Address&, const Address&) { return true; };
  world.run(seconds(8));
  const auto lost = p.a->time_of(ConnectionState::disconnected);
  ASSERT_TRUE(lost);
  EXPECT_GT(*lost - cut, seconds(5) - keepalive);
  EXPECT_LE(*lost - cut, seconds(5) + milliseconds(1));

  const auto restored = world.net.now;
  world.net.blocked = nullptr;
  ASSERT_TRUE(world.run(seconds(5), [&] { return p.a->states.back().state == ConnectionState::connected; }));
  EXPECT_LE(world.net.now - restored, keepalive + milliseconds(20));

  const auto cut_again = world.net.now;
  world.net.blocked = [](const Address&, const Address&) { return true; };
  ASSERT_TRUE(world.run(seconds(40), [&] { return p.a->agent.state() == ConnectionState::failed; }));
  const auto failed = world.net.now - cut_again;
  EXPECT_GT(failed, seconds(30) - keepalive);
  EXPECT_LE(failed, seconds(30) + milliseconds(1));
  EXPECT_FALSE(p.a->agent.selected_pair());
  EXPECT_TRUE(p.a->agent.local_candidates().empty());
  EXPECT_FALSE(p.a->agent.next_deadline(world.net.now));
  // The states in order, each change once.
  std::vector<ConnectionState> seen;
  for (const auto& s : p.a->states) seen.push_back(s.state);
  EXPECT_EQ(seen, (std::vector<ConnectionState>{ConnectionState::checking, ConnectionState::connected,
                                                ConnectionState::completed, ConnectionState::disconnected,
                                                ConnectionState::connected, ConnectionState::disconnected,
                                                ConnectionState::failed}));
}

// A link that loses one datagram in twenty each way, for ten minutes: a keepalive round
// trip fails one time in ten, two in a row often enough to lose a path every few minutes,
// but the retries inside the 5 s of silence make a loss of the path all but impossible.
// A real outage afterwards is still reported within 5 s, and the path's return is seen
// within a retry.
TEST(AgentSim, ALossyLinkIsNotALostPath) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Pairing p(Layout::two_nats, config_with_servers(), seed);
    ASSERT_TRUE(p.dial());
    auto& world = p.world;
    world.net.loss = 0.05;
    world.run(std::chrono::minutes(10));
    for (const auto* node : {p.a, p.b}) {
      EXPECT_FALSE(node->time_of(ConnectionState::disconnected));
      EXPECT_TRUE(connected(*node));
    }

    world.net.loss = 0;
    const auto cut = world.net.now;
    world.net.blocked = [](const Address&, const Address&) { return true; };
    world.run(seconds(6));
    const auto lost = p.a->time_of(ConnectionState::disconnected);
    ASSERT_TRUE(lost);
    EXPECT_LE(*lost - cut, seconds(5) + milliseconds(1));

    const auto restored = world.net.now;
    world.net.blocked = nullptr;
    ASSERT_TRUE(world.run(seconds(3), [&] { return p.a->states.back().state == ConnectionState::connected; }));
    EXPECT_LE(world.net.now - restored, AgentTiming{}.keepalive_retry + milliseconds(20));
  }
}

// The pace of the keepalives on the selected pair: one per keepalive interval while they
// are answered, one per retry while they are not, whatever the length of the silence.
TEST(AgentSim, KeepalivesGoEveryIntervalAndFasterOnlyWhileUnanswered) {
  Pairing p(Layout::two_nats);
  ASSERT_TRUE(p.dial());
  auto& world = p.world;
  world.run(AgentTiming{}.answer_wait + seconds(1));  // the checks of the other pairs are over
  const Address a_public = ip4(198, 51, 100, 1, 0);
  const Address b_public = ip4(198, 51, 100, 2, 0);
  int checks = 0;
  bool dark = false;
  world.net.blocked = [&](const Address& from, const Address& to) {
    if (from.ip == a_public.ip && to.ip == b_public.ip) ++checks;
    return dark;
  };
  world.run(seconds(60));
  EXPECT_EQ(checks, 2 * (60 / 2)) << "a keepalive every 2 s, and the answers to the peer's";
  checks = 0;
  dark = true;  // nothing arrives, so the peer's keepalives go unanswered
  world.run(seconds(20));
  EXPECT_GE(checks, 20 * 2 - 1);
  EXPECT_LE(checks, 20 * 2 + 1);
}

// When the path is lost, each side asks its servers again how they see it. A side whose
// router took another outer address hears a new mapping and says it moved (a new tunnel is
// what helps), as soon as the answer is in; a side whose path only went dark hears the
// same mapping and says nothing, and the path comes back by itself. With the STUN server
// gone quiet too, the TURN server answers for it.
TEST(AgentSim, ASideWhoseMappingMovedUnderALostPathSaysSo) {
  const struct Case {
    const char* name;
    bool stun_too;
    bool readdress;  // the client's router: a new outer address (else a 6 s blackout)
  } cases[] = {
      {"new outer address", true, true},
      {"new outer address, TURN only", false, true},
      {"blackout", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_with_servers();
    if (!c.stun_too) config.stun_servers.clear();
    Pairing p(Layout::two_nats, config);
    ASSERT_TRUE(p.dial());
    auto& world = p.world;
    world.run(seconds(3));
    if (c.readdress) {
      world.net.nats[0]->readdress(ip4(198, 51, 100, 7, 0));
    } else {
      world.net.blocked = [](const Address& from, const Address& to) {
        return from.ip.bytes[0] == 198 && to.ip.bytes[0] == 198;
      };
    }
    world.run(seconds(6));
    const auto lost = p.a->time_of(ConnectionState::disconnected);
    ASSERT_TRUE(lost);
    if (c.readdress) {
      ASSERT_EQ(p.a->moved.size(), 1u);
      EXPECT_LE(p.a->moved[0].at - *lost, milliseconds(20));
    } else {
      EXPECT_TRUE(p.a->moved.empty());
      world.net.blocked = nullptr;
      EXPECT_TRUE(world.run(seconds(1), [&] { return connected(*p.a); }));
    }
    EXPECT_TRUE(p.b->moved.empty());
  }
}

TEST(AgentSim, FailsWhileCheckingWhenNothingIsSelectedWithin30Seconds) {
  Pairing p(Layout::two_nats);
  p.world.net.blocked = [](const Address&, const Address&) { return true; };
  EXPECT_FALSE(p.dial(Role::controlling, Role::controlled, seconds(40)));
  const auto failed = p.a->time_of(ConnectionState::failed);
  ASSERT_TRUE(failed);
  EXPECT_GT(*failed - p.checks_started, seconds(30));
  EXPECT_LE(*failed - p.checks_started, seconds(30) + milliseconds(1));
}

// Both claim the same role; the tie-breakers settle it and the pair still forms.
TEST(AgentSim, RoleConflictsAreResolved) {
  for (const auto role : {Role::controlling, Role::controlled}) {
    SCOPED_TRACE(role == Role::controlling ? "both controlling" : "both controlled");
    Pairing p(Layout::same_lan);
    ASSERT_TRUE(p.dial(role, role));
    EXPECT_NE(p.a->agent.role(), p.b->agent.role());
    EXPECT_EQ(p.a->agent.selected_pair()->remote.address, p.b->agent.selected_pair()->local.address);
  }
}

TEST(AgentSim, RemoteLocalNamesAreNotUsed) {
  Pairing p(Layout::same_lan);
  auto mdns = *parse_candidate("1 1 udp 2130706431 abcd.local 5000 typ host");
  EXPECT_TRUE(p.a->agent.add_remote_candidate(p.world.net.now, mdns));
  p.world.connect(*p.a, Role::controlling, *p.b, Role::controlled);
  ASSERT_TRUE(p.world.run(seconds(3), [&] { return connected(*p.a); }));
  EXPECT_TRUE(p.a->agent.selected_pair()->remote.hostname.empty());
}

// --- traffic that must not change anything ----------------------------------------------

struct Lone {
  Address local = ip4(10, 0, 0, 1, 5000);
  Address peer = ip4(10, 0, 0, 2, 6000);
  std::string peer_password = "PeerPasswordPeerPasswordPeerPass";
  Agent agent = *Agent::create([] {
    AgentConfig c;
    c.log = Logger(Level::error, [](std::string_view) {});
    return c;
  }());
  TimePoint now{seconds(50)};

  std::vector<Transmit> drain() {
    std::vector<Transmit> out;
    while (auto t = agent.poll_transmit()) out.push_back(std::move(*t));
    while (agent.poll_event()) {
    }
    return out;
  }

  // Gathers `local`, takes `peer` as the one remote host candidate and starts checking as
  // the controlling side; true when every step was accepted.
  bool start_checking_the_peer() {
    if (!agent.start_gathering(now, {local})) return false;
    Candidate remote;
    remote.foundation = "1";
    remote.priority = candidate_priority(CandidateType::host, 65535);
    remote.address = peer;
    return agent.add_remote_candidate(now, remote) &&
           agent.start_checks(now, Role::controlling, "peerufrag", peer_password);
  }
};

std::vector<std::uint8_t> answer_to(const std::vector<std::uint8_t>& request, const Address& mapped,
                                    const IntegrityKey& key) {
  stun::Message m;
  m.message_class = stun::Class::success;
  m.transaction_id = stun::Message::parse(request)->transaction_id;
  m.xor_mapped_address = mapped;
  return *stun::emit(m, {.integrity = &key, .fingerprint = true});
}

TEST(AgentSim, UnauthenticatedOrMalformedPacketsChangeNothing) {
  Lone lone;
  auto& agent = lone.agent;
  ASSERT_TRUE(lone.start_checking_the_peer());
  const auto sent = lone.drain();
  ASSERT_EQ(sent.size(), 1u);
  const auto& check = sent[0].bytes;

  const auto wrong_key = IntegrityKey::short_term("not the password of the peer!!!!");
  const auto right_key = IntegrityKey::short_term(lone.peer_password);
  const auto my_key = IntegrityKey::short_term(agent.local_credentials().password);
  auto truncated = answer_to(check, lone.local, right_key);
  truncated.resize(truncated.size() - 5);
  auto flipped = answer_to(check, lone.local, right_key);
  flipped[30] ^= 1;
  OutgoingCheck forged{{}, "peerufrag", agent.local_credentials().ufrag, 1, Role::controlled, 1, false};
  forged.transaction_id[0] = 9;
  auto other_ufrag = forged;
  other_ufrag.remote_ufrag = "someoneelse";

  struct Case {
    std::string name;
    Address from;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"garbage", lone.peer, {0xde, 0xad, 0xbe, 0xef}},
      {"empty", lone.peer, {}},
      {"answer under the wrong key", lone.peer, answer_to(check, lone.local, wrong_key)},
      {"answer cut short", lone.peer, truncated},
      {"answer with a flipped bit", lone.peer, flipped},
      {"answer from another address", ip4(10, 0, 0, 3, 6000), answer_to(check, lone.local, right_key)},
      {"check under the wrong key", lone.peer, *emit_check_request(forged, wrong_key)},
      {"check for another ufrag", lone.peer, *emit_check_request(other_ufrag, my_key)},
      {"data before selection", lone.peer, {0x17, 0x03, 0x03, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(agent.handle_datagram(lone.now, lone.local, c.from, c.bytes));
    EXPECT_TRUE(lone.drain().empty());
    EXPECT_EQ(agent.state(), ConnectionState::checking);
    EXPECT_FALSE(agent.selected_pair());
  }
  // The genuine answer still works afterwards: the agent nominates at once (host pair).
  agent.handle_datagram(lone.now, lone.local, lone.peer, answer_to(check, lone.local, right_key));
  const auto nomination = lone.drain();
  ASSERT_EQ(nomination.size(), 1u);
  EXPECT_TRUE(stun::Message::parse(nomination[0].bytes)->use_candidate);
  agent.handle_datagram(lone.now, lone.local, lone.peer, answer_to(nomination[0].bytes, lone.local, right_key));
  EXPECT_EQ(agent.state(), ConnectionState::completed);  // its only pair, nothing left in progress
}

// What keeps the selected pair alive: answers to our keepalive checks, which prove the
// way there and back. The peer's own checks and indications prove one way only; data,
// which anyone can send from the peer's address, and STUN that fails its checks prove
// nothing.
TEST(AgentSim, OnlyAnswersToOurChecksKeepThePathAlive) {
  stun::Message indication;
  indication.message_class = stun::Class::indication;
  indication.transaction_id[0] = 7;
  auto bad_fingerprint = *stun::emit(indication, {.fingerprint = true});
  bad_fingerprint.back() ^= 1;
  using Sent = std::vector<Transmit>;
  const auto constant = [](std::vector<std::uint8_t> bytes) {
    return [bytes](Lone&, const Sent&) { return std::vector<std::vector<std::uint8_t>>{bytes}; };
  };
  const struct Case {
    std::string name;
    std::function<std::vector<std::vector<std::uint8_t>>(Lone&, const Sent&)> from_peer;
    bool stays_up;
  } cases[] = {
      {"answers to our keepalives",
       [](Lone& lone, const Sent& sent) {
         std::vector<std::vector<std::uint8_t>> out;
         const auto key = IntegrityKey::short_term(lone.peer_password);
         for (const auto& t : sent) out.push_back(answer_to(t.bytes, lone.local, key));
         return out;
       },
       true},
      {"the peer's own checks",
       [](Lone& lone, const Sent&) {
         static std::uint8_t id = 1;
         OutgoingCheck check{{}, "peerufrag", lone.agent.local_credentials().ufrag, 1, Role::controlled, 1, false};
         check.transaction_id[0] = id++;
         const auto key = IntegrityKey::short_term(lone.agent.local_credentials().password);
         return std::vector<std::vector<std::uint8_t>>{*emit_check_request(check, key)};
       },
       false},
      {"binding indications", constant(*stun::emit(indication, {.fingerprint = true})), false},
      {"data", constant({0x04, 0, 0, 0, 1, 2, 3, 4}), false},
      {"indication with a wrong FINGERPRINT", constant(bad_fingerprint), false},
      {"indication without FINGERPRINT", constant(*stun::emit(indication)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lone lone;
    auto& agent = lone.agent;
    ASSERT_TRUE(lone.start_checking_the_peer());
    const auto key = IntegrityKey::short_term(lone.peer_password);
    const auto check = lone.drain();
    ASSERT_EQ(check.size(), 1u);
    agent.handle_datagram(lone.now, lone.local, lone.peer, answer_to(check[0].bytes, lone.local, key));
    const auto nomination = lone.drain();
    ASSERT_EQ(nomination.size(), 1u);
    agent.handle_datagram(lone.now, lone.local, lone.peer, answer_to(nomination[0].bytes, lone.local, key));
    ASSERT_EQ(agent.state(), ConnectionState::completed);
    Sent sent;
    for (int i = 0; i < 20; ++i) {
      lone.now += milliseconds(500);
      for (const auto& bytes : c.from_peer(lone, sent)) (void)agent.handle_datagram(lone.now, lone.local, lone.peer, bytes);
      agent.handle_timeout(lone.now);
      sent = lone.drain();
    }
    EXPECT_EQ(agent.state() == ConnectionState::completed, c.stays_up) << to_string(agent.state());
  }
}

// The controlling peer may nominate another pair after the check list has completed: the
// path moves, the state stays completed and nothing is reported.
TEST(AgentSim, ANominationAfterCompletionMovesThePathNotTheState) {
  Lone lone;
  auto& agent = lone.agent;
  const Address other_peer = ip4(10, 0, 0, 3, 6000);
  ASSERT_TRUE(agent.start_gathering(lone.now, {lone.local}));
  for (const auto& address : {lone.peer, other_peer}) {
    Candidate remote;
    remote.foundation = address.to_string();
    remote.priority = candidate_priority(CandidateType::host, 65535);
    remote.address = address;
    ASSERT_TRUE(agent.add_remote_candidate(lone.now, remote));
  }
  ASSERT_TRUE(agent.start_checks(lone.now, Role::controlled, "peerufrag", lone.peer_password));
  const auto right_key = IntegrityKey::short_term(lone.peer_password);
  const auto my_key = IntegrityKey::short_term(agent.local_credentials().password);
  const auto checks = lone.drain();
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& check : checks) {
    agent.handle_datagram(lone.now, lone.local, check.to, answer_to(check.bytes, lone.local, right_key));
  }
  auto nominate_from = [&](const Address& from, std::uint8_t id) {
    OutgoingCheck nomination{{}, "peerufrag", agent.local_credentials().ufrag, 1, Role::controlling, 1, true};
    nomination.transaction_id[0] = id;
    agent.handle_datagram(lone.now, lone.local, from, *emit_check_request(nomination, my_key));
    std::vector<ConnectionState> reported;
    while (auto e = agent.poll_event()) {
      if (e->kind == AgentEvent::Kind::state) reported.push_back(e->state);
    }
    (void)lone.drain();
    return reported;
  };
  EXPECT_EQ(nominate_from(lone.peer, 1),
            (std::vector<ConnectionState>{ConnectionState::connected, ConnectionState::completed}));
  EXPECT_EQ(agent.selected_pair()->remote.address, lone.peer);
  EXPECT_TRUE(nominate_from(other_peer, 2).empty());
  EXPECT_EQ(agent.selected_pair()->remote.address, other_peer);
  EXPECT_EQ(agent.state(), ConnectionState::completed);
}

// A stream from `from` to `to`: one datagram every 10 ms for `length`. Gives how many of
// them arrived, and the longest time between two arrivals.
struct StreamResult {
  std::size_t sent = 0;
  std::size_t arrived = 0;
  Duration longest_gap{};
};
StreamResult stream(sim::World& world, sim::Node& from, sim::Node& to, Duration length) {
  StreamResult result;
  const auto before = to.received.size();
  TimePoint last_arrival = world.net.now;
  const TimePoint end = world.net.now + length;
  while (world.net.now < end) {
    if (world.send_data(from, {0x04, 1})) ++result.sent;
    const auto had = to.received.size();
    world.run(milliseconds(10));
    if (to.received.size() > had) {
      result.longest_gap = std::max(result.longest_gap, world.net.now - last_arrival);
      last_arrival = world.net.now;
    }
  }
  world.run(milliseconds(200));  // the last ones land
  result.arrived = to.received.size() - before;
  return result;
}

// One side's router forgets its mappings under a selected server-reflexive pair while the
// other side streams to it: the moved side's next packets leave from a new port, and the
// far router still lets its IP in.
// - The client moves: the host gets the client's next keepalive (it carries USE-CANDIDATE)
//   from the new port, checks it and moves there; the client sees its new mapped address in
//   the answer. Back within one keepalive round, and never reported lost.
// - The host moves: the client's keepalives go unanswered, then the host's own keepalive
//   arrives from the new port, and the client nominates that pair.
TEST(AgentSim, ThePathFollowsAPeerToItsNewPort) {
  const struct Case {
    const char* name;
    bool client_moves;
    Duration longest_gap;
    bool ever_lost;
  } cases[] = {
      {"the client moves", true, seconds(2) + milliseconds(100), false},
      {"the host moves", false, seconds(5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing p(Layout::two_nats);
    ASSERT_TRUE(p.dial());
    auto& world = p.world;
    world.run(seconds(1));
    sim::Node& mover = c.client_moves ? *p.a : *p.b;
    sim::Node& follower = c.client_moves ? *p.b : *p.a;
    const auto old_address = follower.agent.selected_pair()->remote.address;
    ASSERT_EQ(mover.agent.selected_pair()->local.address, old_address);

    world.net.nats[c.client_moves ? 0 : 1]->remap();
    const auto video = stream(world, follower, mover, seconds(8));

    const auto new_address = follower.agent.selected_pair()->remote.address;
    EXPECT_NE(new_address, old_address);
    EXPECT_EQ(new_address.ip, old_address.ip);
    EXPECT_EQ(mover.agent.selected_pair()->local.address, new_address);
    EXPECT_EQ(follower.path_changes, 1);
    EXPECT_LE(video.longest_gap, c.longest_gap);
    EXPECT_TRUE(connected(*p.a) && connected(*p.b));
    if (!c.ever_lost) {
      EXPECT_GE(video.arrived, video.sent - 210);
      EXPECT_FALSE(p.a->time_of(ConnectionState::disconnected));
      EXPECT_FALSE(p.b->time_of(ConnectionState::disconnected));
    }
  }
}

// The routers refuse each other at first, so the relay carries the path; then they open.
// The slow checks of the direct pairs find the way, the controlling side nominates it, and
// both leave the relay without losing a datagram of a stream running through the switch.
TEST(AgentSim, ADirectPathThatOpensLaterReplacesTheRelay) {
  Pairing p(Layout::relay_only);
  ASSERT_TRUE(p.dial());
  auto& world = p.world;
  ASSERT_EQ(p.a->agent.selected_pair()->remote.type, CandidateType::relay);
  world.run(seconds(3));

  world.net.blocked = nullptr;
  const auto opened = world.net.now;
  const auto video = stream(world, *p.b, *p.a, seconds(12));

  for (auto* node : {p.a, p.b}) {
    const auto pair = node->agent.selected_pair();
    EXPECT_NE(pair->local.type, CandidateType::relay);
    EXPECT_NE(pair->remote.type, CandidateType::relay);
    EXPECT_EQ(node->path_changes, 1);
    EXPECT_FALSE(node->time_of(ConnectionState::disconnected));
  }
  EXPECT_EQ(video.arrived, video.sent);
  (void)opened;
}

// Many candidates on both sides: 11 local x 9 remote pairs fill the check list to 99, and
// one peer-reflexive remote learned from a check (claiming the highest priority) pushes
// it past the cap of 100. The pair in use (controlled: the peer nominated it) or being nominated (controlling) has the
// lowest priority of all and must survive the cut.
struct Crowded {
  Lone lone;
  std::vector<Address> bases;
  std::vector<Address> peers;
  IntegrityKey peer_key = IntegrityKey::short_term(lone.peer_password);
  IntegrityKey my_key = IntegrityKey::short_term("");
  std::uint8_t next_id = 1;

  explicit Crowded(Role role) {
    for (std::uint8_t i = 1; i <= 11; ++i) bases.push_back(ip4(10, 0, 0, i, 5000));
    for (std::uint8_t i = 1; i <= 9; ++i) peers.push_back(ip4(10, 0, 1, i, 6000));
    auto& agent = lone.agent;
    EXPECT_TRUE(agent.start_gathering(lone.now, bases));
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Candidate remote;
      remote.foundation = std::to_string(i);
      remote.priority = candidate_priority(CandidateType::host, static_cast<std::uint16_t>(60000 - i));
      remote.address = peers[i];
      EXPECT_TRUE(agent.add_remote_candidate(lone.now, remote));
    }
    EXPECT_TRUE(agent.start_checks(lone.now, role, "peerufrag", lone.peer_password));
    my_key = IntegrityKey::short_term(agent.local_credentials().password);
  }

  // The lowest pair: the last local address with the last remote one.
  const Address& low_local() const { return bases.back(); }
  const Address& low_peer() const { return peers.back(); }

  void answer(const Transmit& check) {
    lone.agent.handle_datagram(lone.now, check.via.local, check.to, answer_to(check.bytes, check.via.local, peer_key));
  }
  void check_from(const Address& from, const Address& to, Role peer_role, bool use_candidate) {
    OutgoingCheck check{{}, "peerufrag", lone.agent.local_credentials().ufrag,
                        candidate_priority(CandidateType::host, 65535), peer_role, 1, use_candidate};
    check.transaction_id[0] = next_id++;
    lone.agent.handle_datagram(lone.now, to, from, *emit_check_request(check, my_key));
  }
};

TEST(AgentSim, TheCapOnPairsNeverCutsTheSelectedOrNominatedPair) {
  const Address newcomer = ip4(10, 0, 1, 50, 6000);
  for (const auto role : {Role::controlled, Role::controlling}) {
    SCOPED_TRACE(role == Role::controlling ? "being nominated" : "selected");
    Crowded c(role);
    auto& agent = c.lone.agent;
    const auto checks = c.lone.drain();
    ASSERT_EQ(checks.size(), 99u);
    const auto low = std::find_if(checks.begin(), checks.end(), [&](const Transmit& t) {
      return t.via.local == c.low_local() && t.to == c.low_peer();
    });
    ASSERT_NE(low, checks.end());
    c.answer(*low);
    std::vector<Transmit> nomination;
    if (role == Role::controlled) {
      c.check_from(c.low_peer(), c.low_local(), Role::controlling, true);
      (void)c.lone.drain();
      ASSERT_TRUE(agent.selected_pair());
    } else {
      nomination = c.lone.drain();  // the only succeeded pair: nominated at once
      ASSERT_EQ(nomination.size(), 1u);
      ASSERT_TRUE(stun::Message::parse(nomination[0].bytes)->use_candidate);
    }
    c.check_from(newcomer, c.bases.front(), role == Role::controlling ? Role::controlled : Role::controlling,
                 false);
    (void)c.lone.drain();
    if (role == Role::controlling) c.answer(nomination[0]);
    const auto pair = agent.selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->remote.address, c.low_peer());
    EXPECT_EQ(pair->local.address, c.low_local());
    c.lone.now += milliseconds(500);
    agent.handle_timeout(c.lone.now);
    EXPECT_TRUE(agent.state() == ConnectionState::connected || agent.state() == ConnectionState::completed)
        << to_string(agent.state());
    EXPECT_TRUE(agent.selected_pair());
  }
}

std::vector<std::uint8_t> role_conflict_to(const std::vector<std::uint8_t>& request, const IntegrityKey& key) {
  stun::Message m;
  m.message_class = stun::Class::error;
  m.transaction_id = stun::Message::parse(request)->transaction_id;
  m.error_code = stun::ErrorCode{kRoleConflict, "Role Conflict"};
  return *stun::emit(m, {.integrity = &key, .fingerprint = true});
}

// Every check in flight answered 487: the agent takes the role opposite to the one those
// checks were sent with, once, however many answers say so; a check sent in the new role
// and answered 487 again turns it back.
TEST(AgentSim, RoleConflictAnswersSwitchAwayFromTheRoleTheCheckWasSentWith) {
  struct Case {
    Role start;
    std::size_t answered;
  } cases[] = {{Role::controlling, 1}, {Role::controlling, 6}, {Role::controlled, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answered) + (c.start == Role::controlling ? " controlling" : " controlled"));
    Lone lone;
    auto& agent = lone.agent;
    ASSERT_TRUE(agent.start_gathering(lone.now, {lone.local}));
    for (std::uint8_t i = 1; i <= 6; ++i) {
      Candidate remote;
      remote.foundation = std::to_string(i);
      remote.priority = candidate_priority(CandidateType::host, 65535);
      remote.address = ip4(10, 0, 1, i, 6000);
      ASSERT_TRUE(agent.add_remote_candidate(lone.now, remote));
    }
    ASSERT_TRUE(agent.start_checks(lone.now, c.start, "peerufrag", lone.peer_password));
    const auto key = IntegrityKey::short_term(lone.peer_password);
    const auto checks = lone.drain();
    ASSERT_EQ(checks.size(), 6u);
    for (std::size_t i = 0; i < c.answered; ++i) {
      agent.handle_datagram(lone.now, lone.local, checks[i].to, role_conflict_to(checks[i].bytes, key));
    }
    const Role opposite = c.start == Role::controlling ? Role::controlled : Role::controlling;
    EXPECT_EQ(agent.role(), opposite);
    // The pairs are checked again in the new role; a 487 to one of those turns it back.
    lone.now += AgentTiming{}.check_interval;
    agent.handle_timeout(lone.now);
    const auto again = lone.drain();
    ASSERT_FALSE(again.empty());
    const auto resent = stun::Message::parse(again[0].bytes);
    EXPECT_EQ(resent->ice_controlling.has_value(), opposite == Role::controlling);
    agent.handle_datagram(lone.now, lone.local, again[0].to, role_conflict_to(again[0].bytes, key));
    EXPECT_EQ(agent.role(), c.start);
  }
}

TEST(AgentSim, CloseIsFinalAndIdempotent) {
  Pairing p(Layout::relay_only);
  ASSERT_TRUE(p.dial());
  p.a->agent.close(p.world.net.now);
  p.a->agent.close(p.world.net.now);
  p.world.flush();
  EXPECT_EQ(p.a->agent.state(), ConnectionState::closed);
  EXPECT_EQ(p.a->states.back().state, ConnectionState::closed);
  EXPECT_EQ(std::count_if(p.a->states.begin(), p.a->states.end(),
                          [](auto& s) { return s.state == ConnectionState::closed; }),
            1);
  std::vector<std::uint8_t> scratch;
  EXPECT_FALSE(p.a->agent.route(std::vector<std::uint8_t>{1}, scratch));
  EXPECT_FALSE(p.a->agent.start_checks(p.world.net.now, Role::controlling, "u", "p"));
}

}  // namespace
}  // namespace parlox::ice
