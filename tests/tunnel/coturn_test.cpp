// Our agent against coturn, an independent STUN and TURN server, on loopback.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "ice/coturn.hpp"
#include "ice/loopback.hpp"
#include "tunnel/ice.hpp"
#include "support/coroutine_test.hpp"

namespace parlox::ice {
namespace {

using parlox::testing::run;

namespace asio = boost::asio;
using testing::Coturn;

// Each test runs a coturn of its own, builds agents limited to chosen candidate types, and drives
// them inside one coroutine. SetUp has to succeed first, because agent() takes the STUN and TURN
// addresses from the running server. The agents' warnings collect in the fixture, where a test can
// search them after gathering. Tests close their agents at the end of the coroutine, while the
// server and the log still exist.
class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves server_ null; gtest then does not run the test body, so nothing
    // dereferences it.
    if (!testing::have_coturn()) GTEST_SKIP() << "coturn is not installed (scripts/setup.sh installs it)";
    server_ = std::make_unique<Coturn>();
    ASSERT_TRUE(server_->ready()) << "coturn did not answer; " << server_->log();
  }

  // Our agent set up the way the tunnel sets it up, on loopback, with only some candidate
  // types.
  Result<std::shared_ptr<UdpAgent>> agent(asio::any_io_executor ex, bool host, bool srflx, bool relay,
                                          const std::string& password = Coturn::kPassword,
                                          AgentTiming timing = {}) {
    auto config = testing::loopback_config();
    config.core.timing = timing;
    config.core.gather_host = host;
    config.core.gather_srflx = srflx;
    config.core.gather_relay = relay;
    // The callback holds a pointer to the fixture, so the fixture must outlive the agent's
    // logging. Agents of one test append to the same string, one line per message.
    config.core.log = Logger(Level::warning, [this](std::string_view line) { log_ += std::string(line) + "\n"; });
    // Both URLs share one user and password. Callers dereference the result unchecked, so a setup
    // that could fail needs a check there.
    return tunnel::new_agent(ex, {{{server_->url("stun"), server_->url("turn")}, Coturn::kUser, password}}, config);
  }

  std::unique_ptr<Coturn> server_;
  std::string log_;
};

TEST_F(CoturnTest, GathersServerReflexiveAndRelayCandidates) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = *agent(ex, false, true, true);
    auto local = co_await tunnel::gather(Context::background(), *a);
    CO_ASSERT(local);
    const auto candidates = a->local_candidates();
    // With host candidates off, one entry per remaining type is expected; the size is checked
    // before both are indexed.
    CO_ASSERT(candidates.size() == 2u);
    EXPECT_EQ(candidates[0].type, CandidateType::server_reflexive);
    EXPECT_EQ(candidates[0].address, candidates[0].related);  // no NAT on loopback
    EXPECT_EQ(candidates[1].type, CandidateType::relay);
    EXPECT_EQ(candidates[1].address.ip.to_string(), "127.0.0.1");
    // The search stops after "rport " because the port differs from run to run.
    EXPECT_NE(local->candidates[1].find(" typ relay raddr 127.0.0.1 rport "), std::string::npos);
    EXPECT_TRUE(a->gather_errors().empty());
    a->close();
  });
}

TEST_F(CoturnTest, TwoAgentsConnectThroughTheRelayAndMoveDataBothWays) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Both sides offer relay candidates only, so no direct pair can be selected and hide a broken
    // relay.
    auto a = *agent(ex, false, false, true);
    auto b = *agent(ex, false, false, true);
    auto pair = co_await testing::gather_and_connect(*a, *b, seconds(10));
    CO_ASSERT(pair.dialer && pair.acceptor);
    const auto path = tunnel::path_of(a->selected_pair());
    EXPECT_EQ(path.path, "relay");
    EXPECT_EQ(path.local, "relay");
    EXPECT_EQ(path.remote, "relay");

    std::vector<std::uint8_t> buf(2048);
    for (int round = 0; round < 3; ++round) {
      // The fill byte is the round number, so a datagram left over from round 0 cannot pass as
      // round 1.
      const std::vector<std::uint8_t> ping(1200, static_cast<std::uint8_t>(round));
      EXPECT_TRUE(pair.dialer->write(ping));
      // The deadline turns a lost datagram into a failed read instead of a test that hangs.
      pair.acceptor->set_read_deadline(Clock::now() + seconds(2));
      auto n = co_await pair.acceptor->read(buf);
      CO_ASSERT(n && *n == ping.size());
      EXPECT_TRUE(std::equal(ping.begin(), ping.end(), buf.begin()));
      EXPECT_TRUE(pair.acceptor->write(std::vector<std::uint8_t>{9, static_cast<std::uint8_t>(round)}));
      pair.dialer->set_read_deadline(Clock::now() + seconds(2));
      n = co_await pair.dialer->read(buf);
      CO_ASSERT(n && *n == 2u);
      EXPECT_EQ(buf[1], round);
    }
    a->close();
    b->close();
  });
}

