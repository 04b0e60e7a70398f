// The numbers of an IPv4 TCP packet as the tests of the stack's TCP read them off the
// in-memory link: sequence and acknowledgement numbers, flags, payload length and SACK
// blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "netstack/link.hpp"

namespace parlox::netstack::testing {

struct SackBlock {
  std::uint32_t left;
  std::uint32_t right;
};

struct TcpView {
  std::uint32_t seq;
  std::uint32_t ack;
  std::uint8_t flags;
  std::size_t payload;
  std::vector<SackBlock> sacks;

  static constexpr std::uint8_t kFin = 0x01;
  static constexpr std::uint8_t kSyn = 0x02;
  static constexpr std::uint8_t kRst = 0x04;
  static constexpr std::uint8_t kAck = 0x10;

  bool has_ack() const { return (flags & kAck) != 0; }
  bool has_fin() const { return (flags & kFin) != 0; }
  // An acknowledgement and nothing else: no data, no SYN, FIN or RST.
  bool pure_ack() const { return payload == 0 && flags == kAck; }
};

inline std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::optional<TcpView> tcp_view(const Packet& p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  const std::size_t ip_header = (p[0] & 0x0fu) * 4u;
  const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
  if (total > p.size() || ip_header + 20 > total) return std::nullopt;
  const std::uint8_t* tcp = p.data() + ip_header;
  const std::size_t tcp_header = (tcp[12] >> 4) * 4u;
  if (tcp_header < 20 || ip_header + tcp_header > total) return std::nullopt;
  TcpView view{load32(tcp + 4), load32(tcp + 8), static_cast<std::uint8_t>(tcp[13] & 0x3fu),
               total - ip_header - tcp_header, {}};
  // Options: end (0) and no-op (1) are one byte; the others give their length. SACK is 5.
  for (std::size_t i = 20; i < tcp_header && tcp[i] != 0;) {
    if (tcp[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= tcp_header || tcp[i + 1] < 2 || i + tcp[i + 1] > tcp_header) break;
    if (tcp[i] == 5) {
      for (std::size_t b = i + 2; b + 8 <= i + tcp[i + 1]; b += 8) view.sacks.push_back({load32(tcp + b), load32(tcp + b + 4)});
    }
    i += tcp[i + 1];
  }
  return view;
}

}  // namespace parlox::netstack::testing
