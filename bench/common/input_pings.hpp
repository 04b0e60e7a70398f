// A controller's input as the latency benchmarks send it: a 64-byte datagram every 2 ms to
// an echo at the far end, each carrying its sequence number and the time it left, so that
// the round trip of every one that comes back is known without waiting for it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace parlox::bench {

using namespace std::chrono_literals;

inline constexpr std::size_t kInputDatagram = 64;
inline constexpr auto kInputInterval = 2ms;

// What every datagram of a latency benchmark begins with.
struct Stamp {
  std::uint64_t sequence;
  std::int64_t at_ns;  // steady clock: when it left, or when its sender's schedule had it leave
};

// How long each phase of a latency benchmark lasts: PARLOX_LATENCY_SECONDS, 20 s when unset.
inline std::chrono::seconds latency_phase_length() {
  const char* set = std::getenv("PARLOX_LATENCY_SECONDS");
  const int seconds = set != nullptr ? std::atoi(set) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 20);
}

inline std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Pings {
  std::uint64_t sent = 0;
  std::vector<double> round_trips_us;  // in the order they came back
  std::vector<std::int64_t> sent_ns;   // when each of those left, on the steady clock

  std::uint64_t lost() const { return sent - std::min<std::uint64_t>(sent, round_trips_us.size()); }
};

// Pings through `fd` to `to` every 2 ms for `length`, noting each round trip. An answer
// later than 200 ms after the last ping counts as lost.
template <class Address>
Pings ping_every_2ms(int fd, const Address& to, std::chrono::steady_clock::duration length) {
  using Clock = std::chrono::steady_clock;
  Pings r;
  std::atomic<bool> sent_all{false};
  std::thread receiver([&] {
    const timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::uint8_t buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) {
        if (sent_all) break;
        continue;
      }
      if (static_cast<std::size_t>(n) != kInputDatagram) continue;
      Stamp stamp;
      std::memcpy(&stamp, buffer, sizeof stamp);
      r.round_trips_us.push_back(static_cast<double>(steady_ns(Clock::now()) - stamp.at_ns) / 1e3);
      r.sent_ns.push_back(stamp.at_ns);
    }
  });
  std::uint8_t buffer[kInputDatagram] = {};
  const auto start = Clock::now();
  for (std::uint64_t i = 0;; ++i) {
    const auto due = start + i * kInputInterval;
    if (due >= start + length) break;
    std::this_thread::sleep_until(due);
    const Stamp stamp{i, steady_ns(Clock::now())};
    std::memcpy(buffer, &stamp, sizeof stamp);
    ::sendto(fd, buffer, sizeof buffer, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++r.sent;
  }
  sent_all = true;
  receiver.join();
  return r;
}

}  // namespace parlox::bench
