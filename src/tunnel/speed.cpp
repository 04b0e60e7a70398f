// The speed-test responder and requester.
#include "tunnel/speed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_context.hpp"

namespace parlox::tunnel {
namespace {

// Reads until `out` is full; an end of stream before that is an error.
asio::awaitable<Result<>> read_full(Stream& conn, std::span<std::uint8_t> out) {
  // Success means that `out` is full; an empty `out` succeeds without a read. On an error the
  // bytes already taken are gone from the stream and their number is not reported, so the caller
  // cannot resume.
  for (std::size_t got = 0; got < out.size();) {
    auto n = co_await conn.read_some(out.subspan(got));
    if (!n) co_return fail_with(n.error());
    got += *n;
  }
  co_return Result<>{};
}

using SpeedClock = std::chrono::steady_clock;

// Counts and drops what arrives until the end of stream or any error (the deadline's
// close included), then sends the count; a failed send is not reported. Gives the count.
asio::awaitable<std::uint64_t> count_and_answer(Stream& conn) {
  // Left uninitialised on purpose: the bytes are only counted, never looked at.
  auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kSpeedTestCountChunk);
  std::uint64_t count = 0;
  for (;;) {
    auto n = co_await conn.read_some(std::span(chunk.get(), kSpeedTestCountChunk));
    if (!n) break;
    count += *n;
  }
  std::uint8_t answer[8];
  // Highest byte first, as request_count puts it together again: a count of 258 gives answer[6] =
  // 1, answer[7] = 2 and zeros before them.
  for (int i = 7, shifted = 0; i >= 0; --i, shifted += 8) answer[i] = static_cast<std::uint8_t>(count >> shifted);
  (void)co_await conn.write(answer);
  co_return count;
}

}  // namespace

asio::awaitable<void> serve_speed_test(std::shared_ptr<StreamListener> listener, SpeedTestOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the connections' tasks, which may end after this loop has.
  auto answering = std::make_shared<std::size_t>(0);
  // The first failed accept ends the loop, which is how closing the listener stops it. Connections
  // already being answered run on in their own tasks.
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) co_return;
    if (*answering >= kMaxSpeedTestConnections) {
      (*conn)->close();
      continue;
    }
    // Counted here, before the task is spawned, so that the next pass of the loop already sees it.
    // The completion handler gives the place back, also when the task ended with an exception.
    ++*answering;
    asio::co_spawn(executor, answer_speed_test(std::move(*conn), options),
                   [answering](const std::exception_ptr&) { --*answering; });
  }
}

asio::awaitable<void> answer_speed_test(std::unique_ptr<Stream> conn, SpeedTestOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  // One absolute deadline for every read and write of the connection, never moved: at
  // it the connection is closed, which ends whatever waits on it.
  const Context deadline = Context::with_timeout(Context::background(), options.deadline);
  // The callback refers to the parameter `conn`, which outlives this local, so the watch is gone
  // before the stream is destroyed.
  ContextWatch at_deadline(executor, deadline, [&conn] { conn->close(); });

  SpeedTestSeen seen;
  // Empty until the first echo has gone out, so the first command gives no round trip.
  std::optional<SpeedClock::time_point> echoed_at;
  std::uint8_t command = 0;
  for (;;) {
    auto got = co_await read_full(*conn, std::span(&command, 1));
    if (!got) break;
    const auto now = SpeedClock::now();
    // The time from our echo to the requester's next command covers one round trip plus its own
    // delay, so the smallest is kept: of 30, 21 and 24 ms, 21 stays. A count command right after
    // an echo gives a sample too.
    if (echoed_at && (!seen.round_trip || now - *echoed_at < *seen.round_trip)) seen.round_trip = now - *echoed_at;
    if (command == kSpeedTestEcho) {
      auto echoed = co_await conn->write(std::span<const std::uint8_t>(&command, 1));
      if (!echoed) break;
      echoed_at = SpeedClock::now();
      continue;
    }
    if (command == kSpeedTestCount) {
      // Counting reads the stream to its end, so no further command can follow and the loop is
      // left afterwards.
      seen.bytes = co_await count_and_answer(*conn);
      // Runs from the arrival of the command until the attempt to send the answer is over, not
      // just to the last byte counted.
      seen.took = SpeedClock::now() - now;
      if (options.on_count) options.on_count(seen);
    }
    // An unknown command also ends here, with no answer and no on_count call.
    break;
  }
  conn->close();
}

