// The agent on real loopback sockets: dial and accept, datagrams both ways, the read
// deadline, close, the order of the handlers' calls, and the two ways a read gets its
// datagram (already waiting, or waited for on the socket).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <thread>

#include "coturn.hpp"
#include "loopback.hpp"
#include "support/coroutine_test.hpp"

namespace parlox::ice {
namespace {

using parlox::testing::run;

namespace asio = boost::asio;
using testing::connect_pair;
using testing::exchange_candidates;
using testing::gather;
using testing::gather_and_connect;
using testing::Coturn;
using testing::loopback_config;

asio::awaitable<Result<std::vector<std::uint8_t>>> read_one(Conn& conn) {
  std::vector<std::uint8_t> buf(2048);
  auto n = co_await conn.read(buf);
  if (!n) co_return fail_with(n.error());
  buf.resize(*n);
  co_return buf;
}

TEST(UdpAgent, DialAndAcceptCarryDatagramsBothWays) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = *UdpAgent::create(ex, loopback_config());
    auto b = *UdpAgent::create(ex, loopback_config());
    std::vector<ConnectionState> states;
    a->on_state([&](ConnectionState s) { states.push_back(s); });
    EXPECT_TRUE(co_await gather(*a));
    EXPECT_TRUE(co_await gather(*b));
    CO_ASSERT(a->local_candidates().size() == 1u);
    EXPECT_EQ(a->local_candidates()[0].type, CandidateType::host);
    exchange_candidates(*a, *b);
    const auto ctx = Context::with_timeout(Context::background(), seconds(5));
    auto pair = co_await connect_pair(*a, *b, ctx);
    CO_ASSERT(pair.dialer && pair.acceptor);
    EXPECT_EQ(pair.dialer->local_type(), CandidateType::host);
    EXPECT_EQ(pair.acceptor->remote_type(), CandidateType::host);

    // Writes from another thread are allowed while the loop reads.
    std::thread writer([conn = pair.dialer] {
      for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(conn->write(std::vector<std::uint8_t>{i, 42}));
    });
    writer.join();
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto got = co_await read_one(*pair.acceptor);
      CO_ASSERT(got);
      EXPECT_EQ(*got, (std::vector<std::uint8_t>{i, 42}));
    }
    EXPECT_TRUE(pair.acceptor->write(std::vector<std::uint8_t>{7}));
    auto back = co_await read_one(*pair.dialer);
    CO_ASSERT(back);
    EXPECT_EQ(*back, std::vector<std::uint8_t>{7});

    // A read deadline ends a read that nothing answers; clearing it lets reads wait again.
    pair.dialer->set_read_deadline(Clock::now() + milliseconds(30));
    auto timed_out = co_await read_one(*pair.dialer);
    CO_ASSERT(!timed_out);
    EXPECT_TRUE(timed_out.error().is(ErrReadTimeout));
    pair.dialer->set_read_deadline(std::nullopt);

    // Close: a pending read fails, later writes fail, a second close is harmless.
    bool read_failed = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await read_one(*pair.dialer);
          read_failed = !r && r.error().is(ErrConnClosed);
        },
        asio::detached);
    co_await sleep_for(Context::background(), milliseconds(5));
    a->close();
    a->close();
    co_await sleep_for(Context::background(), milliseconds(5));
    EXPECT_TRUE(read_failed);
    EXPECT_FALSE(pair.dialer->write(std::vector<std::uint8_t>{1}));
    // One pair, answered at once: the check list completes as the pair is selected.
    EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::checking, ConnectionState::connected,
                                                   ConnectionState::completed, ConnectionState::closed}));
    b->close();
  });
}

// Two connected agents on loopback, with the given core timings.
struct ConnectedPair {
  std::shared_ptr<UdpAgent> a, b;
  testing::Connected conns;
};

asio::awaitable<ConnectedPair> connected_pair(UdpAgentConfig config = loopback_config()) {
  auto ex = co_await asio::this_coro::executor;
  ConnectedPair p;
  p.a = *UdpAgent::create(ex, config);
  p.b = *UdpAgent::create(ex, config);
  p.conns = co_await gather_and_connect(*p.a, *p.b, seconds(5));
  co_return p;
}

using ReadOutcome = std::optional<Result<std::vector<std::uint8_t>>>;

asio::awaitable<void> read_into(std::shared_ptr<Conn> conn, ReadOutcome& out) { out = co_await read_one(*conn); }

