// Big-endian field access for the wire formats of this folder (STUN, TURN, ChannelData).
//
// These helpers do no bounds checking of their own: every caller reads only after a view
// has checked the length, which is what keeps the accessors of the views infallible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/net/bytes.hpp"

namespace parlox::ice::wire {

using net::Bytes;

inline std::uint16_t read_u16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

inline std::uint32_t read_u32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

inline std::uint64_t read_u64(Bytes b, std::size_t at) {
  return (std::uint64_t{read_u32(b, at)} << 32) | read_u32(b, at + 4);
}

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

inline void set_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline void set_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  set_u16(b, at, static_cast<std::uint16_t>(v >> 16));
  set_u16(b, at + 2, static_cast<std::uint16_t>(v));
}

// STUN attributes and ChannelData over streams end on a 32-bit boundary.
constexpr std::size_t padded4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace parlox::ice::wire
