// The agent with TURN servers over TCP and TLS on the simulated network: data through a
// relay whose stream cuts messages anywhere, the offer's timing where UDP is blocked and
// only a stream relay answers, the order of relays by transport, and a dropped connection
// that ends the path through it at once.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace parlox::ice {
namespace {

using sim::ip4;

const Address kStun = ip4(203, 0, 113, 1, 3478);
const Address kTurn = ip4(203, 0, 113, 2, 3478);     // UDP and TCP, as coturn listens
const Address kTurnTls = ip4(203, 0, 113, 2, 443);
const Address kClientPublic = ip4(198, 51, 100, 1, 0);
const Address kHostPublic = ip4(198, 51, 100, 2, 0);

TurnServer turn_over(ServerTransport transport, const Address& at = kTurn) {
  return {at, "user", "pass", transport, at.ip.to_string()};
}

AgentConfig quiet(std::vector<Address> stun, std::vector<TurnServer> turn) {
  AgentConfig c;
  c.stun_servers = std::move(stun);
  c.turn_servers = std::move(turn);
  c.log = Logger(Level::error, [](std::string_view) {});
  return c;
}

bool connected(const sim::Node& n) {
  return n.agent.state() == ConnectionState::connected || n.agent.state() == ConnectionState::completed;
}

bool from_ip(const Address& a, const Address& ip) { return a.ip == ip.ip; }

// What the client's network lets through, besides every stream.
enum class ClientUdp {
  open,
  blocked,     // no datagram leaves or reaches the client's router
  no_relay,    // as open, but the TURN server's UDP port is out of reach
};

// A client behind its router and a host behind its own, which cannot reach each other
// directly: only the client's relays carry a path. The host gathers host and
// server-reflexive candidates; the client what `client_turn` names, with the STUN server
// besides.
struct Stage {
  sim::World world;
  sim::Node* client = nullptr;
  sim::Node* host = nullptr;
  TimePoint started{};

  Stage(std::vector<TurnServer> client_turn, ClientUdp udp, std::size_t segment = 1400) {
    auto& net = world.net;
    sim::add_stun_server(net, kStun);
    turn_ = std::make_unique<sim::TurnServerSim>(net, kTurn);
    world.stream_servers[kTurn] = {turn_.get(), false};
    world.stream_servers[kTurnTls] = {turn_.get(), true};
    world.stream_segment = segment;
    net.add_nat({10, 0, 1, 0}, kClientPublic);
    net.add_nat({10, 0, 2, 0}, kHostPublic);
    net.blocked = [udp](const Address& from, const Address& to) {
      const bool client = from_ip(from, kClientPublic) || from_ip(to, kClientPublic);
      const bool between_routers = client && (from_ip(from, kHostPublic) || from_ip(to, kHostPublic));
      if (between_routers) return true;
      switch (udp) {
        case ClientUdp::open: return false;
        case ClientUdp::blocked: return client;
        case ClientUdp::no_relay: return client && (to == kTurn || from == kTurn);
      }
      return false;
    };
    started = net.now;
    client = &world.add({ip4(10, 0, 1, 10, 5000)}, quiet({kStun}, std::move(client_turn)));
    host = &world.add({ip4(10, 0, 2, 20, 5000)}, quiet({kStun}, {}));
    world.run(seconds(6), [&] { return client->gathered && host->gathered; });
  }

  bool dial() {
    world.connect(*client, Role::controlling, *host, Role::controlled);
    return world.run(seconds(10), [&] { return connected(*client) && connected(*host); });
  }

  // The client's relayed candidate over `transport`: stream relays' foundations end in
  // the transport's name.
  const Candidate* relay_over(ServerTransport transport) const {
    for (const auto& c : client->agent.local_candidates()) {
      if (c.type == CandidateType::relay && transport_of(c) == transport) return &c;
    }
    return nullptr;
  }
  static ServerTransport transport_of(const Candidate& relay) {
    if (relay.foundation.ends_with("tcp")) return ServerTransport::tcp;
    if (relay.foundation.ends_with("tls")) return ServerTransport::tls;
    return ServerTransport::udp;
  }

