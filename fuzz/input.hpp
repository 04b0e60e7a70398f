// The fuzzer's bytes read as a script of choices: numbers, selections and byte strings,
// each taken from the front. An exhausted input reads as zeros and empty strings, so a
// harness never needs to check for the end except to stop its loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace parlox::fuzz {

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return at_ >= bytes_.size(); }

  std::uint8_t u8() { return empty() ? 0 : bytes_[at_++]; }
  // Each part in a statement of its own: the order of reading must not be the compiler's.
  std::uint16_t u16() {
    const unsigned high = u8();
    return static_cast<std::uint16_t>(high << 8 | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t high = u16();
    return high << 16 | u16();
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return high << 32 | u32();
  }
  bool flag() { return (u8() & 1) != 0; }
  // An index below `count` (which must not be zero).
  std::size_t pick(std::size_t count) { return u16() % count; }

  // A string of up to `max` bytes, its length given by the first byte.
  std::vector<std::uint8_t> bytes(std::size_t max = 255) {
    const std::size_t want = std::min<std::size_t>(u8(), max);
    const std::size_t n = std::min(want, bytes_.size() - std::min(at_, bytes_.size()));
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace parlox::fuzz
