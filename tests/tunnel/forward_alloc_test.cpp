// The UDP path allocates nothing per datagram, in either direction: every allocation of
// the process is counted (malloc and its kin, which operator new ends in) while datagrams
// go out through both forwarders to a kernel echo and back, after a warm-up.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>

#include "support/coroutine_test.hpp"
#include "tunnel/forward_lab.hpp"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
void note() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  note();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  note();
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  note();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  note();
  *out = __libc_memalign(align, n);
  return *out == nullptr ? 12 : 0;
}
}

namespace parlox::tunnel {
namespace {

using namespace testing;

// Runs `task` with one run() of the loop, as the program does: Asio keeps the memory it
// recycles per run() call, so a loop driven one handler at a time would allocate for
// every operation whatever the code under test does.
void run_whole(asio::io_context& loop, asio::awaitable<void> task) {
  asio::co_spawn(loop, std::move(task), [&loop](std::exception_ptr e) {
    loop.stop();
    if (e) std::rethrow_exception(e);
  });
  loop.restart();
  loop.run();
}

// With the traffic counters on, as the program runs: counting adds nothing either, and
// counts every datagram each way.
TEST(ForwardAllocations, NoneForADatagramEitherWayAfterWarmUp) {
  ForwardLab lab(20, 1280, /*quiet_link=*/true);
  const std::vector<protocol::MoonlightPort> ports = {{47998, "udp"}};
  ForwardOptions counted_options;
  counted_options.counters = std::make_shared<TrafficCounters>();
  ASSERT_TRUE(lab.start_host(ports).has_value());
  ASSERT_TRUE(lab.start_client(ports, counted_options).has_value());
  std::uint64_t counted = 0;
  int rounds = 0;
  run_whole(lab.loop, [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    udp::socket client(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint port(lab.listen_ip, 47998);
    // A video-sized datagram (two fragments inside the tunnel) and a small one.
    std::vector<std::uint8_t> big(1392, 0x42);
    std::vector<std::uint8_t> small(64, 0x17);
    std::vector<std::uint8_t> back(65536);
    udp::endpoint from;
    auto round_trip = [&](const std::vector<std::uint8_t>& datagram) -> asio::awaitable<bool> {
      auto [sec, sent] = co_await client.async_send_to(asio::buffer(datagram), port, kNoThrow);
      (void)sent;
      if (sec) co_return false;
      auto [rec, n] = co_await client.async_receive_from(asio::buffer(back), from, kNoThrow);
      co_return !rec && n == datagram.size();
    };
    for (int i = 0; i < 500; ++i) CO_ASSERT(co_await round_trip(i % 2 ? big : small));
    counting = true;
    for (; rounds < 2000; ++rounds) {
      if (!co_await round_trip(rounds % 2 ? big : small)) break;
    }
    counting = false;
    counted = allocations.load();
  }());
  EXPECT_EQ(rounds, 2000);
  // None per datagram: 4,000 datagrams cross. The loop's own periodic work (the stacks'
  // timers, the flow sweep) may allocate once in a while inside the window; that is not
  // the datagram path, so a stray one or two are allowed.
  EXPECT_LE(counted, 2u) << "allocations over " << rounds << " round trips";
  const TrafficSnapshot traffic = counted_options.counters->snapshot();
  EXPECT_EQ(traffic.udp_datagrams_out, 2500u);
  EXPECT_EQ(traffic.udp_datagrams_in, 2500u);
  EXPECT_EQ(traffic.udp_bytes_out, 1250u * (1392 + 64));
  EXPECT_EQ(traffic.udp_bytes_in, traffic.udp_bytes_out);
}

}  // namespace
}  // namespace parlox::tunnel
