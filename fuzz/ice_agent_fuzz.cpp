// The ICE agent as a whole, on a network the fuzzer runs: two agents (ours with a STUN and
// a TURN server, its peer with host candidates only) whose datagrams wait in flight until
// the input delivers, corrupts, replays or drops them, while it also moves the clock,
// injects datagrams of its own (some of them checks that pass MESSAGE-INTEGRITY, so that
// they reach the role and nomination logic), adds candidates, sends data and closes.
//
// What must hold whatever happens: no crash or sanitizer report, and an agent that says
// it is connected or completed has a selected pair to send on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ice/agent.hpp"
#include "ice/sim.hpp"
#include "in_flight.hpp"
#include "input.hpp"

using namespace parlox::ice;
using parlox::fuzz::Input;

namespace {

const Address kStun = sim::ip4(192, 0, 2, 1, 3478);
const Address kTurn = sim::ip4(192, 0, 2, 2, 3478);
const Address kStranger = sim::ip4(203, 0, 113, 9, 4000);
constexpr int kMaxSteps = 2000;

struct Datagram {
  Address from;
  Address to;
  std::vector<std::uint8_t> bytes;
};

struct Side {
  std::unique_ptr<Agent> agent;
  std::vector<Address> bases;
  bool owns(const Address& a) const { return std::find(bases.begin(), bases.end(), a) != bases.end(); }
};

class Harness {
 public:
  explicit Harness(Input& in) : in_(in) {
    net_.latency = Duration::zero();
    net_.now = now_;
    sim::add_stun_server(net_, kStun);

    AgentConfig ours;
    ours.stun_servers = {kStun};
    ours.turn_servers = {TurnServer{kTurn, "user", "pass"}};
    ours.random = seeded(1);
    a_.bases = {sim::ip4(10, 0, 0, 1, 5000), *Address::parse("[fd00::1]:5000")};
    a_.agent = make(std::move(ours));

    AgentConfig peer;
    peer.gather_srflx = false;
    peer.gather_relay = false;
    peer.random = seeded(2);
    b_.bases = {sim::ip4(10, 0, 1, 1, 6000)};
    b_.agent = make(std::move(peer));

    // Whatever the servers send towards an agent's address waits in flight too.
    for (Side* side : {&a_, &b_}) {
      for (const auto& base : side->bases) {
        net_.attach(base, [this](const Address& to, const Address& from, std::vector<std::uint8_t> bytes) {
          in_flight_.hold({from, to, std::move(bytes)});
        });
      }
    }
    (void)a_.agent->start_gathering(now_, a_.bases);
    (void)b_.agent->start_gathering(now_, b_.bases);
    signal();
    // Both controlling, both controlled, or one of each: the first byte decides.
    const auto roles = in_.u8();
    const Role role_a = (roles & 1) != 0 ? Role::controlled : Role::controlling;
    const Role role_b = (roles & 2) != 0 ? Role::controlled : Role::controlling;
    (void)a_.agent->start_checks(now_, role_a, b_.agent->local_credentials().ufrag,
                                 b_.agent->local_credentials().password);
    (void)b_.agent->start_checks(now_, role_b, a_.agent->local_credentials().ufrag,
                                 a_.agent->local_credentials().password);
    flush();
  }

  void run() {
    for (int step = 0; step < kMaxSteps && !in_.empty(); ++step) {
      switch (in_.u8() % 11) {
        case 0: deliver(in_flight_.take()); break;
        case 1: deliver(in_flight_.corrupt(in_flight_.take())); break;
        case 2: (void)in_flight_.take(); break;
        case 3: deliver(in_flight_.peek()); break;  // a replay: the datagram stays in flight
        case 4: advance(); break;
        case 5: deliver(raw()); break;
        case 6: deliver(forged_check()); break;
        case 7: send_data(in_.flag() ? a_ : b_); break;
        case 8: signal(); break;
        case 9: add_candidate(); break;
        case 10: (in_.flag() ? a_ : b_).agent->close(now_); break;
      }
      flush();
      check(a_);
      check(b_);
    }
  }

 private:
  static RandomFill seeded(unsigned seed) {
    auto rng = std::make_shared<std::mt19937_64>(seed);
    return [rng](std::span<std::uint8_t> out) -> parlox::Result<void> {
      for (auto& b : out) b = static_cast<std::uint8_t>((*rng)());
      return {};
    };
  }
  static std::unique_ptr<Agent> make(AgentConfig config) {
    auto agent = Agent::create(std::move(config));
    if (!agent) std::abort();
    return std::make_unique<Agent>(std::move(*agent));
  }


  Address pick_source() {
    switch (in_.u8() % 6) {
      case 0: return b_.bases[0];
      case 1: return a_.bases[0];
      case 2: return kStun;
      case 3: return kTurn;
      case 4: return Address{kTurn.ip, static_cast<std::uint16_t>(50000 + in_.u8() % 4)};  // a relayed address
      default: return kStranger;
    }
  }
  Address pick_local(const Side& side) { return side.bases[in_.pick(side.bases.size())]; }

