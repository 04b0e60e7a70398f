// Datagrams between two simulated ends of a harness, held until the input picks one: so
// they arrive reordered, twice (a peek hands over a copy and leaves the datagram held),
// never (one that is not taken), or corrupted on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "input.hpp"

namespace parlox::fuzz {

// `Datagram` has a `bytes` member, a std::vector<std::uint8_t>.
template <class Datagram>
class InFlight {
 public:
  // More than a run of either protocol keeps in flight; beyond it datagrams are lost.
  static constexpr std::size_t kMax = 256;

  explicit InFlight(Input& in) : in_(in) {}

  void hold(Datagram d) {
    if (held_.size() < kMax) held_.push_back(std::move(d));
  }
  std::optional<Datagram> take() {
    if (held_.empty()) return std::nullopt;
    const auto i = in_.pick(held_.size());
    Datagram d = std::move(held_[i]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    return d;
  }
  std::optional<Datagram> peek() {
    if (held_.empty()) return std::nullopt;
    return held_[in_.pick(held_.size())];
  }
  // One to four edits of the bytes: a flipped bit pattern, a cut, an inserted byte.
  std::optional<Datagram> corrupt(std::optional<Datagram> d) {
    if (!d) return d;
    const int edits = 1 + in_.u8() % 4;
    for (int i = 0; i < edits; ++i) {
      if (d->bytes.empty()) break;
      const auto at = in_.pick(d->bytes.size());
      switch (in_.u8() % 3) {
        case 0: d->bytes[at] ^= static_cast<std::uint8_t>(1 | in_.u8()); break;
        case 1: d->bytes.resize(at); break;
        case 2: d->bytes.insert(d->bytes.begin() + static_cast<std::ptrdiff_t>(at), in_.u8()); break;
      }
    }
    return d;
  }

 private:
  Input& in_;
  std::vector<Datagram> held_;
};

}  // namespace parlox::fuzz
