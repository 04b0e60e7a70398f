// A deterministic network for the ICE agent: agents, a STUN server and a small TURN
// server exchange datagrams in memory on a driven clock, through optional NATs, with
// seeded loss, a fixed delay and a path filter. TURN servers may also take streams (TCP or
// TLS, as far as the agent can tell): reliable, in order, cut into segments of a chosen
// size, and untouched by the datagram filter and loss.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "ice/agent.hpp"
#include "ice/channel_data.hpp"
#include "ice/stream_framing.hpp"

namespace parlox::ice::sim {

inline Address ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return Address::v4({a, b, c, d}, port);
}

// A NAT with endpoint-independent (or, when `symmetric`, per-destination) mapping and
// address-restricted filtering: inbound traffic passes only from IPs the inside host has
// sent to.
struct Nat {
  std::array<std::uint8_t, 4> inside_prefix{};  // first three bytes of the inside /24
  Address public_ip;                            // port ignored
  bool symmetric = false;
  std::map<std::pair<Address, Address>, std::uint16_t> mappings;  // (inside, destination or {})
  std::map<std::uint16_t, Address> reverse;
  std::map<Address, std::vector<Address>> contacted;  // inside -> peers (port ignored)
  // Ports forwarded to an inside address (what a port mapping sets up): anyone may send
  // to them, and what the inside address sends back to such a sender leaves from the
  // forwarded port, as connection tracking does.
  std::map<std::uint16_t, Address> forwards;
  std::map<std::pair<Address, Address>, std::uint16_t> forwarded_flows;  // (inside, peer)
  std::uint16_t next_port = 40000;

  bool inside(const Address& a) const {
    return a.ip.family == Family::v4 && a.ip.bytes[0] == inside_prefix[0] && a.ip.bytes[1] == inside_prefix[1] &&
           a.ip.bytes[2] == inside_prefix[2];
  }
  Address outbound(const Address& from, const Address& to) {
    if (const auto flow = forwarded_flows.find({from, to}); flow != forwarded_flows.end()) {
      return Address{public_ip.ip, flow->second};
    }
    const auto key = std::make_pair(from, symmetric ? to : Address{});
    auto it = mappings.find(key);
    if (it == mappings.end()) {
      it = mappings.emplace(key, next_port++).first;
      reverse[it->second] = from;
    }
    auto& peers = contacted[from];
    Address peer_ip = to;
    peer_ip.port = 0;
    if (std::find(peers.begin(), peers.end(), peer_ip) == peers.end()) peers.push_back(peer_ip);
    Address out = public_ip;
    out.port = it->second;
    return out;
  }
  // The router forgets every mapping (a reboot, a carrier NAT timing out): the next
  // datagram out gets a new public port, and the old ports lead nowhere.
  void remap() {
    mappings.clear();
    reverse.clear();
  }
  // The router takes another outer address (a DHCP renewal); its mappings go with it.
  void readdress(const Address& ip) {
    public_ip = ip;
    remap();
  }
  std::optional<Address> inbound(const Address& from, const Address& to) {
    if (to.ip != public_ip.ip) return std::nullopt;
    if (const auto forward = forwards.find(to.port); forward != forwards.end()) {
      forwarded_flows[{forward->second, from}] = to.port;
      return forward->second;
    }
    const auto it = reverse.find(to.port);
    if (it == reverse.end()) return std::nullopt;
    Address peer_ip = from;
    peer_ip.port = 0;
    const auto& peers = contacted[it->second];
    if (std::find(peers.begin(), peers.end(), peer_ip) == peers.end()) return std::nullopt;
    return it->second;
  }
};

class Network {
 public:
  using Handler = std::function<void(const Address& to, const Address& from, std::vector<std::uint8_t> bytes)>;

  TimePoint now{seconds(1000)};
  Duration latency = milliseconds(5);
  double loss = 0;
  // Drops a datagram when true; sees the addresses as they travel on the outside.
  std::function<bool(const Address& from, const Address& to)> blocked;
  std::vector<std::unique_ptr<Nat>> nats;
  std::size_t delivered = 0;

