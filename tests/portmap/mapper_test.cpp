// The mapping's life on a simulated LAN with a driven clock: a router that speaks PCP,
// NAT-PMP or UPnP IGD (or nothing), answering at once, restarting and refusing on cue.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "portmap/mapper.hpp"
#include "portmap/natpmp.hpp"
#include "portmap/pcp.hpp"

namespace parlox::portmap {
namespace {

const net::IpAddress kGateway = net::IpAddress::v4({10, 0, 1, 1});
const net::Endpoint kBase = net::Endpoint::v4({10, 0, 1, 2}, 40000);
const net::IpAddress kOutside = net::IpAddress::v4({11, 11, 0, 1});

// A router without sockets or a clock: the time is passed in and each answer is returned at once.
// The simulation holds a reference to it, so a test can change these fields midway and the next
// request sees it.
struct Router {
  bool pcp = true;
  bool natpmp = true;
  bool upnp = false;
  bool silent = false;  // drops every request
  bool refuse = false;
  int refuse_upnp = 0;  // UPnP requests still to refuse
  net::IpAddress outside = kOutside;
  TimePoint booted{};
  std::uint16_t next_port = 50000;
  // Internal port to external port, one table for every protocol as a real router keeps.
  std::map<std::uint16_t, std::uint16_t> mappings;
  int requests = 0;
  int deletes = 0;

  // The simulation starts at one hour and `booted` at zero, so the first answer says 3600. After a
  // restart 100 s later the count begins again, and a renewal 200 s after that reads 200 where
  // 3900 was due. This drop is how a client learns of the restart.
  std::uint32_t epoch(TimePoint now) const {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<seconds>(now - booted).count());
  }
  std::uint16_t map(std::uint16_t internal) {
    // An internal port that is already mapped keeps its external port, whichever protocol asks
    // again. The first call for 40000 gives 50000 and moves next_port to 50001; a second call
    // gives 50000 again.
    auto [it, added] = mappings.try_emplace(internal, next_port);
    if (added) ++next_port;
    return it->second;
  }
  void restart(TimePoint now) {
    booted = now;
    mappings.clear();
    // Moves past the ports handed out before, so a mapping made anew is visibly different: after
    // one mapping, 50001 becomes 50101.
    next_port += 100;
  }

  std::optional<std::vector<std::uint8_t>> answer(TimePoint now, net::Bytes request) {
    // Counted before the silent check, so the tests can count asks that nobody answers.
    ++requests;
    if (silent || request.empty()) return std::nullopt;
    // The first byte is the version in both protocols, which share one port, so it decides how the
    // rest is read.
    if (request[0] == pcp::kVersion) {
      // A router that knows only NAT-PMP answers a PCP request with its own "unsupported version",
      // which tells the mapper at once to stop asking for PCP. One that speaks neither says
      // nothing, and the mapper has to time out.
      if (!pcp) return natpmp ? std::optional(natpmp::Response{.opcode = natpmp::Opcode::map_udp,
                                                               .result = natpmp::ResultCode::unsupported_version,
                                                               .seconds_since_start = epoch(now)}
                                                  .emit())
                              : std::nullopt;
      auto r = pcp::MapRequest::parse(request).value();
      pcp::Response out{pcp::Opcode::map, pcp::ResultCode::success, r.lifetime, epoch(now),
                        pcp::MapAnswer{r.nonce, r.protocol, r.internal_port, {outside, 0}}};
      // Tested before the lifetime, so a refusing router refuses deletes as well. The external
      // port stays 0 unless a mapping is granted below.
      if (refuse) {
        out.result = pcp::ResultCode::not_authorized;
      } else if (r.lifetime == 0) {
        // Counts delete requests, not entries removed: a second delete for the same internal port
        // finds nothing to erase and is still counted.
        ++deletes;
        mappings.erase(r.internal_port);
      } else {
        out.map->external.port = map(r.internal_port);
      }
      return out.emit();
    }
    if (!natpmp) return std::nullopt;
    // The two-byte NAT-PMP request asks for the outside address and nothing else. It is answered
    // even when `refuse` is set, so the refusal reaches the mapper through the map request.
    if (request.size() == 2) {
      return natpmp::Response{.opcode = natpmp::Opcode::external_address, .seconds_since_start = epoch(now),
                              .external_ip = outside}
          .emit();
    }
    auto r = natpmp::MapRequest::parse(request).value();
    natpmp::Response out{.opcode = natpmp::Opcode::map_udp, .seconds_since_start = epoch(now),
                         .internal_port = r.internal_port, .lifetime = r.lifetime};
    if (refuse) {
      out.result = natpmp::ResultCode::not_authorized;
    } else if (r.lifetime == 0) {
      ++deletes;
      mappings.erase(r.internal_port);
    } else {
      out.external_port = map(r.internal_port);
    }
    return out.emit();
  }