 private:
  std::unique_ptr<sim::TurnServerSim> turn_;
};

std::vector<std::uint8_t> payload_of(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

// With UDP blocked the relay over a stream carries the path, both ways, however the
// stream's segments cut its messages: one byte at a time, seven (so that every header and
// ChannelData's padding falls across a boundary), or a segment per message. Data lengths
// that are not multiples of four make ChannelData carry padding, which the far end strips.
TEST(AgentStreamSim, ARelayOverAStreamCarriesTheDataHoweverItIsCut) {
  const struct {
    const char* name;
    ServerTransport transport;
    Address server;
  } transports[] = {{"TCP", ServerTransport::tcp, kTurn}, {"TLS", ServerTransport::tls, kTurnTls}};
  const std::size_t lengths[] = {1, 2, 3, 4, 5, 599, 1201};
  for (const auto& t : transports) {
    for (const std::size_t segment : {std::size_t{1}, std::size_t{7}, std::size_t{1400}}) {
      SCOPED_TRACE(std::string(t.name) + ", segments of " + std::to_string(segment));
      Stage stage({turn_over(ServerTransport::udp), turn_over(t.transport, t.server)}, ClientUdp::blocked, segment);
      // Host and relay; neither the dead STUN server nor the stream's TCP mapping gives a
      // server-reflexive candidate.
      std::vector<CandidateType> types;
      for (const auto& c : stage.client->agent.local_candidates()) types.push_back(c.type);
      EXPECT_EQ(types, (std::vector<CandidateType>{CandidateType::host, CandidateType::relay}));
      ASSERT_TRUE(stage.dial());
      const auto selected = stage.client->agent.selected_transport();
      ASSERT_TRUE(selected);
      EXPECT_FALSE(selected->is_udp());

      // Right after selection (a Send indication, the channel not yet bound) and once the
      // channel carries it.
      for (const bool channel : {false, true}) {
        if (channel) stage.world.run(seconds(1));
        stage.client->received.clear();
        stage.host->received.clear();
        for (const auto length : lengths) {
          ASSERT_TRUE(stage.world.send_data(*stage.client, payload_of(length, 1)));
          ASSERT_TRUE(stage.world.send_data(*stage.host, payload_of(length, 2)));
        }
        stage.world.run(milliseconds(200));
        ASSERT_EQ(stage.host->received.size(), std::size(lengths));
        ASSERT_EQ(stage.client->received.size(), std::size(lengths));
        for (std::size_t i = 0; i < std::size(lengths); ++i) {
          EXPECT_EQ(stage.host->received[i], payload_of(lengths[i], 1));
          EXPECT_EQ(stage.client->received[i], payload_of(lengths[i], 2));
        }
      }
      EXPECT_EQ(stage.world.streams_out_of_step, 0u);

      // Closing the agent closes its stream, and the allocation on it.
      stage.client->agent.close(stage.world.net.now);
      stage.world.flush();
      stage.world.run(milliseconds(50));
      EXPECT_EQ(stage.world.streams_open(), 0u);
    }
  }
}

// Gathering waits for the servers that answer, and once a relay has come, for the others
// only a short grace: where UDP is blocked the offer goes out a grace after the stream
// relay, not at the 5 s limit. Streams in the simulation connect in one round trip (TLS
// in two) and the allocation takes one more.
TEST(AgentStreamSim, TheOfferWaitsForDeadServersOnlyAGraceAfterARelay) {
  const Duration trip = sim::Network().latency;
  const Duration round_trip = 2 * trip;
  const Duration limit = AgentTiming{}.gather_timeout;
  const struct {
    const char* name;
    std::vector<TurnServer> turn;
    ClientUdp udp;
    bool blackhole_streams;
    Duration gathered_after;
    std::vector<CandidateType> types;
    std::string_view error;  // one of the gathering errors holds this
  } cases[] = {
      {"UDP blocked, the TCP relay answers", {turn_over(ServerTransport::udp), turn_over(ServerTransport::tcp)},
       ClientUdp::blocked, false, 2 * round_trip + AgentTiming{}.gather_grace, {CandidateType::host, CandidateType::relay},
       "ice: no answer from TURN server 203.0.113.2:3478"},
      {"UDP blocked, the TLS relay answers", {turn_over(ServerTransport::udp), turn_over(ServerTransport::tls, kTurnTls)},
       ClientUdp::blocked, false, 3 * round_trip + AgentTiming{}.gather_grace, {CandidateType::host, CandidateType::relay},
       "ice: no answer from TURN server 203.0.113.2:3478"},
      {"everything answers before the grace ends", {turn_over(ServerTransport::udp), turn_over(ServerTransport::tcp)},
       ClientUdp::open, false, 2 * round_trip,
       {CandidateType::host, CandidateType::server_reflexive, CandidateType::relay, CandidateType::relay}, ""},
      {"a stream that never connects is not waited for",
       {turn_over(ServerTransport::udp), turn_over(ServerTransport::tcp)}, ClientUdp::open, true,
       round_trip + AgentTiming{}.gather_grace, {CandidateType::host, CandidateType::server_reflexive, CandidateType::relay},
       "ice: no answer from TURN server TCP 203.0.113.2:3478"},
      {"no relay at all: the limit", {turn_over(ServerTransport::udp), turn_over(ServerTransport::tcp, kStun)},
       ClientUdp::blocked, false, limit, {CandidateType::host},
       "ice: TURN server TCP 203.0.113.1:3478: turn: no connection to the server: dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::World world;
    auto& net = world.net;
    sim::add_stun_server(net, kStun);
    sim::TurnServerSim turn(net, kTurn);
    world.stream_servers[kTurn] = {&turn, false};
    world.stream_servers[kTurnTls] = {&turn, true};
    if (c.blackhole_streams) world.stream_blackholed = [](const Address&) { return true; };
    net.add_nat({10, 0, 1, 0}, kClientPublic);
    if (c.udp == ClientUdp::blocked) {
      net.blocked = [](const Address& from, const Address& to) {
        return from_ip(from, kClientPublic) || from_ip(to, kClientPublic);
      };
    }
    const TimePoint started = net.now;
    auto& client = world.add({ip4(10, 0, 1, 10, 5000)}, quiet({kStun}, c.turn));
    TimePoint gathered{};
    ASSERT_TRUE(world.run(seconds(10), [&] {
      if (client.gathered && gathered == TimePoint{}) gathered = net.now;
      return client.gathered;
    }));
    EXPECT_EQ(gathered - started, c.gathered_after);
    std::vector<CandidateType> types;
    for (const auto& candidate : client.agent.local_candidates()) types.push_back(candidate.type);
    EXPECT_EQ(types, c.types);
    if (!c.error.empty()) {
      const auto& errors = client.agent.gather_errors();
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) { return e == c.error; }))
          << ::testing::PrintToString(errors);
    }
  }
}

