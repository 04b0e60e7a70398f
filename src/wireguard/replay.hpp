// The sliding replay window of one receiving key: every 64-bit counter is taken at most
// once, counters far behind the newest are refused, and so is any counter at or above the
// message limit of a key. A ring of 2048 bits; one 64-bit block of it is always being
// recycled, so the window proper is 2048 - 64 counters behind the newest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace parlox::wireguard {

// No key is used for this many messages or more: the counter would come near wrapping.
inline constexpr std::uint64_t kRejectAfterMessages = UINT64_MAX - (std::uint64_t{1} << 13);

class ReplayWindow {
 public:
  static constexpr std::size_t kBitsTotal = 2048;
  static constexpr std::size_t kBlockBits = 64;
  static constexpr std::size_t kBlocks = kBitsTotal / kBlockBits;
  static constexpr std::uint64_t kWindowSize = kBitsTotal - kBlockBits;

  explicit ReplayWindow(std::uint64_t reject_after_messages = kRejectAfterMessages)
      : reject_after_(reject_after_messages) {}

  // Whether `accept` could take `counter`; checked before decrypting so that stale packets
  // cost no crypto. Changes nothing.
  bool could_accept(std::uint64_t counter) const;
  // Takes `counter` if it is new, in the window and under the limit. Call only for a packet
  // that authenticated, so that forgeries cannot move the window.
  bool accept(std::uint64_t counter);

 private:
  // One more than the greatest counter taken, so that zero means none yet.
  std::uint64_t top_ = 0;
  std::array<std::uint64_t, kBlocks> blocks_{};
  std::uint64_t reject_after_;
};

}  // namespace parlox::wireguard