// coturn stops answering for a moment while the refreshes of the permissions and channels
// fall due (they come every second here, and a transaction gives up after 250 ms). The
// refreshes are tried again until the server is back, and data relayed both ways still
// arrives afterwards.
TEST_F(CoturnTest, RelayedDataSurvivesRefreshesTheServerMissed) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AgentTiming timing;
    timing.relay_acceptance = milliseconds(0);
    timing.turn.permission_refresh = seconds(1);
    timing.turn.channel_refresh = seconds(1);
    timing.turn.retransmit = {milliseconds(50), 3, 2};
    // Shorter than the pause below, so retries can already fall due while the server is silent.
    timing.turn.refresh_retry_first = milliseconds(300);
    auto a = *agent(ex, false, false, true, Coturn::kPassword, timing);
    auto b = *agent(ex, false, false, true, Coturn::kPassword, timing);
    auto pair = co_await testing::gather_and_connect(*a, *b, seconds(10));
    CO_ASSERT(pair.dialer && pair.acceptor);

    std::vector<std::uint8_t> buf(2048);
    // Gives false instead of asserting, so the caller can name the round that failed.
    auto exchange = [&](std::uint8_t round) -> asio::awaitable<bool> {
      EXPECT_TRUE(pair.dialer->write(std::vector<std::uint8_t>{1, round}));
      pair.acceptor->set_read_deadline(Clock::now() + seconds(2));
      auto n = co_await pair.acceptor->read(buf);
      if (!n || *n != 2u || buf[1] != round) co_return false;
      EXPECT_TRUE(pair.acceptor->write(std::vector<std::uint8_t>{2, round}));
      pair.dialer->set_read_deadline(Clock::now() + seconds(2));
      n = co_await pair.dialer->read(buf);
      co_return n && *n == 2u && buf[1] == round;
    };
    CO_ASSERT(co_await exchange(1));
    server_->pause();
    // Longer than a refresh period plus a transaction: a refresh due 1000 ms into the pause gives
    // up at about 1250 ms, before the server returns at 1500 ms.
    co_await sleep_for(Context::background(), milliseconds(1500));
    server_->resume();
    // Leaves room for the retries to succeed before data is checked again.
    co_await sleep_for(Context::background(), seconds(2));
    for (std::uint8_t round = 2; round < 5; ++round) {
      const bool through = co_await exchange(round);
      EXPECT_TRUE(through) << "round " << int(round);
    }
    EXPECT_EQ(a->state(), ConnectionState::completed);
    a->close();
    b->close();
  });
}

TEST_F(CoturnTest, AWrongCredentialFailsWithAClearError) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Relay is the only type enabled, so a refused allocation leaves no candidate and the whole
    // gathering fails.
    auto a = *agent(ex, false, false, true, "not-the-password");
    auto local = co_await tunnel::gather(Context::background(), *a);
    CO_ASSERT(!local);
    EXPECT_EQ(local.error().message(), "tunnel: no ICE candidates could be gathered");
    const auto errors = a->gather_errors();
    // The error above is general; the reason for it is kept per failure in the agent.
    CO_ASSERT(errors.size() == 1u);
    EXPECT_EQ(errors[0], "turn: the server refused the credentials for Allocate");
    EXPECT_NE(log_.find("TURN allocation failed"), std::string::npos);
    // The log must report the failure without repeating the password given above.
    EXPECT_EQ(log_.find("not-the-password"), std::string::npos);
    a->close();
  });
}

}  // namespace
}  // namespace parlox::ice