// Relays are preferred by the way to their server, UDP, then TCP, then TLS, whatever the
// order the service lists them in: the UDP relay carries the path where UDP reaches the
// server, the TCP one where only streams do.
TEST(AgentStreamSim, RelaysArePreferredOverUdpThenTcpThenTls) {
  const std::vector<TurnServer> listed = {turn_over(ServerTransport::tls, kTurnTls), turn_over(ServerTransport::tcp),
                                          turn_over(ServerTransport::udp)};
  {
    Stage stage(listed, ClientUdp::open);
    const Candidate* udp = stage.relay_over(ServerTransport::udp);
    const Candidate* tcp = stage.relay_over(ServerTransport::tcp);
    const Candidate* tls = stage.relay_over(ServerTransport::tls);
    ASSERT_TRUE(udp && tcp && tls);
    EXPECT_GT(udp->priority, tcp->priority);
    EXPECT_GT(tcp->priority, tls->priority);
    ASSERT_TRUE(stage.dial());
    EXPECT_EQ(stage.client->agent.selected_pair()->local.address, udp->address);
    EXPECT_TRUE(stage.client->agent.selected_transport()->is_udp());
  }
  {
    Stage stage(listed, ClientUdp::no_relay);
    ASSERT_FALSE(stage.relay_over(ServerTransport::udp));
    ASSERT_TRUE(stage.dial());
    EXPECT_EQ(Stage::transport_of(stage.client->agent.selected_pair()->local), ServerTransport::tcp);
    EXPECT_FALSE(stage.client->agent.selected_transport()->is_udp());
  }
}

// The server dropping the connection ends the allocation on it: the path through it is
// lost as the end arrives, not after 5 s of silence, and never comes back through it.
TEST(AgentStreamSim, ADroppedConnectionEndsThePathThroughItAtOnce) {
  Stage stage({turn_over(ServerTransport::tcp)}, ClientUdp::blocked);
  ASSERT_TRUE(stage.dial());
  ASSERT_FALSE(stage.client->agent.selected_transport()->is_udp());
  stage.world.run(seconds(3));
  const TimePoint dropped = stage.world.net.now;
  stage.world.drop_streams(kTurn);
  ASSERT_TRUE(stage.world.run(seconds(1), [&] { return stage.client->agent.state() == ConnectionState::disconnected; }));
  EXPECT_EQ(*stage.client->time_of(ConnectionState::disconnected), dropped + sim::Network().latency);
  stage.host->received.clear();
  (void)stage.world.send_data(*stage.client, payload_of(10, 3));
  stage.world.run(seconds(10));
  EXPECT_TRUE(stage.host->received.empty());
  EXPECT_FALSE(stage.client->time_of(ConnectionState::connected, 1));
}

}  // namespace
}  // namespace parlox::ice
