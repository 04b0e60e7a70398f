// The two sides a forwarder joins, behind one interface: the operating system's sockets
// (`OsSide`) and the userspace stack of a tunnel device (`NetstackSide`). The relay logic
// sees only the small connection interfaces below, so either side may listen while the
// other dials: the client listens on loopback and dials into the tunnel, a host agent
// listens in the tunnel and dials its local services.
//
// Every connection is used from the event loop's thread only. One task may read while
// another writes; two reads (or two writes) at once on one connection are not allowed.
// Closing a connection wakes whatever waits on it, with netstack::ErrClosed. Reads end
// with netstack::ErrEof once the peer will send nothing more, whichever side it is.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "netstack/stack.hpp"

namespace parlox::tunnel {

namespace asio = boost::asio;

// An IP address and a port, as both sides take them: the operating system's sockets and the
// stack speak Asio's addresses. (The protocol cores' net::Endpoint is plain bytes, for code
// that may not include Asio.)
struct Endpoint {
  asio::ip::address ip;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "1.2.3.4:5", or "[fd00::1]:5" for IPv6: the form of endpoints in messages and logs, the
// same as net::Endpoint's.
std::string to_string(const Endpoint& endpoint);

struct EndpointHash {
  std::size_t operator()(const Endpoint& endpoint) const noexcept;
};

// A byte stream (TCP) that can shut its sending direction alone.
class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes (at least one), ErrEof after the peer's half-close, or the error.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // All of `data`.
  virtual asio::awaitable<Result<>> write(std::span<const std::uint8_t> data) = 0;
  // Sends the end of stream; reading goes on.
  virtual Result<> close_write() = 0;
  virtual void close() = 0;
  // Ends the connection with a reset: the peer cannot take it for a finished exchange.
  virtual void abort() { close(); }
  virtual Endpoint remote_endpoint() const = 0;
};

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> accept() = 0;
  virtual void close() = 0;
  virtual Endpoint local_endpoint() const = 0;
};

// A datagram socket fixed to one peer.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  // One datagram, cut to the buffer's size if longer.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // Whether another datagram waits, so that the next read returns without waiting: a relay
  // tells the far end that more of a burst follows. False where it is not known.
  virtual bool more_waiting() const { return false; }
  virtual asio::awaitable<Result<>> write(std::span<const std::uint8_t> datagram) = 0;
  virtual void close() = 0;
};

// A datagram socket that takes from and sends to anyone.
class PacketEndpoint {
 public:
  struct Received {
    std::size_t size = 0;
    Endpoint from;
  };
  virtual ~PacketEndpoint() = default;
  virtual asio::awaitable<Result<Received>> read_from(std::span<std::uint8_t> buffer) = 0;
  virtual asio::awaitable<Result<>> write_to(std::span<const std::uint8_t> datagram, const Endpoint& to) = 0;
  // The next write_to is part of a burst that goes on at once: an endpoint may hold it and
  // send the burst together with its last datagram (the first write_to after which this
  // is not called). Errors of held datagrams show at that last one.
  virtual void more_follows() {}
  virtual void close() = 0;
  virtual Endpoint local_endpoint() const = 0;
};

// One side of a forwarder.
class Side {
 public:
  virtual ~Side() = default;
  // The dial ends with the context's error when `ctx` ends first.
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> dial_tcp(Context ctx, Endpoint to) = 0;
  virtual Result<std::unique_ptr<DatagramConn>> dial_udp(const Endpoint& to) = 0;
  virtual Result<std::unique_ptr<StreamListener>> listen_tcp(const Endpoint& at) = 0;
  virtual Result<std::unique_ptr<PacketEndpoint>> listen_udp(const Endpoint& at) = 0;
  // Where this side's connections run.
  virtual asio::any_io_executor executor() const = 0;
};

// The operating system's sockets. Dials bind their local end to `source_ip` (any free
// port) when it is set, and leave it to the system otherwise; listens ignore it.
class OsSide final : public Side {
 public:
  explicit OsSide(asio::any_io_executor executor, std::optional<asio::ip::address> source_ip = std::nullopt)
      : source_ip(source_ip), executor_(std::move(executor)) {}

  asio::awaitable<Result<std::unique_ptr<Stream>>> dial_tcp(Context ctx, Endpoint to) override;
  Result<std::unique_ptr<DatagramConn>> dial_udp(const Endpoint& to) override;
  Result<std::unique_ptr<StreamListener>> listen_tcp(const Endpoint& at) override;
  Result<std::unique_ptr<PacketEndpoint>> listen_udp(const Endpoint& at) override;
  asio::any_io_executor executor() const override { return executor_; }

  std::optional<asio::ip::address> source_ip;

 private:
  asio::any_io_executor executor_;
};

// The userspace stack of a tunnel device; the stack must outlive the side. The stack
// picks the local address of dials; listens take an address of the stack's interface,
// or the unspecified address for all of them.
class NetstackSide final : public Side {
 public:
  explicit NetstackSide(netstack::Stack* net) : net(net) {}

  asio::awaitable<Result<std::unique_ptr<Stream>>> dial_tcp(Context ctx, Endpoint to) override;
  Result<std::unique_ptr<DatagramConn>> dial_udp(const Endpoint& to) override;
  Result<std::unique_ptr<StreamListener>> listen_tcp(const Endpoint& at) override;
  Result<std::unique_ptr<PacketEndpoint>> listen_udp(const Endpoint& at) override;
  asio::any_io_executor executor() const override { return net->executor(); }

  netstack::Stack* net;
};

}  // namespace parlox::tunnel
