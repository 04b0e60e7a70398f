// The transport under a WireGuard device: where its datagrams go and come from. A bind is
// opened when the device comes up and closed when it goes down; opening gives one or more
// receive functions, each of which the device calls from a task of its own, again and
// again, until it reports ErrNetClosed. Sending is synchronous and never waits for the
// peer, like a UDP send. Endpoints are plain values: the device keeps one per peer and
// hands it back to `send`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "wireguard/addresses.hpp"

namespace parlox::wireguard {

// Tells the device that its transport is closed: the receive task ends without a word.
extern const Error ErrNetClosed;  // "use of closed network connection"

// Where a datagram goes, or came from. Binds that know the local address of a datagram
// could keep it as a source; none here does.
class BindEndpoint {
 public:
  BindEndpoint() = default;
  explicit BindEndpoint(const Endpoint& destination) : destination_(destination) {}

  std::string src_to_string() const { return {}; }
  std::string dst_to_string() const { return destination_.to_string(); }
  // An opaque identity of the sender: 16 address bytes, then the port low byte first.
  std::array<std::uint8_t, 18> dst_to_bytes() const { return identity_of(destination_); }
  IpAddress dst_ip() const { return destination_.ip; }
  std::optional<IpAddress> src_ip() const { return std::nullopt; }
  const Endpoint& destination() const { return destination_; }

 private:
  Endpoint destination_;
};

// Fills `buffers[i]` (its whole length is offered), `sizes[i]` and `endpoints[i]` for each
// datagram it gives, and says how many it gave; the device passes batch_size() of each.
using ReceiveFunc = std::function<boost::asio::awaitable<Result<std::size_t>>(
    std::span<const MutableBytes> buffers, std::span<std::size_t> sizes, std::span<BindEndpoint> endpoints)>;

struct BindOpened {
  std::vector<ReceiveFunc> receivers;
  std::uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // `port` zero asks for any port; the port actually bound comes back.
  virtual Result<BindOpened> open(std::uint16_t port) = 0;
  // Wakes every receive function, which then reports ErrNetClosed.
  virtual Result<> close() = 0;
  virtual Result<> send(std::span<const Bytes> datagrams, const BindEndpoint& to) = 0;
  virtual Result<BindEndpoint> parse_endpoint(std::string_view text) = 0;
  virtual std::size_t batch_size() const = 0;
};

}  // namespace parlox::wireguard