// One read beside the test's own steps; its outcome lands in `out`.
void start_read(asio::any_io_executor ex, std::shared_ptr<Conn> conn, ReadOutcome& out) {
  out.reset();
  asio::co_spawn(ex, read_into(std::move(conn), out), asio::detached);
}

std::vector<std::uint8_t> numbered(int i) {
  return {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x5a};
}

// A datagram is taken by the reader itself or by the socket's receive task; either way the
// reader sees them in the order they were sent.
TEST(UdpAgent, DatagramsKeepTheirOrderWhicheverWayTheyAreTaken) {
  run([]() -> asio::awaitable<void> {
    auto p = co_await connected_pair();
    CO_ASSERT(p.conns.dialer && p.conns.acceptor);
    auto& reader = *p.conns.acceptor;
    std::vector<std::vector<std::uint8_t>> got;

    // A burst from another thread while the reader waits and reads.
    std::thread writer([conn = p.conns.dialer] {
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(conn->write(numbered(i)));
    });
    for (int i = 0; i < 40; ++i) {
      auto d = co_await read_one(reader);
      CO_ASSERT(d);
      got.push_back(*d);
    }
    writer.join();

    // Nobody reads: the receive task queues what comes while the loop runs, and the rest
    // stays in the socket until the reader takes it.
    for (int i = 40; i < 80; ++i) EXPECT_TRUE(p.conns.dialer->write(numbered(i)));
    co_await sleep_for(Context::background(), milliseconds(20));
    for (int i = 80; i < 120; ++i) EXPECT_TRUE(p.conns.dialer->write(numbered(i)));
    for (int i = 40; i < 120; ++i) {
      auto d = co_await read_one(reader);
      CO_ASSERT(d);
      got.push_back(*d);
    }
    for (int i = 0; i < 120; ++i) EXPECT_EQ(got[i], numbered(i)) << "datagram " << i;
    p.a->close();
    p.b->close();
  });
}

// The reader that waits on the selected socket also receives the agent's checks there: they
// must reach the agent, or the keepalives go unanswered and the path looks dead.
TEST(UdpAgent, ChecksReachTheAgentWhileTheReaderWaits) {
  run([]() -> asio::awaitable<void> {
    auto config = loopback_config();
    config.core.timing.keepalive_interval = milliseconds(20);
    config.core.timing.disconnected_timeout = milliseconds(200);
    auto p = co_await connected_pair(config);
    CO_ASSERT(p.conns.dialer && p.conns.acceptor);
    std::vector<ConnectionState> states;
    p.a->on_state([&](ConnectionState s) { states.push_back(s); });
    ReadOutcome outcome;
    auto ex = co_await asio::this_coro::executor;
    start_read(ex, p.conns.dialer, outcome);
    co_await sleep_for(Context::background(), milliseconds(700));
    EXPECT_FALSE(outcome);
    EXPECT_EQ(p.a->state(), ConnectionState::completed);
    EXPECT_EQ(p.b->state(), ConnectionState::completed);
    EXPECT_TRUE(states.empty()) << to_string(states.front());
    p.a->on_state(nullptr);
    p.a->close();
    p.b->close();
  });
}

// The path goes dark. Where the dialer's own address is no longer on any interface (the PC
// left that network), it says it moved, once; where it still is, it only reports the loss.
TEST(UdpAgent, ALostPathWhoseLocalAddressIsGoneIsReportedMoved) {
  for (const bool address_gone : {false, true}) {
    SCOPED_TRACE(address_gone ? "address gone" : "address still there");
    run([address_gone]() -> asio::awaitable<void> {
      auto dark = std::make_shared<std::atomic<bool>>(false);
      auto config = loopback_config();
      config.core.timing.keepalive_interval = milliseconds(20);
      config.core.timing.disconnected_timeout = milliseconds(200);
      config.outage = [dark] { return dark->load(); };
      config.interfaces = [address_gone] {
        return address_gone ? std::vector<net::IpAddress>{} : std::vector<net::IpAddress>{Address::v4({127, 0, 0, 1}, 0).ip};
      };
      auto p = co_await connected_pair(config);
      CO_ASSERT(p.conns.dialer && p.conns.acceptor);
      bool lost = false;
      std::vector<std::string> moved;
      p.a->on_state([&](ConnectionState s) { lost |= s == ConnectionState::disconnected; });
      p.a->on_moved([&](const std::string& reason) { moved.push_back(reason); });
      dark->store(true);
      for (int i = 0; i < 100 && !lost; ++i) co_await sleep_for(Context::background(), milliseconds(10));
      co_await sleep_for(Context::background(), milliseconds(50));
      EXPECT_TRUE(lost);
      if (address_gone) {
        CO_ASSERT(moved.size() == 1u);
        EXPECT_EQ(moved[0], "the local address of the path is gone");
      } else {
        EXPECT_TRUE(moved.empty());
      }
      p.a->on_state(nullptr);
      p.a->on_moved(nullptr);
      p.a->close();
      p.b->close();
    });
  }
}

