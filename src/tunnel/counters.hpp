// What crossed the forwarded ports, counted by the relays as it goes. "Out" is from the
// client that reached the listener towards its destination (in the client program: from
// Moonlight towards the host), "in" the way back.
//
// The relays add with relaxed atomics: one add per datagram or per chunk of a stream, no
// lock and no allocation, so that the counts cost the data path nothing it would notice.
// The figures are only read for display, never to order other memory, and a reader on
// another thread may see one counter a datagram ahead of another.
#pragma once

#include <atomic>
#include <cstdint>

namespace parlox::tunnel {

struct TrafficSnapshot {
  std::uint64_t tcp_bytes_out = 0;
  std::uint64_t tcp_bytes_in = 0;
  std::uint64_t udp_bytes_out = 0;
  std::uint64_t udp_bytes_in = 0;
  std::uint64_t udp_datagrams_out = 0;
  std::uint64_t udp_datagrams_in = 0;

  std::uint64_t bytes_out() const { return tcp_bytes_out + udp_bytes_out; }
  std::uint64_t bytes_in() const { return tcp_bytes_in + udp_bytes_in; }
};

class TrafficCounters {
 public:
  using Counter = std::atomic<std::uint64_t>;

  Counter tcp_bytes_out{0};
  Counter tcp_bytes_in{0};
  Counter udp_bytes_out{0};
  Counter udp_bytes_in{0};
  Counter udp_datagrams_out{0};
  Counter udp_datagrams_in{0};
  // TCP connections relayed now (a gauge): what a replaced tunnel would cut.
  Counter tcp_connections{0};

  static void add(Counter& counter, std::uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

  TrafficSnapshot snapshot() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    return {tcp_bytes_out.load(relaxed),  tcp_bytes_in.load(relaxed),      udp_bytes_out.load(relaxed),
            udp_bytes_in.load(relaxed),   udp_datagrams_out.load(relaxed), udp_datagrams_in.load(relaxed)};
  }
};

}  // namespace parlox::tunnel