  Result<UpnpGrant> upnp_answer(const UpnpRequest& request) {
    ++requests;
    if (!upnp || silent) return fail_with("upnp: no router answered discovery");
    // The counter drops only while it is above zero, so a value of 1 refuses exactly one request
    // and lets the next through. When `refuse` is set, the short circuit leaves the counter alone.
    if (refuse || (refuse_upnp > 0 && refuse_upnp--)) return fail_with("upnp: AddPortMapping: 606 Action not authorized");
    if (request.kind == UpnpRequest::Kind::remove) {
      ++deletes;
      mappings.erase(request.internal_port);
      return UpnpGrant{};
    }
    return UpnpGrant{{outside, map(request.internal_port)}, request.lease_seconds};
  }
};

class MapperSim {
 public:
  MapperSim(Router& router, MapperTiming timing = {}, bool with_upnp = true)
      : router_(router), mapper_(config(timing, with_upnp)) {}

  // Static because it runs in the initialiser list, before mapper_ exists.
  static MapperConfig config(MapperTiming timing, bool with_upnp) {
    MapperConfig c{.base = kBase, .gateway = kGateway, .upnp = with_upnp, .timing = timing};
    c.random = [](std::span<std::uint8_t> out) -> Result<void> {
      // Each draw gives the same bytes, so a 12-byte nonce is A0 to AB in every run. The test that
      // forges answers depends on it.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
      return {};
    };
    return c;
  }

  // Carries what the mapper sends to the router and back, at once.
  void pump() {
    // An answer can make the mapper queue another request, so the rounds go on until one in which
    // nothing was sent. Events are collected in each round, the last included, but do not
    // themselves call for another.
    for (bool moved = true; moved;) {
      moved = false;
      while (auto t = mapper_.poll_transmit()) {
        moved = true;
        EXPECT_EQ(t->to, (net::Endpoint{kGateway, 5351}));
        // With no answer nothing is handed in, and only the mapper's own timer can move it on.
        if (auto a = router_.answer(now, t->bytes)) mapper_.handle_datagram(now, {kGateway, 5351}, *a);
      }
      while (auto u = mapper_.poll_upnp()) {
        moved = true;
        // A cancel expects no result, so the router is not asked and handle_upnp is not called for
        // it.
        if (u->kind == UpnpRequest::Kind::cancel) continue;
        mapper_.handle_upnp(now, u->id, router_.upnp_answer(*u));
      }
      while (auto e = mapper_.poll_event()) events.push_back(*e);
    }
  }

  void start() {
    mapper_.start(now);
    pump();
  }
  // Runs the mapper's timers until `until`.
  void run_until(TimePoint until) {
    for (int rounds = 0;; ++rounds) {
      // Time jumps from one deadline to the next, so hours pass in a few steps and each timer
      // fires exactly when due. A deadline equal to `until` is still handled; only later ones are
      // left.
      const auto d = mapper_.next_deadline();
      if (!d || *d > until) break;
      // A deadline equal to `now` is allowed, as one timeout may leave more work for the same
      // instant. One in the past, or more than 100000 rounds, means time would never reach
      // `until`, and the test fails instead of hanging.
      if (rounds > 100000 || *d < now) {
        ADD_FAILURE() << "the mapper's deadline does not move on";
        break;
      }
      now = std::max(now, *d);
      mapper_.handle_timeout(now);
      pump();
    }
    now = until;
  }
  void run_for(Duration d) { run_until(now + d); }
  void close() {
    // Deletes answered at once are dealt with in the pump; the run that follows gives unanswered
    // ones the whole close budget for their resends.
    mapper_.close(now);
    pump();
    run_until(now + mapper_.config().timing.close_budget);
  }

