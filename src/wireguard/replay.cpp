#include "wireguard/replay.hpp"

#include <algorithm>

namespace parlox::wireguard {

bool ReplayWindow::could_accept(std::uint64_t counter) const {
  if (counter >= reject_after_) return false;
  const std::uint64_t position = counter + 1;
  if (position + kWindowSize < top_) return false;
  if (position > top_) return true;
  const std::uint64_t block = blocks_[(position / kBlockBits) % kBlocks];
  return (block & (std::uint64_t{1} << (position % kBlockBits))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!could_accept(counter)) return false;
  const std::uint64_t position = counter + 1;
  const std::uint64_t block = position / kBlockBits;
  if (position > top_) {
    // Blocks between the old top and the new one now hold counters nobody has sent yet.
    const std::uint64_t top_block = top_ / kBlockBits;
    const std::uint64_t fresh = std::min<std::uint64_t>(block - top_block, kBlocks);
    for (std::uint64_t i = 1; i <= fresh; ++i) blocks_[(top_block + i) % kBlocks] = 0;
    top_ = position;
  }
  blocks_[block % kBlocks] |= std::uint64_t{1} << (position % kBlockBits);
  return true;
}

}  // namespace parlox::wireguard