  std::optional<Datagram> raw() {
    const Address from = pick_source();
    return Datagram{from, pick_local(a_), in_.bytes()};
  }

  // A check towards our agent that its password accepts, with the fields chosen by the
  // input: what a peer (or a peer gone wrong) may send after the credentials are exchanged.
  std::optional<Datagram> forged_check() {
    stun::Message m;
    m.message_class = static_cast<stun::Class>(in_.u8() % 4);
    for (auto& b : m.transaction_id) b = in_.u8();
    const auto fields = in_.u8();
    const auto& ours = a_.agent->local_credentials();
    const auto& theirs = b_.agent->local_credentials();
    m.username = (fields & 1) != 0 ? ours.ufrag + ":" + theirs.ufrag : theirs.ufrag + ":" + ours.ufrag;
    if ((fields & 2) != 0) m.priority = in_.u32();
    if ((fields & 4) != 0) m.ice_controlling = in_.u64();
    if ((fields & 8) != 0) m.ice_controlled = in_.u64();
    m.use_candidate = (fields & 16) != 0;
    if ((fields & 32) != 0) m.error_code = stun::ErrorCode{static_cast<std::uint16_t>(300 + in_.u16() % 400), "x"};
    if ((fields & 64) != 0) m.xor_mapped_address = pick_source();
    // An answer is sealed with the peer's password, a request with ours.
    const auto key = IntegrityKey::short_term(m.message_class == stun::Class::request ? ours.password
                                                                                     : theirs.password);
    auto bytes = stun::emit(m, {.integrity = &key, .fingerprint = (fields & 128) == 0});
    if (!bytes) return std::nullopt;
    const Address from = pick_source();
    return Datagram{from, pick_local(a_), std::move(*bytes)};
  }

  void deliver(std::optional<Datagram> d) {
    if (!d) return;
    for (Side* side : {&a_, &b_}) {
      if (side->owns(d->to)) {
        (void)side->agent->handle_datagram(now_, d->to, d->from, d->bytes);
        return;
      }
    }
    // A server's address, or a relayed one: the simulated servers answer at once, and
    // what they send waits in flight.
    net_.now = now_;
    net_.send(d->from, d->to, std::move(d->bytes));
    net_.deliver();
  }

  void advance() {
    now_ += milliseconds(in_.u16() % 4096) * (in_.flag() ? 10 : 1);
    for (Side* side : {&a_, &b_}) {
      if (auto due = side->agent->next_deadline(now_); due && *due <= now_) side->agent->handle_timeout(now_);
    }
  }

  void send_data(Side& side) {
    std::vector<std::uint8_t> scratch;
    const auto payload = in_.bytes();
    auto route = side.agent->route(payload, scratch);
    if (!route) return;
    in_flight_.hold({route->via.local, route->to, std::vector<std::uint8_t>(route->bytes.begin(), route->bytes.end())});
  }

  // The candidates found so far go to the other side, as the signalling channel would.
  void signal() {
    for (const auto& c : a_.agent->local_candidates()) (void)b_.agent->add_remote_candidate(now_, c);
    for (const auto& c : b_.agent->local_candidates()) (void)a_.agent->add_remote_candidate(now_, c);
  }

  void add_candidate() {
    Candidate c;
    c.type = static_cast<CandidateType>(in_.u8() % 4);
    c.transport = in_.u8() % 8 == 0 ? Transport::tcp : Transport::udp;
    c.component = static_cast<std::uint16_t>(1 + in_.u8() % 2);
    c.priority = in_.u32();
    c.address = pick_source();
    c.foundation = std::to_string(in_.u8());
    if (c.type != CandidateType::host) c.related = pick_source();
    (void)a_.agent->add_remote_candidate(now_, c);
  }

  void flush() {
    for (Side* side : {&a_, &b_}) {
      while (auto t = side->agent->poll_transmit()) in_flight_.hold({t->via.local, t->to, std::move(t->bytes)});
      while (side->agent->poll_event()) {
      }
    }
  }

  static void check(const Side& side) {
    const auto state = side.agent->state();
    if ((state == ConnectionState::connected || state == ConnectionState::completed) &&
        !side.agent->selected_pair()) {
      std::fprintf(stderr, "agent reports %s without a selected pair\n", std::string(to_string(state)).c_str());
      std::abort();
    }
  }

  Input& in_;
  TimePoint now_{seconds(1000)};
  sim::Network net_;
  sim::TurnServerSim turn_{net_, kTurn};
  Side a_;
  Side b_;
  parlox::fuzz::InFlight<Datagram> in_flight_{in_};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  // The TURN server lives as long as one input: allocations do not carry over.
  Harness harness(in);
  harness.run();
  return 0;
}