  Mapper& mapper() { return mapper_; }
  std::vector<MapperEvent::Kind> kinds() const {
    std::vector<MapperEvent::Kind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }

  // One hour and not zero, so that a router booted at zero has a count that can fall when it
  // restarts.
  TimePoint now{std::chrono::hours(1)};
  std::vector<MapperEvent> events;

 private:
  Router& router_;
  Mapper mapper_;
};

using Kind = MapperEvent::Kind;

TEST(Mapper, EachProtocolMapsAndDeletesAtClose) {
  struct Case {
    std::string name;
    Router router;
    Protocol expected;
  };
  std::vector<Case> cases{
      {"PCP and NAT-PMP: PCP comes first", Router{}, Protocol::pcp},
      {"NAT-PMP only: PCP is told it is not spoken", Router{.pcp = false}, Protocol::natpmp},
      {"UPnP IGD only", Router{.pcp = false, .natpmp = false, .upnp = true}, Protocol::upnp},
  };
  // By reference and not const: the simulation changes the case's own router, and its table is
  // examined after the close.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapperSim sim(c.router);
    sim.start();
    ASSERT_TRUE(sim.mapper().mapping());
    EXPECT_EQ(sim.mapper().mapping()->protocol, c.expected);
    // 50000 is the first port the router gives out, and it stays the answer even if a second
    // protocol asks, since both share one table.
    EXPECT_EQ(sim.mapper().mapping()->external, (net::Endpoint{kOutside, 50000}));
    EXPECT_TRUE(sim.mapper().settled(sim.now));
    EXPECT_EQ(sim.kinds(), std::vector{Kind::mapped});
    sim.close();
    EXPECT_TRUE(sim.mapper().closed(sim.now));
    EXPECT_TRUE(c.router.mappings.empty()) << "left on the router: " << c.router.mappings.size();
  }
}

TEST(Mapper, NoRouterCostsOnlyTheQuietBudget) {
  Router router{.silent = true};
  MapperTiming timing;
  MapperSim sim(router, timing);
  sim.start();
  // The router that drops the datagrams also fails the UPnP request at once, and that alone must
  // not settle the mapper while the other ways are still open.
  EXPECT_FALSE(sim.mapper().settled(sim.now));
  // Together with the next step this tests the exact edge: not settled 1 ms before the budget
  // ends, settled at the very moment it does.
  sim.run_for(timing.quiet_budget - milliseconds(1));
  EXPECT_FALSE(sim.mapper().settled(sim.now));
  sim.run_for(milliseconds(1));
  EXPECT_TRUE(sim.mapper().settled(sim.now));
  EXPECT_TRUE(sim.events.empty());
  // The asks go on in the background, then end with a reason for each way.
  sim.run_for(seconds(10));
  ASSERT_EQ(sim.kinds(), std::vector{Kind::none});
  EXPECT_EQ(sim.events[0].why, "PCP: no answer; NAT-PMP: no answer; UPnP IGD: upnp: no router answered discovery");
  // RFC 6886's schedule: 0, 250, 750, 1750 ms; PCP the same; NAT-PMP asks twice each time.
  EXPECT_EQ(router.requests, 4 + 8 + 1);
  // No timer is left, so after the last way has ended the mapper does not wake again by itself.
  EXPECT_FALSE(sim.mapper().next_deadline());
}