// A reader that always finds a datagram waiting never has to suspend; the loop's other
// tasks must still get their turn while it reads.
TEST(UdpAgent, AReaderThatNeverWaitsLetsTheLoopRun) {
  run([]() -> asio::awaitable<void> {
    auto p = co_await connected_pair();
    CO_ASSERT(p.conns.dialer && p.conns.acceptor);
    bool other_ran = false;
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&] { other_ran = true; });
    int reads_before = -1;
    for (int i = 0; i < 200 && reads_before < 0; ++i) {
      EXPECT_TRUE(p.conns.dialer->write(numbered(i)));
      auto d = co_await read_one(*p.conns.acceptor);
      CO_ASSERT(d);
      if (other_ran) reads_before = i + 1;
    }
    EXPECT_GT(reads_before, 0) << "the loop never ran during 200 reads";
    p.a->close();
    p.b->close();
  });
}

// Deadlines changed while a read waits: shortened, put in the past (as a closing bind
// does), set again unchanged, cleared.
TEST(UdpAgent, ReadDeadlineChangesReachAWaitingRead) {
  run([]() -> asio::awaitable<void> {
    auto p = co_await connected_pair();
    CO_ASSERT(p.conns.dialer && p.conns.acceptor);
    auto ex = co_await asio::this_coro::executor;
    auto& conn = *p.conns.acceptor;
    ReadOutcome outcome;
    auto timed_out = [&] { return outcome && !*outcome && outcome->error().is(ErrReadTimeout); };

    conn.set_read_deadline(Clock::now() + seconds(10));
    start_read(ex, p.conns.acceptor, outcome);
    co_await sleep_for(Context::background(), milliseconds(5));
    conn.set_read_deadline(Clock::now() + milliseconds(20));
    co_await sleep_for(Context::background(), milliseconds(200));
    EXPECT_TRUE(timed_out()) << "a shortened deadline did not end the waiting read";

    conn.set_read_deadline(std::nullopt);
    start_read(ex, p.conns.acceptor, outcome);
    co_await sleep_for(Context::background(), milliseconds(5));
    const auto now = Clock::now();
    conn.set_read_deadline(now);
    co_await sleep_for(Context::background(), milliseconds(50));
    EXPECT_TRUE(timed_out()) << "a deadline in the past did not end the waiting read";
    conn.set_read_deadline(now);  // unchanged: still in force
    start_read(ex, p.conns.acceptor, outcome);
    co_await sleep_for(Context::background(), milliseconds(5));
    EXPECT_TRUE(timed_out());

    conn.set_read_deadline(std::nullopt);
    start_read(ex, p.conns.acceptor, outcome);
    co_await sleep_for(Context::background(), milliseconds(50));
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(p.conns.dialer->write(numbered(7)));
    co_await sleep_for(Context::background(), milliseconds(50));
    CO_ASSERT(outcome && *outcome);
    EXPECT_EQ(**outcome, numbered(7));
    p.a->close();
    p.b->close();
  });
}

TEST(UdpAgent, DialEndsWithItsContext) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = *UdpAgent::create(ex, loopback_config());
    EXPECT_TRUE(co_await gather(*a));
    Candidate nowhere = *parse_candidate("1 1 udp 2130706431 127.0.0.1 9 typ host");
    EXPECT_TRUE(a->add_remote_candidate(nowhere));
    const auto ctx = Context::with_timeout(Context::background(), milliseconds(100));
    auto r = co_await a->dial(ctx, "ufragufragufrag1", "passwordpasswordpasswordpassword");
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
    a->close();
  });
}

// --- server names ----------------------------------------------------------------------

asio::awaitable<Result<std::vector<Address>>> answer_after(Duration delay, std::vector<Address> addresses) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return addresses;
}

