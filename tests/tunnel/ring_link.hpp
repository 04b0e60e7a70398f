// Two stacks joined in memory without allocating per packet, for measuring what the
// forwarder itself allocates and how fast it goes: each direction is a ring of fixed
// slots, drained by one posted handler at a time. A full ring drops, as a full link does.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <memory>
#include <vector>

#include "netstack/stack.hpp"

namespace parlox::tunnel::testing {

class RingLink {
 public:
  static constexpr std::size_t kSlot = 2048;

  RingLink(boost::asio::io_context& loop, netstack::Stack& a, netstack::Stack& b, std::size_t slots = 4096)
      : a_to_b_(loop, b, slots), b_to_a_(loop, a, slots) {
    a.set_reader([this](net::Bytes p) { a_to_b_.push(p); });
    b.set_reader([this](net::Bytes p) { b_to_a_.push(p); });
  }

  std::uint64_t dropped() const { return a_to_b_.dropped + b_to_a_.dropped; }

 private:
  struct Direction {
    Direction(boost::asio::io_context& loop, netstack::Stack& to, std::size_t slots)
        : loop(loop), to(to), data(slots * kSlot), sizes(slots) {}

    void push(net::Bytes p) {
      if (count == sizes.size() || p.size() > kSlot) {
        ++dropped;
        return;
      }
      const std::size_t slot = (head + count) % sizes.size();
      std::memcpy(&data[slot * kSlot], p.data(), p.size());
      sizes[slot] = p.size();
      ++count;
      if (!posted) {
        posted = true;
        boost::asio::post(loop, [this] { drain(); });
      }
    }
    // What was queued when the handler started; packets that crossing makes go next time.
    void drain() {
      posted = false;
      for (std::size_t n = count; n > 0 && count > 0; --n) {
        const std::size_t slot = head;
        head = (head + 1) % sizes.size();
        --count;
        if (!to.closed()) (void)to.write(net::Bytes(&data[slot * kSlot], sizes[slot]));
      }
      if (count > 0 && !posted) {
        posted = true;
        boost::asio::post(loop, [this] { drain(); });
      }
    }

    boost::asio::io_context& loop;
    netstack::Stack& to;
    std::vector<std::uint8_t> data;
    std::vector<std::size_t> sizes;
    std::size_t head = 0;
    std::size_t count = 0;
    bool posted = false;
    std::uint64_t dropped = 0;
  };

  Direction a_to_b_;
  Direction b_to_a_;
};

}  // namespace parlox::tunnel::testing
