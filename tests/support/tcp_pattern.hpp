// A known byte pattern over a connection of our stack: written with a FIN at the end, and
// read back until the FIN with every byte checked in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "netstack/tcp.hpp"

namespace parlox::testing {

inline std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 11)); }

// Writes `total` pattern bytes, then half-closes; false on the first error.
inline boost::asio::awaitable<bool> send_pattern(netstack::TcpConn& conn, std::size_t total) {
  std::vector<std::uint8_t> chunk(65536);
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(chunk.size(), total - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(sent + i);
    if (!co_await conn.write(std::span(chunk.data(), n))) co_return false;
    sent += n;
  }
  co_return conn.close_write().has_value();
}

// Pattern bytes read in order until the peer's FIN; -1 at the first wrong byte or error.
inline boost::asio::awaitable<long> receive_pattern(netstack::TcpConn& conn) {
  std::vector<std::uint8_t> buf(65536);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await conn.read_some(buf);
    if (!n) co_return is(n.error(), netstack::ErrEof) ? static_cast<long>(got) : -1;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != pattern_byte(got + i)) co_return -1;
    }
    got += *n;
  }
}

}  // namespace parlox::testing