// A resolver that knows a few names, each answering after its delay; any other name's
// lookup hangs for longer than any test runs.
struct KnownName {
  Duration delay;
  std::vector<Address> addresses;
};
Resolver resolver_of(std::map<std::string, KnownName> names) {
  return [names](std::string host, std::uint16_t) {
    const auto it = names.find(host);
    if (it == names.end()) return answer_after(std::chrono::hours(1), {});
    return answer_after(it->second.delay, it->second.addresses);
  };
}

ServerUri turn_uri(std::string host) {
  auto uri = *parse_server_uri("turn:" + host);
  uri.username = Coturn::kUser;
  uri.password = Coturn::kPassword;
  return uri;
}

struct Gathered {
  std::vector<std::pair<Duration, CandidateType>> candidates;  // when each came, after gather()
  std::optional<Duration> done;
};

asio::awaitable<Gathered> gather_timed(UdpAgent& agent, Duration limit) {
  Gathered out;
  const auto started = Clock::now();
  agent.on_candidate([&](const std::optional<Candidate>& c) {
    if (c) {
      out.candidates.emplace_back(Clock::now() - started, c->type);
    } else {
      out.done = Clock::now() - started;
    }
  });
  EXPECT_TRUE(agent.gather());
  while (!out.done && Clock::now() - started < limit) co_await sleep_for(Context::background(), milliseconds(1));
  agent.on_candidate(nullptr);
  co_return out;
}

// Two names whose lookups hang hold up nothing: the host candidate comes at once, a name
// answered later brings its relay candidate as it answers, and gathering ends at its
// limit, not after the lookups one after another.
TEST(UdpAgent, ServerNamesResolveTogetherWhileHostCandidatesComeAtOnce) {
  if (!testing::have_coturn()) GTEST_SKIP() << "coturn is not installed";
  Coturn coturn;
  ASSERT_TRUE(coturn.ready()) << coturn.log();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto config = loopback_config({*parse_server_uri("stun:hangs.test"), turn_uri("hangs-too.test"),
                                   turn_uri("slow.test:" + std::to_string(coturn.port()))});
    config.resolve = resolver_of({{"slow.test", {milliseconds(200), {Address::v4({127, 0, 0, 1}, coturn.port())}}}});
    config.core.timing.gather_timeout = seconds(3);
    const auto grace = config.core.timing.gather_grace;
    auto agent = *UdpAgent::create(ex, config);
    const auto got = co_await gather_timed(*agent, seconds(5));
    CO_ASSERT(got.candidates.size() == 2u);
    // The orders that matter, with room for a busy machine: the host candidate before the
    // slow name answers, the relay after it, the end a grace after the relay and well before
    // the gathering limit (the two names that hang are not waited for beyond the grace).
    EXPECT_EQ(got.candidates[0].second, CandidateType::host);
    EXPECT_LT(got.candidates[0].first, milliseconds(200));
    EXPECT_EQ(got.candidates[1].second, CandidateType::relay);
    EXPECT_GE(got.candidates[1].first, milliseconds(200));
    CO_ASSERT(got.done);
    EXPECT_GE(*got.done - got.candidates[1].first, grace - milliseconds(20));
    EXPECT_LT(*got.done, seconds(2));
    agent->close();
  });
}

// A TURN server whose name gives an IPv6 address first is still used over IPv4 when this
// side has only IPv4 addresses; gathering ends as soon as the allocation answers.
TEST(UdpAgent, TurnIsTriedOverEachAddressFamilyTheNameGives) {
  if (!testing::have_coturn()) GTEST_SKIP() << "coturn is not installed";
  Coturn coturn;
  ASSERT_TRUE(coturn.ready()) << coturn.log();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto config = loopback_config({turn_uri("dual.test:" + std::to_string(coturn.port()))});
    config.resolve = resolver_of({{"dual.test",
                                   {milliseconds(0),
                                    {Address::parse("[::1]:" + std::to_string(coturn.port())).value(),
                                     Address::v4({127, 0, 0, 1}, coturn.port())}}}});
    auto agent = *UdpAgent::create(ex, config);
    const auto got = co_await gather_timed(*agent, seconds(5));
    CO_ASSERT(got.done);
    EXPECT_LT(*got.done, seconds(1));
    CO_ASSERT(got.candidates.size() == 2u);
    EXPECT_EQ(got.candidates[1].second, CandidateType::relay);
    EXPECT_TRUE(agent->gather_errors().empty());
    agent->close();
  });
}

}  // namespace
}  // namespace parlox::ice
