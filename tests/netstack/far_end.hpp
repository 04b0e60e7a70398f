// TCP segments as the far end of a tunnel makes them, by hand: any flags, numbers, window,
// urgent pointer and options, in IPv4 or IPv6, with the checksums right. And the segments
// the stack sends, read back from its packets in either family. Used by the tests that
// feed a stack hostile segments and by the stack's fuzz target, so no test framework here.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/internet_checksum.hpp"

namespace parlox::netstack::testing {

namespace far_end {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kUrg = 0x20;

struct Endpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

struct Segment {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = kAck;
  std::uint16_t window = 65535;
  std::uint16_t urgent = 0;
  // Raw option bytes; padded with end-of-options to a multiple of four (at most 40).
  Bytes options;
  Bytes payload;
};

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}

inline void append_address(Bytes& b, const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    b.insert(b.end(), bytes.begin(), bytes.end());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
}

// An IP header for `payload_length` bytes of `protocol` from `from` to `to`; for IPv6 the
// next header may be another (a fragment header) by the caller's choice.
inline Bytes ip_header(const boost::asio::ip::address& from, const boost::asio::ip::address& to,
                       std::uint8_t protocol, std::size_t payload_length) {
  Bytes h;
  if (from.is_v4()) {
    h = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, protocol, 0, 0};
    put16(h, 2, static_cast<std::uint16_t>(20 + payload_length));
    append_address(h, from);
    append_address(h, to);
    put16(h, 10, parlox::testing::internet_checksum(h));
  } else {
    h = {0x60, 0, 0, 0, 0, 0, protocol, 64};
    put16(h, 4, static_cast<std::uint16_t>(payload_length));
    append_address(h, from);
    append_address(h, to);
  }
  return h;
}

// The checksum of a transport header and payload under the pseudo-header of either family.
inline std::uint16_t transport_checksum(const boost::asio::ip::address& from, const boost::asio::ip::address& to,
                                        std::uint8_t protocol, std::span<const std::uint8_t> transport) {
  Bytes pseudo;
  append_address(pseudo, from);
  append_address(pseudo, to);
  const std::uint32_t sum = parlox::testing::add_checksum_words(0, pseudo) + protocol +
                            static_cast<std::uint32_t>(transport.size() >> 16) +
                            static_cast<std::uint32_t>(transport.size() & 0xffff);
  return parlox::testing::finish_checksum(parlox::testing::add_checksum_words(sum, transport));
}

// The TCP header and payload of `s`, checksummed for the addresses of `from` and `to`.
inline Bytes tcp_bytes(const Endpoint& from, const Endpoint& to, const Segment& s) {
  Bytes options = s.options;
  if (options.size() > 40) options.resize(40);
  while (options.size() % 4 != 0) options.push_back(0);
  Bytes t(20 + options.size());
  put16(t, 0, from.port);
  put16(t, 2, to.port);
  put32(t, 4, s.seq);
  put32(t, 8, s.ack);
  t[12] = static_cast<std::uint8_t>((t.size() / 4) << 4);
  t[13] = s.flags;
  put16(t, 14, s.window);
  put16(t, 18, s.urgent);
  std::copy(options.begin(), options.end(), t.begin() + 20);
  t.insert(t.end(), s.payload.begin(), s.payload.end());
  put16(t, 16, transport_checksum(from.address, to.address, 6, t));
  return t;
}

// The whole IP packet carrying `s`.
inline Bytes tcp_packet(const Endpoint& from, const Endpoint& to, const Segment& s) {
  const Bytes tcp = tcp_bytes(from, to, s);
  Bytes packet = ip_header(from.address, to.address, 6, tcp.size());
  packet.insert(packet.end(), tcp.begin(), tcp.end());
  return packet;
}

// A segment the stack sent, with the addresses it went between.
struct Seen {
  Endpoint from;
  Endpoint to;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::size_t payload = 0;
  // Where the payload starts in the packet.
  std::size_t payload_at = 0;
  // Sequence space taken: payload, plus one for SYN and for FIN.
  std::uint32_t length() const {
    return static_cast<std::uint32_t>(payload) + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
  }
};

// Reads a TCP segment out of an IPv4 packet or an IPv6 packet without extension headers.
inline std::optional<Seen> parse_tcp(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  Seen seen;
  std::size_t header = 0;
  std::size_t total = 0;
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    header = (p[0] & 0x0fu) * 4u;
    total = get16(p, 2);
    if (p[9] != 6 || total > p.size() || header < 20) return std::nullopt;
    seen.from.address = boost::asio::ip::address_v4(get32(p, 12));
    seen.to.address = boost::asio::ip::address_v4(get32(p, 16));
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    header = 40;
    total = 40 + std::size_t{get16(p, 4)};
    if (p[6] != 6 || total > p.size()) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type a{};
    std::copy(p.begin() + 8, p.begin() + 24, a.begin());
    seen.from.address = boost::asio::ip::address_v6(a);
    std::copy(p.begin() + 24, p.begin() + 40, a.begin());
    seen.to.address = boost::asio::ip::address_v6(a);
  } else {
    return std::nullopt;
  }
  if (header + 20 > total) return std::nullopt;
  const auto tcp = p.subspan(header, total - header);
  const std::size_t tcp_header = (tcp[12] >> 4) * 4u;
  if (tcp_header < 20 || tcp_header > tcp.size()) return std::nullopt;
  seen.from.port = get16(tcp, 0);
  seen.to.port = get16(tcp, 2);
  seen.seq = get32(tcp, 4);
  seen.ack = get32(tcp, 8);
  seen.flags = static_cast<std::uint8_t>(tcp[13] & 0x3fu);
  seen.window = get16(tcp, 14);
  seen.payload = tcp.size() - tcp_header;
  seen.payload_at = header + tcp_header;
  return seen;
}

}  // namespace far_end
}  // namespace parlox::netstack::testing
