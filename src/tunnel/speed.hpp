// The speed-test responder that the host reaches through the tunnel (TCP port 9 at this
// side's tunnel address), and the requester that the host's side runs against it.
//
// On one connection the requester sends command bytes: 1 asks for an echo (one byte of
// value 1 comes back), 2 starts a count (every byte after it, up to the requester's
// half-close, is counted and dropped; the count comes back as 8 bytes, most significant
// first, and the connection closes). Any other byte closes the connection unanswered.
// Echoes may repeat and may precede one count. What the responder times (the count's
// arrival, the spacing of the echoes) is for the user's eyes only; it answers nothing with it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "tunnel/sides.hpp"

namespace parlox::tunnel {

inline constexpr std::uint16_t kSpeedTestPort = 9;
inline constexpr std::uint8_t kSpeedTestEcho = 1;
inline constexpr std::uint8_t kSpeedTestCount = 2;
// Every connection ends this long after it was taken up, busy or not.
inline constexpr std::chrono::nanoseconds kSpeedTestDeadline = std::chrono::seconds(120);
// What a count command reads at a time: the memory of a count of any length.
inline constexpr std::size_t kSpeedTestCountChunk = 16 * 1024;
// Connections answered at once. The host measures over one connection at a time; the far
// end could otherwise hold any number open for the whole deadline each, using up the
// stack's TCP slots that the forwarded connections need. Beyond this, a new connection
// is closed as soon as it is taken up.
inline constexpr std::size_t kMaxSpeedTestConnections = 4;

// What this side saw of one speed test that ended in a count: the bytes counted and how
// long they took to arrive (from the count command to the requester's half-close), and the
// round trip of the echoes before it (from an echo's answer to the command that followed
// it, which the requester sends as soon as the answer arrives).
struct SpeedTestSeen {
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds took{};
  std::optional<std::chrono::nanoseconds> round_trip;  // the shortest; none without echoes

  // Megabits per second; 0 when nothing was timed.
  double mbit_per_s() const;
};

struct SpeedTestOptions {
  std::chrono::nanoseconds deadline = kSpeedTestDeadline;
  // Told when a count has been answered. The wire exchange is the same with or without it.
  std::function<void(const SpeedTestSeen&)> on_count;
};

// Accepts until the listener fails or is closed (the caller closes it when the session
// ends); each connection is answered by a task of its own, at most
// kMaxSpeedTestConnections at once. Connections in progress are not ended by the
// listener's close.
asio::awaitable<void> serve_speed_test(std::shared_ptr<StreamListener> listener, SpeedTestOptions options = {});

// Serves one connection to its end and closes it. Errors end it quietly.
asio::awaitable<void> answer_speed_test(std::unique_ptr<Stream> conn, SpeedTestOptions options = {});

// The requester's side.
//
// One echo command and its answer; gives the round trip.
asio::awaitable<Result<std::chrono::nanoseconds>> request_echo(Stream& conn);
// A count command, `bytes` bytes after it and a half-close; gives the responder's count
// once it has closed the connection.
asio::awaitable<Result<std::uint64_t>> request_count(Stream& conn, std::uint64_t bytes);

struct SpeedTestResult {
  std::vector<std::chrono::nanoseconds> round_trips;
  std::uint64_t counted = 0;
  // From the count command to the count's arrival.
  std::chrono::nanoseconds count_took{};
};

// A whole measurement on one connection: `echoes` echo round trips, then a count of
// `bytes` bytes.
asio::awaitable<Result<SpeedTestResult>> speed_test_requester(Stream& conn, int echoes, std::uint64_t bytes);

}  // namespace parlox::tunnel
