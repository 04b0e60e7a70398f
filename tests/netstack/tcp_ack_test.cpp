// How our TCP receiver acknowledges what arrives, on a driven clock that stands still (so
// no delayed-ACK timer ever helps): segments that arrive together and in order are
// answered by one ACK for the burst; each segment while a hole is left is answered at
// once, since those duplicate ACKs and their SACK blocks clock the sender's recovery; and
// the last ACK of a close goes out from TIME-WAIT.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "base/asio_context.hpp"
#include "lwip/opt.h"
#include "netstack/link.hpp"
#include "netstack/tcp_view.hpp"
#include "support/coroutine_test.hpp"

namespace parlox::netstack {
namespace {

using namespace std::chrono_literals;
using parlox::testing::run;
using testing::DrivenClock;
using testing::Packet;
using testing::tcp_view;

constexpr std::size_t kStreamBytes = 200 * TCP_MSS;
constexpr std::uint16_t kPort = 9200;

// What crossed the link while `a` sent a stream to `b`.
struct Traffic {
  std::size_t data_segments = 0;    // a to b, first sends and resends
  std::size_t acks = 0;             // pure ACKs, b to a
  std::size_t acks_with_sacks = 0;  // of those, the ones that SACK something
  std::size_t with_a_hole = 0;      // segments after which b's data still had a hole
  std::size_t received = 0;         // bytes b's application read
};

// Sends `kStreamBytes` from a to b over a link that loses the first sends of the data
// segments numbered in `lost`, and counts what crossed. The clock never moves: all of it
// runs on segments and acknowledgements alone.
Traffic stream_with_losses(const std::vector<std::size_t>& lost) {
  const DrivenClock clock;
  asio::io_context loop;
  auto a = testing::make_stack(loop, {"10.9.0.1"});
  auto b = testing::make_stack(loop, {"10.9.0.2"});
  testing::Link link;
  Traffic traffic;
  std::uint32_t first_seq = 0;
  std::uint32_t sent_end = 0;  // past the highest byte sent, relative to first_seq
  std::size_t first_sends = 0;
  link.a_to_b = [&](Packet& p) {
    const auto view = tcp_view(p);
    if (!view || view->payload == 0) return true;
    if (traffic.data_segments++ == 0) first_seq = view->seq;
    const std::uint32_t offset = view->seq - first_seq;
    if (offset < sent_end) return true;
    sent_end = offset + static_cast<std::uint32_t>(view->payload);
    return std::find(lost.begin(), lost.end(), first_sends++) == lost.end();
  };
  // b's data as it reassembles it: what arrived past the next byte it expects.
  std::map<std::uint32_t, std::uint32_t> held;  // offset to end
  std::uint32_t next_expected = 0;
  std::uint32_t arrived_end = 0;
  link.arrives_at_b = [&](const Packet& p) {
    const auto view = tcp_view(p);
    if (!view || view->payload == 0) return;
    const std::uint32_t offset = view->seq - first_seq;
    held.emplace(offset, offset + static_cast<std::uint32_t>(view->payload));
    arrived_end = std::max(arrived_end, held[offset]);
    for (auto it = held.begin(); it != held.end() && it->first <= next_expected; it = held.erase(it)) {
      next_expected = std::max(next_expected, it->second);
    }
    if (next_expected < arrived_end) ++traffic.with_a_hole;
  };
  link.b_to_a = [&](Packet& p) {
    const auto view = tcp_view(p);
    if (view && view->pure_ack()) {
      ++traffic.acks;
      if (!view->sacks.empty()) ++traffic.acks_with_sacks;
    }
    return true;
  };
  link.connect(loop, *a, *b);

  run(loop, [&]() -> asio::awaitable<void> {
    auto listener = b->listen_tcp(kPort);
    CO_ASSERT(listener.has_value());
    asio::co_spawn(loop, [&, l = std::move(*listener)]() mutable -> asio::awaitable<void> {
      auto conn = co_await l.accept();
      if (!conn) co_return;
      std::vector<std::uint8_t> buffer(65536);
      while (traffic.received < kStreamBytes) {
        auto n = co_await conn->read_some(buffer);
        if (!n) co_return;
        traffic.received += *n;
      }
    }, asio::detached);
    auto conn = co_await a->dial_tcp(Context::background(), {asio::ip::make_address("10.9.0.2"), kPort});
    CO_ASSERT(conn.has_value());
    const std::vector<std::uint8_t> stream(kStreamBytes, 0x5a);
    CO_ASSERT((co_await conn->write(stream)).has_value());
    for (std::size_t before = SIZE_MAX; traffic.received < kStreamBytes && traffic.received != before;) {
      before = traffic.received;
      co_await sleep_for(Context::background(), 100ms);
    }
  }());
  return traffic;
}

TEST(TcpAck, ABurstOfSegmentsInOrderIsAnsweredOnce) {
  const Traffic traffic = stream_with_losses({});
  ASSERT_EQ(traffic.received, kStreamBytes);
  // One ACK for every second segment would be half as many as the segments; the sender's
  // flights arrive as bursts, and each burst draws one.
  EXPECT_LE(traffic.acks * 4, traffic.data_segments)
      << traffic.acks << " ACKs for " << traffic.data_segments << " segments";
  EXPECT_EQ(traffic.acks_with_sacks, 0u);
}

TEST(TcpAck, EverySegmentPastAHoleIsAnsweredAtOnce) {
  const Traffic traffic = stream_with_losses({60, 61, 62, 90});
  ASSERT_EQ(traffic.received, kStreamBytes);
  ASSERT_GT(traffic.with_a_hole, 0u);
  // Segments past a hole, and those that fill one while another is left; the one that
  // fills the last hole joins its burst's ACK.
  EXPECT_EQ(traffic.acks_with_sacks, traffic.with_a_hole);
}

// The side that closes first acknowledges the other's FIN from TIME-WAIT: if that ACK
// waited for a timer, the other side would stay in LAST-ACK and resend its FIN.
TEST(TcpAck, TheLastAckOfACloseGoesOutFromTimeWait) {
  const DrivenClock clock;
  asio::io_context loop;
  auto a = testing::make_stack(loop, {"10.9.0.1"});
  auto b = testing::make_stack(loop, {"10.9.0.2"});
  testing::Link link;
  std::optional<std::uint32_t> b_fin_end;
  bool fin_acknowledged = false;
  int b_fins = 0;
  link.b_to_a = [&](Packet& p) {
    if (const auto view = tcp_view(p); view && view->has_fin()) {
      ++b_fins;
      b_fin_end = view->seq + static_cast<std::uint32_t>(view->payload) + 1;
    }
    return true;
  };
  link.a_to_b = [&](Packet& p) {
    if (const auto view = tcp_view(p); view && b_fin_end && view->has_ack() && view->ack == *b_fin_end) {
      fin_acknowledged = true;
    }
    return true;
  };
  link.connect(loop, *a, *b);

  run(loop, [&]() -> asio::awaitable<void> {
    auto listener = b->listen_tcp(kPort);
    CO_ASSERT(listener.has_value());
    auto dialed = co_await a->dial_tcp(Context::background(), {asio::ip::make_address("10.9.0.2"), kPort});
    CO_ASSERT(dialed.has_value());
    auto accepted = co_await listener->accept();
    CO_ASSERT(accepted.has_value());
    CO_ASSERT(dialed->close_write().has_value());
    std::array<std::uint8_t, 16> buffer{};
    auto end = co_await accepted->read_some(buffer);
    CO_ASSERT(!end && is(end.error(), ErrEof));
    CO_ASSERT(accepted->close_write().has_value());
    for (int i = 0; i < 20 && !fin_acknowledged; ++i) co_await sleep_for(Context::background(), 10ms);
  }());
  EXPECT_EQ(b_fins, 1);
  EXPECT_TRUE(fin_acknowledged);
}

}  // namespace
}  // namespace parlox::netstack
