// Datagrams in batches over real sockets on loopback: what goes out in one call arrives as
// the datagrams it was, in order and to the right socket, whatever the platform turned
// the batch into (segmented sends, several messages a call, one datagram at a time); and a
// batch received is every datagram that was waiting, each with its sender.
#include "base/net/udp_batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace parlox::net {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

udp::socket bound(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.non_blocking(true);
  const asio::socket_base::receive_buffer_size big(1 << 20);
  s.set_option(big);
  return s;
}

// A datagram that says which one it is: `index` in its first byte, `size` bytes long.
Bytes datagram(std::uint8_t index, std::size_t size) {
  Bytes d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(index + i);
  return d;
}

// `limit` datagrams from `s`, one at a time, waiting a little for stragglers (loopback
// delivery may lag the send by a moment), and then none more may be waiting.
std::vector<Bytes> drain(udp::socket& s, std::size_t limit) {
  std::vector<Bytes> got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  Bytes buffer(70000);
  while (got.size() < limit && std::chrono::steady_clock::now() < give_up) {
    boost::system::error_code ec;
    const std::size_t n = s.receive(asio::buffer(buffer), 0, ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    EXPECT_FALSE(ec) << ec.message();
    if (ec) break;
    got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(s.available(), 0u) << "more arrived than was sent";
  return got;
}

TEST(SegmentableRun, TakesEqualDatagramsToOneDestinationUpToTheLimits) {
  const udp::endpoint a(asio::ip::make_address("127.0.0.1"), 1000), b(asio::ip::make_address("127.0.0.1"), 1001);
  const udp::endpoint a_again = a;
  const Bytes big(1400), small(100), empty;
  struct Case {
    const char* what;
    std::vector<Outgoing> datagrams;
    std::size_t run;
  } cases[] = {
      {"nothing", {}, 0},
      {"one", {{big, &a}}, 1},
      {"three equal", {{big, &a}, {big, &a}, {big, &a}}, 3},
      {"a shorter one ends the run and is in it", {{big, &a}, {big, &a}, {small, &a}, {big, &a}}, 3},
      {"a longer one is not", {{small, &a}, {big, &a}}, 1},
      {"another destination ends it", {{big, &a}, {big, &b}}, 1},
      {"an equal destination elsewhere does not", {{big, &a}, {big, &a_again}}, 2},
      {"the connected peer is one destination", {{big, nullptr}, {big, nullptr}}, 2},
      {"the connected peer is not another", {{big, nullptr}, {big, &a}}, 1},
      {"an empty datagram goes alone", {{empty, &a}, {empty, &a}}, 1},
      {"nor joins a run", {{big, &a}, {empty, &a}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(segmentable_run(c.datagrams), c.run) << c.what;

  std::vector<Outgoing> many(100, Outgoing{small, &a});
  EXPECT_EQ(segmentable_run(many), UdpBatch::kMaxSegments) << "at most the kernel's segments";
  std::vector<Outgoing> heavy(60, Outgoing{big, &a});
  EXPECT_EQ(segmentable_run(heavy), 46u) << "46 x 1400 bytes fit 65,000; 47 do not";
}

// Every platform path: what the system offers, and one datagram at a time.
class UdpBatchPaths : public ::testing::TestWithParam<bool> {
 protected:
  BatchOptions options() const { return {.one_at_a_time = GetParam()}; }
  asio::io_context io;
};

INSTANTIATE_TEST_SUITE_P(Paths, UdpBatchPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneAtATime" : "Batched"; });

TEST_P(UdpBatchPaths, SendsEveryDatagramToItsDestinationInOrder) {
  udp::socket sender = bound(io), first = bound(io), second = bound(io);
  UdpBatch batch(sender, options());
  const udp::endpoint to_first = first.local_endpoint(), to_second = second.local_endpoint();
  // Runs of equal datagrams, a shorter one closing a run, another destination between,
  // and sizes that change.
  std::vector<Bytes> bytes;
  std::vector<const udp::endpoint*> where;
  auto add = [&](std::size_t size, const udp::endpoint* to) {
    bytes.push_back(datagram(static_cast<std::uint8_t>(bytes.size()), size));
    where.push_back(to);
  };
  for (int i = 0; i < 10; ++i) add(1200, &to_first);
  add(300, &to_first);
  for (int i = 0; i < 3; ++i) add(1200, &to_second);
  for (int i = 0; i < 70; ++i) add(500, &to_first);  // more than one call's worth
  add(1, &to_second);
  std::vector<Outgoing> out;
  for (std::size_t i = 0; i < bytes.size(); ++i) out.push_back({bytes[i], where[i]});

  boost::system::error_code ec;
  ASSERT_EQ(batch.send(out, ec), out.size()) << ec.message();
  std::vector<Bytes> want_first, want_second;
  for (std::size_t i = 0; i < bytes.size(); ++i) (where[i] == &to_first ? want_first : want_second).push_back(bytes[i]);
  EXPECT_EQ(drain(first, want_first.size()), want_first);
  EXPECT_EQ(drain(second, want_second.size()), want_second);
  std::string offered = "one datagram at a time";
#ifdef __linux__
  // Every kernel this runs on has had them since 4.18: the runs above went segmented.
  if (!GetParam()) offered = "batches, segmented sends";
#endif
  if (GetParam() || offered != "one datagram at a time") {
    EXPECT_EQ(batch.describe(), offered);
  }
}

TEST_P(UdpBatchPaths, ASendOnAConnectedSocketGoesToItsPeer) {
  udp::socket sender = bound(io), peer = bound(io);
  sender.connect(peer.local_endpoint());
  UdpBatch batch(sender, options());
  const std::vector<Bytes> bytes = {datagram(1, 800), datagram(2, 800), datagram(3, 20)};
  const std::vector<Outgoing> out = {{bytes[0]}, {bytes[1]}, {bytes[2]}};
  boost::system::error_code ec;
  ASSERT_EQ(batch.send(out, ec), 3u) << ec.message();
  EXPECT_EQ(drain(peer, 3), bytes);
}

TEST_P(UdpBatchPaths, ReceivesWhatIsWaitingWithEachSender) {
  udp::socket receiver = bound(io), a = bound(io), b = bound(io);
  UdpBatch batch(receiver, options());
  std::vector<Bytes> buffers(8, Bytes(2048));
  std::vector<std::span<std::uint8_t>> views(buffers.begin(), buffers.end());
  std::vector<Reception> receptions(8);

  boost::system::error_code ec;
  EXPECT_EQ(batch.receive(views, receptions, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block) << "nothing waits yet";

  const std::vector<Bytes> sent = {datagram(1, 100), datagram(2, 1400), datagram(3, 7), datagram(4, 1400),
                                   datagram(5, 60)};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    (i % 2 == 0 ? a : b).send_to(asio::buffer(sent[i]), receiver.local_endpoint());
  }
  std::vector<Bytes> got;
  std::vector<udp::endpoint> from;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < give_up) {
    const std::size_t n = batch.receive(views, receptions, ec);
    if (n == 0) {
      ASSERT_EQ(ec, asio::error::would_block);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(receptions[i].datagrams(), 1u);
      got.emplace_back(buffers[i].begin(), buffers[i].begin() + static_cast<std::ptrdiff_t>(receptions[i].size));
      from.push_back(receptions[i].sender);
    }
  }
  ASSERT_EQ(got, sent);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(from[i], (i % 2 == 0 ? a : b).local_endpoint()) << i;
}

// Coalescing, where the system offers it: a run sent segmented may arrive as one reception;
// split at its segment size it is the datagrams sent, whether it was coalesced or not.
TEST(UdpBatch, ACoalescedReceptionSplitsIntoTheDatagramsSent) {
  asio::io_context io;
  udp::socket sender = bound(io), receiver = bound(io);
  UdpBatch out(sender);
  UdpBatch in(receiver, {.coalesce_received = true});
  std::vector<Bytes> sent;
  for (int i = 0; i < 9; ++i) sent.push_back(datagram(static_cast<std::uint8_t>(i), 1000));
  sent.push_back(datagram(9, 10));
  const udp::endpoint to = receiver.local_endpoint();
  std::vector<Outgoing> list;
  for (const auto& d : sent) list.push_back({d, &to});
  boost::system::error_code ec;
  ASSERT_EQ(out.send(list, ec), list.size()) << ec.message();

  std::vector<Bytes> buffers(4, Bytes(65536));
  std::vector<std::span<std::uint8_t>> views(buffers.begin(), buffers.end());
  std::vector<Reception> receptions(4);
  std::vector<Bytes> got;
  std::size_t coalesced = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < give_up) {
    const std::size_t n = in.receive(views, receptions, ec);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(receptions[i].sender, sender.local_endpoint());
      if (receptions[i].datagrams() > 1) ++coalesced;
      for_each_datagram(views[i], receptions[i], [&](std::span<std::uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(got, sent);
#ifdef __linux__
  // Loopback hands a segmented send to a socket that takes coalesced receptions whole.
  EXPECT_TRUE(in.abilities().coalescing);
  EXPECT_GT(coalesced, 0u);
#endif
}

}  // namespace
}  // namespace parlox::net