TEST(Mapper, AnsweringRouterGetsTheLongerBudget) {
  // Discovery heard a router, but no mapping has come yet: gathering waits for it, up to
  // the answering budget.
  Router router{.silent = true};
  MapperTiming timing;
  MapperSim sim(router, timing);
  sim.start();
  // The budget is counted from the start, not from the moment the router is heard. The next run
  // ends 20 ms after the quiet budget, where the mapper must still wait, and the one after it ends
  // at the start plus the answering budget.
  sim.run_for(milliseconds(20));
  sim.mapper().router_seen(sim.now);
  sim.run_for(timing.quiet_budget);
  EXPECT_FALSE(sim.mapper().settled(sim.now));
  sim.run_until(TimePoint(std::chrono::hours(1)) + timing.answering_budget);
  EXPECT_TRUE(sim.mapper().settled(sim.now));
  // A router heard only after the quiet budget does not make gathering wait again.
  Router late{.silent = true};
  MapperSim other(late, timing);
  other.start();
  other.run_for(timing.quiet_budget);
  other.mapper().router_seen(other.now);
  EXPECT_TRUE(other.mapper().settled(other.now));
}

TEST(Mapper, RefusingRouterEndsWithTheReasons) {
  Router router{.upnp = true, .refuse = true};
  MapperSim sim(router);
  sim.start();
  // Settled without any time passing: once each way has its refusal, there is nothing left to wait
  // for.
  EXPECT_TRUE(sim.mapper().settled(sim.now));
  ASSERT_EQ(sim.kinds(), std::vector{Kind::none});
  EXPECT_EQ(sim.events[0].why,
            "PCP: NOT_AUTHORIZED; NAT-PMP: Not Authorized/Refused; UPnP IGD: upnp: AddPortMapping: 606 Action not authorized");
  EXPECT_FALSE(sim.mapper().mapping());
}

TEST(Mapper, RenewsAtHalfTheLifetime) {
  Router router;
  // UPnP is left out below, so that the request counts hold only PCP's and NAT-PMP's asks.
  MapperTiming timing{.lifetime_seconds = 600};
  MapperSim sim(router, timing, false);
  sim.start();
  const int asked = router.requests;
  // Half of 600 s is 300 s: at 299 s there is no new request, and one second later exactly one.
  sim.run_for(seconds(299));
  EXPECT_EQ(router.requests, asked);
  sim.run_for(seconds(1));
  EXPECT_EQ(router.requests, asked + 1) << "one PCP renewal";
  // Hours later the mapping still stands, renewed every five minutes, and never changed.
  sim.run_for(std::chrono::hours(3));
  // Three hours are 10800 s, which at one renewal every 300 s makes 36 more.
  EXPECT_EQ(router.requests, asked + 1 + 36);
  EXPECT_EQ(sim.kinds(), std::vector{Kind::mapped});
  ASSERT_TRUE(sim.mapper().mapping());
}

