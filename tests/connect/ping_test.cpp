// The latency ping against the lab's Moonlight-like server on loopback.
#include "connect/ping.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/asio_context.hpp"
#include "lab/moonlight.hpp"

namespace parlox::connect {
namespace {

using namespace std::chrono_literals;
using lab::MoonlightServer;

// Exercises the latency ping over real loopback HTTP, plus the two pure helpers beneath it:
// address completion and the summary of samples. This overload hides the coroutine by running it
// to completion, so each test reads as a plain call that returns a result or an error. A ping
// sends one unmeasured warm-up request and then the measured ones. Which of the two phases fails
// decides the error text: "does not answer" for the warm-up, "stopped answering" after it. The
// tests therefore steer the server's delay, status and stopping point, then check its counters as
// well as the result.
Result<PingResult> ping(const std::string& address, int count, PingOptions options = {},
                        Context ctx = Context::background()) {
  return run_to_completion(ping(ctx, address, count, options));
}

// A colon alone does not prove that a port is present: "::1" has colons but no port, so it gains
// brackets as well as the default. A zone such as %eth0 stays inside the brackets.
TEST(PingAddress, AddsTheDefaultPortOnlyWhenThereIsNone) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:47989"},
      {"192.168.1.20:47984", "192.168.1.20:47984"},
      {"::1", "[::1]:47989"},
      {"[::1]:47989", "[::1]:47989"},
      {"[fe80::1%eth0]:1234", "[fe80::1%eth0]:1234"},
      {"fe80::1%eth0", "[fe80::1%eth0]:47989"},
      {"host-pc.lan", "host-pc.lan:47989"},
      {"host-pc.lan:8080", "host-pc.lan:8080"},
      {"127.0.0.2", "127.0.0.2:47989"},
  };
  for (const auto& c : cases) EXPECT_EQ(ping_address(c.in), c.out) << c.in;
}

TEST(Summarize, RoundsToTenthsWithHalvesAwayFromZero) {
  // Jitter is the mean absolute difference between neighbouring samples, so their order matters.
  // It comes from the unrounded values: rounding first would give (2.3 + 1.3) / 2 = 1.8 instead of
  // 1.7.
  const PingResult result = summarize("h:1", {10.04, 12.25, 11.0});
  EXPECT_EQ(result.address, "h:1");
  EXPECT_DOUBLE_EQ(result.min_ms, 10.0);
  EXPECT_DOUBLE_EQ(result.avg_ms, 11.1);    // 33.29 / 3 = 11.0966...
  EXPECT_DOUBLE_EQ(result.jitter_ms, 1.7);  // (2.21 + 1.25) / 2 = 1.73
  EXPECT_EQ(result.samples, 3);

  // 1.25 is exact in binary, so this is a true tie; rounding halves to even would give 1.2.
  const PingResult halves = summarize("h:1", {1.25, 1.35});
  EXPECT_DOUBLE_EQ(halves.min_ms, 1.3);  // 12.5 tenths round away from zero
  EXPECT_DOUBLE_EQ(halves.avg_ms, 1.3);
  EXPECT_DOUBLE_EQ(halves.jitter_ms, 0.1);

  // A single sample has no neighbour to differ from, so its jitter is 0.
  const PingResult one = summarize("h:1", {4.321});
  EXPECT_DOUBLE_EQ(one.min_ms, 4.3);
  EXPECT_DOUBLE_EQ(one.jitter_ms, 0);
  EXPECT_EQ(one.samples, 1);

  // No samples must give zeros rather than the result of dividing by zero, since JSON has no way
  // to write NaN.
  const PingResult none = summarize("h:1", {});
  EXPECT_EQ(json::encode(none), R"({"address":"h:1","min_ms":0,"avg_ms":0,"jitter_ms":0,"samples":0})");
}

TEST(Summarize, WritesNumbersInTheirShortestForm) {
  EXPECT_EQ(json::encode(summarize("127.0.0.1:47989", {12.3, 12.3})),
            R"({"address":"127.0.0.1:47989","min_ms":12.3,"avg_ms":12.3,"jitter_ms":0,"samples":2})");
  // The average 5.02 and the jitter 0.04 round to 5 and 0, and whole numbers are written without
  // ".0".
  EXPECT_EQ(json::encode(summarize("a:1", {5, 5.04})), R"({"address":"a:1","min_ms":5,"avg_ms":5,"jitter_ms":0,"samples":2})");
}

TEST(Ping, WarmsUpOnceThenMeasuresOnTheSameConnection) {
  MoonlightServer server;
  auto result = ping(server.address(), 5);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->address, server.address());
  EXPECT_EQ(result->samples, 5);
  EXPECT_GE(result->avg_ms, result->min_ms);
  EXPECT_EQ(server.requests_answered(), 6u);     // the warm-up and five measured
  EXPECT_EQ(server.connections_accepted(), 1u);  // opened by the warm-up, kept for the rest

  // A plain GET: no body, no compression asked for, no headers of the ping's own.
  EXPECT_FALSE(server.last_request_had_body());
  for (const auto& header : server.last_request_headers()) {
    EXPECT_TRUE(header.starts_with("Host: ")) << header;
  }
}