  explicit Network(unsigned seed = 1) : rng_(seed) {}

  void attach(const Address& address, Handler handler) { endpoints_[address] = std::move(handler); }

  Nat& add_nat(std::array<std::uint8_t, 4> prefix, Address public_ip, bool symmetric = false) {
    nats.push_back(std::make_unique<Nat>());
    nats.back()->inside_prefix = prefix;
    nats.back()->public_ip = public_ip;
    nats.back()->symmetric = symmetric;
    return *nats.back();
  }

  void send(const Address& from, const Address& to, std::vector<std::uint8_t> bytes) {
    Address source = from;
    Nat* nat = nat_of(from);
    // Traffic between two hosts inside the same NAT stays inside.
    if (nat != nullptr && !nat->inside(to)) source = nat->outbound(from, to);
    if (blocked && blocked(source, to)) return;
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss) return;
    queue_.push({now + latency, seq_++, source, to, std::move(bytes)});
  }

  // Runs `task` once `after` has passed, in order with the datagrams due then.
  void schedule(Duration after, std::function<void()> task) {
    queue_.push({now + after, seq_++, {}, {}, {}, std::make_shared<std::function<void()>>(std::move(task))});
  }

  std::optional<TimePoint> next_arrival() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().at;
  }

  // Delivers everything due by `now`.
  void deliver() {
    while (!queue_.empty() && queue_.top().at <= now) {
      auto packet = queue_.top();
      queue_.pop();
      if (packet.task) {
        (*packet.task)();
        continue;
      }
      Address to = packet.to;
      for (auto& nat : nats) {
        if (to.ip == nat->public_ip.ip) {
          auto inside = nat->inbound(packet.from, to);
          if (!inside) goto dropped;
          to = *inside;
        }
      }
      if (auto it = endpoints_.find(to); it != endpoints_.end()) {
        ++delivered;
        it->second(to, packet.from, std::move(packet.bytes));
      }
    dropped:;
    }
  }

 private:
  struct Packet {
    TimePoint at;
    std::uint64_t seq;
    Address from, to;
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<std::function<void()>> task;  // a scheduled task instead of a datagram
    bool operator>(const Packet& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  Nat* nat_of(const Address& a) {
    for (auto& nat : nats) {
      if (nat->inside(a)) return nat.get();
    }
    return nullptr;
  }
  std::mt19937 rng_;
  std::uint64_t seq_ = 0;
  std::priority_queue<Packet, std::vector<Packet>, std::greater<>> queue_;
  std::map<Address, Handler> endpoints_;
};

// Answers Binding requests with the address it saw.
inline void add_stun_server(Network& net, const Address& at) {
  net.attach(at, [&net](const Address& to, const Address& from, std::vector<std::uint8_t> bytes) {
    auto request = stun::Message::parse(bytes);
    if (!request || request->message_class != stun::Class::request) return;
    stun::Message answer;
    answer.message_class = stun::Class::success;
    answer.transaction_id = request->transaction_id;
    answer.xor_mapped_address = from;
    net.send(to, from, *stun::emit(answer, {.fingerprint = true}));
  });
}

// Just enough TURN for the agent: allocations without authentication, permissions,
// channels, Send/Data indications and ChannelData. It can stage a server that refuses to
// refresh, or one that forgot its allocations (as after a restart, or when it closed one
// itself): every request is then answered 437 and nothing is relayed.
class TurnServerSim {
 public:
  TurnServerSim(Network& net, Address at) : net_(net), at_(at) {
    net.attach(at, [this](const Address&, const Address& from, std::vector<std::uint8_t> bytes) {
      on_client(from, bytes);
    });
  }

  // Refresh requests are answered with this error code (0: granted).
  std::uint16_t refuse_refresh_with = 0;
  void forget_allocations() { forgotten_ = true; }
  // When the server answered a request with an error, in order.
  std::vector<TimePoint> refusals;

  // A stream from a client: what the server sends on it goes to `to_client`, one whole
  // message a call. The client is known by the connection, which stands for its address
  // (the TCP mapping the server names).
  Address accept_stream(std::function<void(std::vector<std::uint8_t>)> to_client) {
    const Address connection = ip4(100, 64, 0, 1, static_cast<std::uint16_t>(20000 + stream_clients_.size()));
    stream_clients_[connection] = std::move(to_client);
    return connection;
  }
  void stream_message(const Address& connection, const std::vector<std::uint8_t>& message) {
    if (stream_clients_.count(connection) != 0) on_client(connection, message);
  }
  // The connection is gone, and the allocation on it with it.
  void stream_closed(const Address& connection) {
    stream_clients_.erase(connection);
    if (Allocation* a = of_client(connection)) a->gone = true;
  }

 private:
  struct Allocation {
    Address client;
    Address relayed;
    std::map<std::uint16_t, Address> channels;
    bool gone = false;  // its stream closed
  };

  void to_client(const Address& client, std::vector<std::uint8_t> bytes) {
    if (const auto stream = stream_clients_.find(client); stream != stream_clients_.end()) {
      stream->second(std::move(bytes));
      return;
    }
    net_.send(at_, client, std::move(bytes));
  }

  void answer(const Address& client, const stun::Message& request, stun::Message reply) {
    reply.message_class = stun::Class::success;
    reply.method = request.method;
    reply.transaction_id = request.transaction_id;
    to_client(client, *stun::emit(reply, {.fingerprint = true}));
  }

  void refuse(const Address& client, const stun::Message& request, std::uint16_t code) {
    stun::Message reply;
    reply.message_class = stun::Class::error;
    reply.method = request.method;
    reply.transaction_id = request.transaction_id;
    reply.error_code = stun::ErrorCode{code, "refused"};
    refusals.push_back(net_.now);
    to_client(client, *stun::emit(reply, {.fingerprint = true}));
  }

  Allocation* of_client(const Address& client) {
    for (auto& a : allocations_) {
      if (a->client == client && !a->gone) return a.get();
    }
    return nullptr;
  }

  void on_client(const Address& from, const std::vector<std::uint8_t>& bytes) {
    Allocation* a = forgotten_ ? nullptr : of_client(from);
    if (forgotten_) {
      auto m = stun::Message::parse(bytes);
      if (m && m->message_class == stun::Class::request) refuse(from, *m, 437);
      return;
    }
    if (looks_like_channel_data(bytes)) {
      auto view = ChannelDataView::check(bytes);
      if (!view || a == nullptr || !a->channels.count(view->channel())) return;
      net_.send(a->relayed, a->channels[view->channel()],
                std::vector<std::uint8_t>(view->payload().begin(), view->payload().end()));
      return;
    }
    auto m = stun::Message::parse(bytes);
    if (!m) return;
    // A TURN server is a STUN server too.
    if (m->method == stun::Method::binding && m->message_class == stun::Class::request) {
      stun::Message reply;
      reply.xor_mapped_address = from;
      answer(from, *m, reply);
      return;
    }
    if (m->method == stun::Method::allocate && a == nullptr) {
      allocations_.push_back(std::make_unique<Allocation>());
      a = allocations_.back().get();
      a->client = from;
      a->relayed = Address{at_.ip, next_port_++};
      Allocation* raw = a;
      net_.attach(a->relayed, [this, raw](const Address&, const Address& peer, std::vector<std::uint8_t> data) {
        on_peer(*raw, peer, std::move(data));
      });
      stun::Message reply;
      reply.xor_relayed_address = a->relayed;
      reply.xor_mapped_address = from;
      reply.lifetime = m->lifetime.value_or(600);  // granted as asked
      answer(from, *m, reply);
      return;
    }
    if (a == nullptr) return;
    switch (m->method) {
      case stun::Method::refresh:
        if (refuse_refresh_with != 0) {
          refuse(from, *m, refuse_refresh_with);
          return;
        }
        answer(from, *m, {});
        return;
      case stun::Method::create_permission: answer(from, *m, {}); return;
      case stun::Method::channel_bind:
        a->channels[*m->channel_number] = *m->xor_peer_address;
        answer(from, *m, {});
        return;
      case stun::Method::send:
        if (m->xor_peer_address && m->data) net_.send(a->relayed, *m->xor_peer_address, *m->data);
        return;
      default: return;
    }
  }

  void on_peer(Allocation& a, const Address& peer, std::vector<std::uint8_t> data) {
    if (forgotten_ || a.gone) return;
    for (const auto& [number, bound] : a.channels) {
      if (bound == peer) {
        std::vector<std::uint8_t> out;
        (void)emit_channel_data(number, data, out);
        to_client(a.client, std::move(out));
        return;
      }
    }
    stun::Message indication;
    indication.message_class = stun::Class::indication;
    indication.method = stun::Method::data;
    indication.xor_peer_address = peer;
    indication.data = std::move(data);
    to_client(a.client, *stun::emit(indication));
  }

  Network& net_;
  Address at_;
  std::uint16_t next_port_ = 50000;
  bool forgotten_ = false;
  std::vector<std::unique_ptr<Allocation>> allocations_;
  std::map<Address, std::function<void(std::vector<std::uint8_t>)>> stream_clients_;
};

// An agent on the simulated network, with the record of what it reported and received.
struct Node {
  struct Seen {
    TimePoint at;
    ConnectionState state;
  };
  Agent agent;
  std::vector<Address> bases;
  std::vector<Seen> states;
  bool gathered = false;
  std::vector<std::vector<std::uint8_t>> received;  // application data
  int path_changes = 0;
  std::vector<Seen> moved;  // when this side reported that it moved under a lost path

  std::optional<TimePoint> time_of(ConnectionState s, std::size_t nth = 0) const {
    for (const auto& seen : states) {
      if (seen.state == s && nth-- == 0) return seen.at;
    }
    return std::nullopt;
  }
};

// Drives a set of nodes and the network in time order.
class World {
 public:
  Network net;

  // Where streams go: the TURN servers that take them, by the address an agent asks for.
  // A stream to any other address is refused. Over TLS the stream is up a round trip later
  // than over TCP, for the handshake.
  struct StreamServer {
    TurnServerSim* turn = nullptr;
    bool tls = false;
  };
  std::map<Address, StreamServer> stream_servers;
  // Bytes per segment on every stream, both ways: small segments cut messages anywhere.
  std::size_t stream_segment = 1400;
  // A stream to such a server never connects (its SYN is dropped) until given up.
  std::function<bool(const Address& server)> stream_blackholed;
  // Segments that left a stream out of step (none, unless the framing is wrong).
  std::size_t streams_out_of_step = 0;

  explicit World(unsigned seed = 1) : net(seed), seed_(seed) {}

  // A deterministic random source per node, so that runs replay exactly.
  RandomFill seeded_random() {
    auto rng = std::make_shared<std::mt19937_64>(seed_ * 7919 + nodes_.size());
    return [rng](std::span<std::uint8_t> out) -> Result<void> {
      for (auto& b : out) b = static_cast<std::uint8_t>((*rng)());
      return {};
    };
  }

  // With `more_servers`, the node's gathering also waits for servers added later;
  // `prepare` sees the agent before it gathers (to add sources of its own).
  Node& add(std::vector<Address> bases, AgentConfig config, bool more_servers = false,
            const std::function<void(Agent&)>& prepare = {}) {
    config.random = seeded_random();
    auto agent = Agent::create(std::move(config));
    if (prepare) prepare(*agent);
    nodes_.push_back(std::make_unique<Node>(Node{std::move(*agent), bases, {}, false, {}, 0, {}}));
    Node* node = nodes_.back().get();
    for (const auto& base : bases) {
      net.attach(base, [this, node](const Address& to, const Address& from, std::vector<std::uint8_t> bytes) {
        if (auto data = node->agent.handle_datagram(net.now, to, from, bytes)) {
          node->received.emplace_back(data->begin(), data->end());
        }
      });
    }
    (void)node->agent.start_gathering(net.now, bases, more_servers);
    flush();
    return *node;
  }

  // Both sides learn each other's candidates, then the checks start.
  void connect(Node& a, Role role_a, Node& b, Role role_b) {
    for (const auto& c : b.agent.local_candidates()) (void)a.agent.add_remote_candidate(net.now, c);
    for (const auto& c : a.agent.local_candidates()) (void)b.agent.add_remote_candidate(net.now, c);
    (void)a.agent.start_checks(net.now, role_a, b.agent.local_credentials().ufrag,
                               b.agent.local_credentials().password);
    (void)b.agent.start_checks(net.now, role_b, a.agent.local_credentials().ufrag,
                               a.agent.local_credentials().password);
    flush();
  }

  void flush() {
    for (auto& node : nodes_) {
      while (auto r = node->agent.poll_stream_request()) stream_request(*node, *r);
      while (auto t = node->agent.poll_transmit()) send_on(*node, t->via, t->to, std::move(t->bytes));
      while (auto e = node->agent.poll_event()) {
        if (e->kind == AgentEvent::Kind::state) node->states.push_back({net.now, e->state});
        if (e->kind == AgentEvent::Kind::gathering_done) node->gathered = true;
        if (e->kind == AgentEvent::Kind::path_changed) ++node->path_changes;
        if (e->kind == AgentEvent::Kind::moved) node->moved.push_back({net.now, e->state});
      }
    }
  }

  // Runs the world until `until` returns true or `limit` of simulated time passes.
  bool run(Duration limit, const std::function<bool()>& until = [] { return false; }) {
    const TimePoint end = net.now + limit;
    while (!until()) {
      std::optional<TimePoint> next = net.next_arrival();
      for (auto& node : nodes_) {
        if (auto d = node->agent.next_deadline(net.now); d && (!next || *d < *next)) next = *d;
      }
      if (!next || *next > end) {
        net.now = end;
        return until();
      }
      net.now = std::max(net.now, *next);
      net.deliver();
      for (auto& node : nodes_) {
        if (auto d = node->agent.next_deadline(net.now); d && *d <= net.now) node->agent.handle_timeout(net.now);
      }
      flush();
    }
    return true;
  }

  // Sends one application datagram from `node` over its selected pair.
  bool send_data(Node& node, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> scratch;
    auto route = node.agent.route(payload, scratch);
    if (!route) return false;
    send_on(node, route->via, route->to, std::vector<std::uint8_t>(route->bytes.begin(), route->bytes.end()));
    return true;
  }

  // The server ends every stream to `server`: its allocations go at once, and each client
  // hears of it one trip later.
  void drop_streams(const Address& server) {
    for (auto& stream : streams_) {
      if (stream->server != server || !stream->up || stream->ended) continue;
      stream->ended = true;
      stream->turn->stream_closed(stream->connection);
      SimStream* s = stream.get();
      net.schedule(net.latency, [this, s] {
        s->node->agent.handle_stream_event(net.now, s->number,
                                           {StreamEvent::Kind::closed, Error("read: connection reset by peer"), {}});
      });
    }
  }

  // Streams the agents asked for, and how many are open now.
  std::size_t streams_asked() const { return streams_.size(); }
  std::size_t streams_open() const {
    return static_cast<std::size_t>(
        std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s->up && !s->ended; }));
  }

 private:
  struct SimStream {
    Node* node = nullptr;
    std::uint32_t number = 0;
    Address server;
    TurnServerSim* turn = nullptr;
    Address connection;  // how the server knows it
    StreamDecoder at_client;
    StreamDecoder at_server;
    bool up = false;
    bool ended = false;
  };

  SimStream* stream_of(const Node& node, std::uint32_t number) {
    for (auto& s : streams_) {
      if (s->node == &node && s->number == number) return s.get();
    }
    return nullptr;
  }

  void send_on(Node& node, const TransportHandle& via, const Address& to, std::vector<std::uint8_t> bytes) {
    if (via.is_udp()) {
      net.send(via.local, to, std::move(bytes));
      return;
    }
    SimStream* s = stream_of(node, via.stream);
    if (s == nullptr || !s->up || s->ended) return;
    carry(*s, bytes, /*to_server=*/true);
  }

  void stream_request(Node& node, const StreamRequest& request) {
    if (request.kind == StreamRequest::Kind::close) {
      SimStream* s = stream_of(node, request.stream);
      if (s == nullptr || s->ended) return;
      s->ended = true;
      if (s->up) net.schedule(net.latency, [s] { s->turn->stream_closed(s->connection); });
      return;
    }
    streams_.push_back(std::make_unique<SimStream>());
    SimStream* s = streams_.back().get();
    s->node = &node;
    s->number = request.stream;
    s->server = request.server;
    const auto server = stream_servers.find(request.server);
    const Duration round_trip = 2 * net.latency;
    if (server == stream_servers.end()) {
      net.schedule(round_trip, [this, s] {
        if (s->ended) return;
        s->ended = true;
        s->node->agent.handle_stream_event(net.now, s->number,
                                           {StreamEvent::Kind::closed, Error("dial tcp: connection refused"), {}});
      });
      return;
    }
    if (stream_blackholed && stream_blackholed(request.server)) return;
    s->turn = server->second.turn;
    net.schedule(server->second.tls ? 2 * round_trip : round_trip, [this, s] {
      if (s->ended) return;
      s->up = true;
      s->connection = s->turn->accept_stream([this, s](std::vector<std::uint8_t> message) {
        if (!s->ended) carry(*s, message, /*to_server=*/false);
      });
      s->node->agent.handle_stream_event(net.now, s->number, {StreamEvent::Kind::open, std::nullopt, s->server});
    });
  }

  // One message onto the stream, framed as a stream carries it and cut into segments that
  // arrive in order after the latency.
  void carry(SimStream& s, wire::Bytes message, bool to_server) {
    std::vector<std::uint8_t> framed;
    if (!append_stream_frame(message, framed)) return;
    for (std::size_t at = 0; at < framed.size(); at += stream_segment) {
      const auto end = std::min(framed.size(), at + stream_segment);
      std::vector<std::uint8_t> segment(framed.begin() + static_cast<std::ptrdiff_t>(at),
                                        framed.begin() + static_cast<std::ptrdiff_t>(end));
      net.schedule(net.latency, [this, &s, to_server, segment = std::move(segment)] {
        if (s.ended) return;
        if (to_server) {
          take_segment(s.at_server, segment, [&](wire::Bytes m) {
            s.turn->stream_message(s.connection, std::vector<std::uint8_t>(m.begin(), m.end()));
          });
          return;
        }
        take_segment(s.at_client, segment, [&](wire::Bytes m) {
          if (auto data = s.node->agent.handle_datagram(net.now, TransportHandle::stream_of(s.number), s.server, m)) {
            s.node->received.emplace_back(data->begin(), data->end());
          }
        });
      });
    }
  }

  void take_segment(StreamDecoder& decoder, wire::Bytes segment, const std::function<void(wire::Bytes)>& each) {
    while (!segment.empty()) {
      const auto fed = decoder.feed(segment);
      if (fed == 0) {
        ++streams_out_of_step;
        return;
      }
      segment = segment.subspan(fed);
      for (;;) {
        auto message = decoder.next();
        if (!message) {
          ++streams_out_of_step;
          return;
        }
        if (!*message) break;
        each(**message);
      }
    }
  }

  std::vector<std::unique_ptr<SimStream>> streams_;
  unsigned seed_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace parlox::ice::sim
