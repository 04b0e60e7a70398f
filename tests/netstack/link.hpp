// Two stacks wired back to back in memory. Each packet is carried by a posted handler, as a
// network would carry it later, never inside the sender's call into lwIP; a filter may
// drop or corrupt packets on the way, and a watcher sees each one arrive.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "netstack/core.hpp"
#include "netstack/stack.hpp"

namespace parlox::netstack::testing {

namespace asio = boost::asio;
using Packet = std::vector<std::uint8_t>;

struct Link {
  // Return false to drop; may change the packet.
  std::function<bool(Packet&)> a_to_b = [](Packet&) { return true; };
  std::function<bool(Packet&)> b_to_a = [](Packet&) { return true; };
  // Called as a packet reaches the stack, just before the stack reads it.
  std::function<void(const Packet&)> arrives_at_a = [](const Packet&) {};
  std::function<void(const Packet&)> arrives_at_b = [](const Packet&) {};
  std::size_t carried = 0;

  void connect(asio::io_context& loop, Stack& a, Stack& b) {
    a.set_reader([this, &loop, &b](net::Bytes p) { carry(loop, a_to_b, arrives_at_b, b, p); });
    b.set_reader([this, &loop, &a](net::Bytes p) { carry(loop, b_to_a, arrives_at_a, a, p); });
  }

  void carry(asio::io_context& loop, std::function<bool(Packet&)>& filter,
             std::function<void(const Packet&)>& arrives, Stack& to, net::Bytes bytes) {
    Packet packet(bytes.begin(), bytes.end());
    if (!filter(packet)) return;
    ++carried;
    asio::post(loop, [&to, &arrives, packet = std::move(packet)] {
      if (to.closed()) return;
      arrives(packet);
      (void)to.write(packet);
    });
  }
};

// lwIP's clock for the life of a test: it stands still until the test moves `now_ms`.
struct DrivenClock {
  std::uint32_t now_ms = 1000;
  DrivenClock() { set_clock([this] { return now_ms; }); }
  DrivenClock(const DrivenClock&) = delete;
  DrivenClock& operator=(const DrivenClock&) = delete;
  ~DrivenClock() { set_clock(nullptr); }
};

inline std::unique_ptr<Stack> make_stack(asio::io_context& loop, std::vector<std::string> addresses) {
  StackOptions options;
  for (const auto& a : addresses) options.addresses.push_back(asio::ip::make_address(a));
  auto stack = Stack::create(loop.get_executor(), options);
  if (!stack) throw std::runtime_error(stack.error().message());
  return std::move(*stack);
}

}  // namespace parlox::netstack::testing