double SpeedTestSeen::mbit_per_s() const {
  const double seconds = std::chrono::duration<double>(took).count();
  // 1,250,000 bytes in 0.1 s give 100 Mbit/s; a zero duration gives 0 instead of a division by
  // zero.
  return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0;
}

asio::awaitable<Result<std::chrono::nanoseconds>> request_echo(Stream& conn) {
  std::uint8_t byte = kSpeedTestEcho;
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await conn.write(std::span<const std::uint8_t>(&byte, 1));
  if (!sent) co_return fail_with(Error::wrap("speed test echo", sent.error()));
  byte = 0;
  auto got = co_await read_full(conn, std::span(&byte, 1));
  if (!got) co_return fail_with(Error::wrap("speed test echo", got.error()));
  if (byte != kSpeedTestEcho) co_return fail_with("speed test echo: answer " + std::to_string(byte));
  co_return std::chrono::steady_clock::now() - start;
}

// Must be the last request on a connection, since it shuts the sending direction. The stream
// itself is left for the caller to close.
asio::awaitable<Result<std::uint64_t>> request_count(Stream& conn, std::uint64_t bytes) {
  const std::uint8_t command = kSpeedTestCount;
  auto sent = co_await conn.write(std::span(&command, 1));
  if (!sent) co_return fail_with(Error::wrap("speed test count", sent.error()));
  // Zero-filled once and sent again for each piece; the responder looks only at the amount.
  auto chunk = std::make_unique<std::uint8_t[]>(kSpeedTestCountChunk);
  // With `bytes` at 0 nothing is sent between the command and the half-close, and the expected
  // answer is 0.
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSpeedTestCountChunk));
    sent = co_await conn.write(std::span<const std::uint8_t>(chunk.get(), n));
    if (!sent) co_return fail_with(Error::wrap("speed test count", sent.error()));
    left -= n;
  }
  // This end of stream is what makes count_and_answer stop counting and reply; without it both
  // ends would wait until the deadline closed the connection.
  if (auto shut = conn.close_write(); !shut) co_return fail_with(Error::wrap("speed test count", shut.error()));
  std::uint8_t answer[8];
  auto got = co_await read_full(conn, answer);
  if (!got) co_return fail_with(Error::wrap("speed test count", got.error()));
  std::uint64_t count = 0;
  for (const std::uint8_t b : answer) count = (count << 8) | b;
  co_return count;
}

asio::awaitable<Result<SpeedTestResult>> speed_test_requester(Stream& conn, int echoes, std::uint64_t bytes) {
  SpeedTestResult result;
  // Echoes go first because the count ends our sending. They run one at a time, so each sample
  // holds a single exchange; a failure in any step drops the results gathered so far.
  for (int i = 0; i < echoes; ++i) {
    auto round_trip = co_await request_echo(conn);
    if (!round_trip) co_return fail_with(round_trip.error());
    result.round_trips.push_back(*round_trip);
  }
  const auto start = std::chrono::steady_clock::now();
  auto counted = co_await request_count(conn, bytes);
  if (!counted) co_return fail_with(counted.error());
  result.counted = *counted;
  // Covers the command, all the data and the wait for the answer, so it includes at least the trip
  // back as well as the transfer.
  result.count_took = std::chrono::steady_clock::now() - start;
  co_return result;
}

}  // namespace parlox::tunnel