TEST(Ping, FiftyRoundTripsStillUseOneConnection) {
  MoonlightServer server;
  auto result = ping(server.address(), 50);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->samples, 50);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(Ping, AnyHttpAnswerCounts) {
  MoonlightServer server;
  // The status applies to the warm-up too, so a 404 must not count as a failure in either phase.
  server.set_status(404);
  auto result = ping(server.address(), 3);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->samples, 3);
  server.set_status(503);
  EXPECT_TRUE(ping(server.address(), 1));
}

TEST(Ping, TimesTheServersAnswer) {
  MoonlightServer server;
  server.set_delay(30ms);
  auto result = ping(server.address(), 2);
  ASSERT_TRUE(result) << result.error().message();
  // Rounding to tenths cannot break this bound, because 30 is itself a whole number of tenths:
  // 30.04 becomes 30.0.
  EXPECT_GE(result->min_ms, 30);
  EXPECT_LT(result->min_ms, 1000);
}

TEST(Ping, ReachesAnIpv6Address) {
  // Held by pointer so that construction can fail inside the try block while the server still
  // outlives it.
  std::unique_ptr<MoonlightServer> server;
  try {
    server = std::make_unique<MoonlightServer>("::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "skipped: no IPv6 loopback (" << e.what() << ")";
  }
  const std::string address = "[::1]:" + std::to_string(server->port());
  auto result = ping(address, 2);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->address, address);
  EXPECT_EQ(server->connections_accepted(), 1u);
}

TEST(Ping, NobodyListeningIsNoAnswer) {
  // The temporary server is destroyed at the end of this statement, which leaves an address whose
  // port was in use a moment ago but has no listener now.
  std::string address;
  { address = MoonlightServer().address(); }
  auto result = ping(address, 5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the host does not answer at " + address + ": Get \"http://" + address +
                                          "/serverinfo\": dial tcp " + address + ": connection refused");
}

TEST(Ping, ASlowWarmUpIsNoAnswerAfterTheRequestLimit) {
  MoonlightServer server;
  server.set_delay(2s);
  const auto start = std::chrono::steady_clock::now();
  auto result = ping(server.address(), 5, {.request_limit = 200ms});
  ASSERT_FALSE(result);
  // The bound lies below the server's 2 s delay, so passing it shows that the 200 ms limit ended
  // the wait and not a late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(result.error().message(), "the host does not answer at " + server.address() + ": Get \"http://" +
                                          server.address() + "/serverinfo\": context deadline exceeded");
  EXPECT_TRUE(is(result.error(), ErrDeadlineExceeded));
}

TEST(Ping, AServerThatGoesAwayAfterTheWarmUpStoppedAnswering) {
  MoonlightServer server;
  // The one permitted answer goes to the warm-up, so the first measured request is the one that
  // fails.
  server.stop_after(1);
  auto result = ping(server.address(), 5);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("the host stopped answering at " + server.address() + ": Get \"http://" +
                                                   server.address() + "/serverinfo\": "))
      << result.error().message();
  EXPECT_EQ(server.requests_answered(), 1u);
}

TEST(Ping, AServerThatGoesAwayMidwayGivesNoPartialResult) {
  MoonlightServer server;
  server.stop_after(3);  // the warm-up and two measured round trips, then nobody
  auto stopped = ping(server.address(), 5);
  // Two round trips had already been measured by then; they are dropped and the call returns only
  // the error.
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("the host stopped answering at ")) << stopped.error().message();
  EXPECT_EQ(server.requests_answered(), 3u);
}

TEST(Ping, TheCommandsDeadlineEndsTheCurrentRoundTrip) {
  MoonlightServer server;
  server.set_delay(60ms);
  // At 60 ms or more per answer, 50 round trips need at least 3 s, so the deadline falls among the
  // measured requests, after the warm-up has succeeded.
  const Context ctx = Context::with_timeout(Context::background(), 300ms);
  auto result = ping(server.address(), 50, {}, ctx);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("the host stopped answering at " + server.address() + ": "))
      << result.error().message();
  EXPECT_TRUE(is(result.error(), ErrDeadlineExceeded));

  // This deadline has passed before the ping starts, so the same cause now strikes the warm-up and
  // gives the other message.
  const Context ended = Context::with_timeout(Context::background(), 0ms);
  auto warm = ping(server.address(), 1, {}, ended);
  ASSERT_FALSE(warm);
  EXPECT_TRUE(warm.error().message().starts_with("the host does not answer at ")) << warm.error().message();
  EXPECT_TRUE(is(warm.error(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace parlox::connect
