// The agent on real loopback sockets: dial and accept, datagrams both ways, the read
// deadline, close, and the order of the handlers' calls.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <thread>

#include "loopback.hpp"
#include "support/coroutine_test.hpp"

namespace parlox::ice {
namespace {

using parlox::testing::run;

namespace asio = boost::asio;
using testing::connect_pair;
using testing::exchange_candidates;
using testing::gather;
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
    EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::checking, ConnectionState::connected,
                                                   ConnectionState::closed}));
    b->close();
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

}  // namespace
}  // namespace parlox::ice