TEST(Mapper, RouterRestartMapsAgain) {
  struct Case {
    std::string name;
    Router router;
  };
  std::vector<Case> cases{{"PCP: the epoch goes back", Router{}}, {"NAT-PMP: seconds since start go back", Router{.pcp = false}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapperTiming timing{.lifetime_seconds = 600};
    MapperSim sim(c.router, timing, false);
    sim.start();
    const auto first = sim.mapper().mapping()->external;
    // The restart falls at 100 s and the next run ends at 300 s, just when the renewal is due. The
    // mapper hears nothing in between, so the answer to that renewal is its first sign of the
    // restart.
    sim.run_for(seconds(100));
    c.router.restart(sim.now);
    // The renewal finds the router new, and the router gives the mapping another port.
    sim.run_for(seconds(200));
    ASSERT_TRUE(sim.mapper().mapping());
    EXPECT_NE(sim.mapper().mapping()->external, first);
    EXPECT_EQ(c.router.mappings.size(), 1u);
    // There is no `lost` between the two: the old mapping is replaced in one step, so a user of
    // the events never sees a gap.
    EXPECT_EQ(sim.kinds(), (std::vector{Kind::mapped, Kind::changed}));
    EXPECT_EQ(sim.events[1].mapping.external, sim.mapper().mapping()->external);
  }
}

TEST(Mapper, AnnounceAfterRestartRenewsAtOnce) {
  Router router;
  MapperTiming timing{.lifetime_seconds = 600};
  MapperSim sim(router, timing, false);
  sim.start();
  sim.run_for(seconds(100));
  router.restart(sim.now);
  const int asked = router.requests;
  // An announcement with epoch 0 and no mapping in it. It is handed in at 100 s, long before the
  // renewal due at 300 s, so the single request counted below can only be its doing.
  pcp::Response announce{pcp::Opcode::announce, pcp::ResultCode::success, 0, 0, std::nullopt};
  sim.mapper().handle_datagram(sim.now, {kGateway, 5351}, announce.emit());
  sim.pump();
  EXPECT_EQ(router.requests, asked + 1);
  EXPECT_EQ(router.mappings.size(), 1u);
}

TEST(Mapper, UnrenewedMappingIsLostAndAskedAgain) {
  Router router;
  MapperTiming timing{.lifetime_seconds = 60};
  MapperSim sim(router, timing, false);
  sim.start();
  router.silent = true;
  // Timers due at exactly 60 s still fire in this run, so the expiry of the mapping falls inside
  // it. The renewals tried from 30 s on all met silence.
  sim.run_for(seconds(60));
  EXPECT_EQ(sim.kinds(), (std::vector{Kind::mapped, Kind::lost}));
  EXPECT_FALSE(sim.mapper().mapping());
  // The router is back: the new asks map again.
  router.silent = false;
  sim.run_for(seconds(1));
  EXPECT_EQ(sim.kinds(), (std::vector{Kind::mapped, Kind::lost, Kind::mapped}));
}

TEST(Mapper, FailedUpnpRenewalMapsAgain) {
  Router router{.pcp = false, .natpmp = false, .upnp = true};
  MapperSim sim(router, {.lifetime_seconds = 600});
  sim.start();
  const auto first = sim.mapper().mapping()->external;
  // The router restarted and refuses the renewal; asking afresh maps again.
  router.restart(sim.now);
  // The renewal at 300 s uses up this one refusal, so the request that follows it is granted. The
  // restart has moved the ports on, and so the new mapping is 50101 where the first was 50000.
  router.refuse_upnp = 1;
  sim.run_for(seconds(300));
  ASSERT_TRUE(sim.mapper().mapping());
  EXPECT_NE(sim.mapper().mapping()->external, first);
  // The failed renewal is not reported as a loss, because the fresh mapping comes at the same
  // instant.
  EXPECT_EQ(sim.kinds(), (std::vector{Kind::mapped, Kind::changed}));
  EXPECT_EQ(router.mappings.size(), 1u);
}

TEST(Mapper, NatBehindNatGivesNoMapping) {
  // One address from each range a router can have when it sits behind another NAT: 192.168/16, the
  // shared carrier range 100.64/10, 172.16/12 and 10/8. The router grants the mapping each time,
  // so the address is the only ground for turning it down.
  for (const auto* outside : {"192.168.1.10", "100.64.3.4", "172.20.0.1", "10.9.9.9"}) {
    SCOPED_TRACE(outside);
    Router router{.upnp = true, .outside = net::IpAddress::parse(outside).value()};
    MapperSim sim(router);
    sim.start();
    EXPECT_FALSE(sim.mapper().mapping());
    ASSERT_EQ(sim.kinds(), std::vector{Kind::none});
    EXPECT_NE(sim.events[0].why.find(std::string("the outside address ") + outside + " is not public"),
              std::string::npos)
        << sim.events[0].why;
    // What the router made anyway goes at close.
    sim.close();
    EXPECT_TRUE(router.mappings.empty());
  }
}

TEST(Mapper, AnswersFromElsewhereOrForAnotherMappingAreIgnored) {
  // Silent, so the asks stay open and the only answers the mapper gets are the ones handed in
  // below.
  Router router{.silent = true};
  MapperSim sim(router, {}, false);
  sim.start();
  pcp::Response forged{pcp::Opcode::map, pcp::ResultCode::success, 7200, 1,
                       pcp::MapAnswer{{}, 17, kBase.port, net::Endpoint::v4({203, 0, 113, 66}, 1234)}};
  // The right nonce from another address, or the gateway's address from another port.
  forged.map->nonce = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
  sim.mapper().handle_datagram(sim.now, net::Endpoint::v4({10, 0, 1, 99}, 5351), forged.emit());
  sim.mapper().handle_datagram(sim.now, {kGateway, 5350}, forged.emit());
  // From the gateway, with a wrong nonce or another internal port.
  auto wrong_nonce = forged;
  // One changed bit is enough. The copy leaves `forged` as it was, for the last step.
  wrong_nonce.map->nonce[0] ^= 1;
  sim.mapper().handle_datagram(sim.now, {kGateway, 5351}, wrong_nonce.emit());
  auto other_port = forged;
  // The nonce is right here and the port is not; this is counted under wrong_nonce too, hence the
  // 2 below.
  other_port.map->internal_port = 40001;
  sim.mapper().handle_datagram(sim.now, {kGateway, 5351}, other_port.emit());
  // Garbage from the gateway.
  sim.mapper().handle_datagram(sim.now, {kGateway, 5351}, std::vector<std::uint8_t>{2, 0x81, 0});
  sim.pump();
  EXPECT_FALSE(sim.mapper().mapping());
  EXPECT_TRUE(sim.events.empty());
  // Five datagrams went in and five are accounted for, 2 + 2 + 1, so each was dropped once and for
  // the reason intended.
  EXPECT_EQ(sim.mapper().drops().not_gateway, 2u);
  EXPECT_EQ(sim.mapper().drops().wrong_nonce, 2u);
  EXPECT_EQ(sim.mapper().drops().malformed, 1u);
  // The real answer still maps.
  sim.mapper().handle_datagram(sim.now, {kGateway, 5351}, forged.emit());
  sim.pump();
  // The very message refused before from other senders is taken from the gateway, which also shows
  // that the dropped answers did not end the open ask.
  ASSERT_TRUE(sim.mapper().mapping());
  EXPECT_EQ(sim.mapper().mapping()->external, net::Endpoint::v4({203, 0, 113, 66}, 1234));
}

TEST(Mapper, CloseDeletesWhatEveryWayWasGranted) {
  // The router answers UPnP only after PCP has mapped: that grant is held and deleted too.
  Router router{.upnp = true};
  MapperSim sim(router);
  sim.start();
  EXPECT_EQ(sim.mapper().mapping()->protocol, Protocol::pcp);
  // Only the difference across the close counts, so a delete sent earlier would not help the test
  // pass.
  const int deletes_before = router.deletes;
  sim.close();
  EXPECT_GE(router.deletes - deletes_before, 2) << "PCP, NAT-PMP (and UPnP when it was granted)";
  // The count alone would not show this: the protocols share one entry for the port, so the first
  // delete empties the table and the others are still counted.
  EXPECT_TRUE(router.mappings.empty());
  EXPECT_TRUE(sim.mapper().closed(sim.now));
  EXPECT_FALSE(sim.mapper().next_deadline());
}

TEST(Mapper, CloseWithoutAnswersEndsWithinItsBudget) {
  Router router;
  MapperTiming timing;
  MapperSim sim(router, timing, false);
  sim.start();
  router.silent = true;
  // Calls the mapper directly, because the simulation's close() also runs out the budget and would
  // hide the state in between, where the deletes are sent and unanswered.
  sim.mapper().close(sim.now);
  sim.pump();
  EXPECT_FALSE(sim.mapper().closed(sim.now));
  sim.run_for(timing.close_budget);
  // Closed although no delete was confirmed: the budget bounds the wait, and what is left on the
  // router is then up to the mapping's lifetime.
  EXPECT_TRUE(sim.mapper().closed(sim.now));
  EXPECT_FALSE(sim.mapper().next_deadline());
}

}  // namespace
}  // namespace parlox::portmap
