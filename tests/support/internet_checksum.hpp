// The Internet checksum (RFC 1071) of IPv4 headers, ICMP, UDP and TCP, for tests that
// build or rewrite packets by hand: the ones' complement sum of 16-bit big-endian words,
// folded to 16 bits and inverted.
#pragma once

#include <cstdint>
#include <span>

namespace parlox::testing {

// Adds `bytes` to a running sum, as words; an odd last byte is padded with zero. Sums of
// parts (a pseudo-header, then a segment) may be added up before they are finished.
inline std::uint32_t add_checksum_words(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += std::uint32_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
  }
  return sum;
}

// The checksum of a running sum.
inline std::uint16_t finish_checksum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  return finish_checksum(add_checksum_words(0, bytes));
}

}  // namespace parlox::testing
