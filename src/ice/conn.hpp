// The datagram connection that ICE hands to its user once a candidate pair is selected:
// WireGuard's bind reads and writes through it and never learns whether the path is direct
// or relayed.
//
// Contract:
// - `read` waits for one datagram from the peer and copies it into `buffer`, giving its
//   length; a datagram longer than the buffer is cut to the buffer's size, as recvfrom
//   does. It fails with `ErrReadTimeout` when the read deadline passes (the deadline stays
//   set until changed, as in Go's net.Conn) and with `ErrConnClosed` once the connection or
//   its agent is closed or has failed. One reader at a time; `read` and
//   `set_read_deadline` are called on the agent's executor.
// - `write` sends one datagram on the selected pair without waiting. It may be called from
//   several tasks or threads at once. It fails with `ErrConnClosed` after close or failure;
//   a datagram the network drops is not an error.
// - `close` closes the agent behind the connection; closing twice is harmless.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "ice/candidate.hpp"
#include "ice/time.hpp"

namespace parlox::ice {

extern const Error ErrConnClosed;   // "ice: connection closed"
extern const Error ErrReadTimeout;  // "ice: read deadline exceeded"

class Conn {
 public:
  virtual ~Conn() = default;

  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // No deadline when empty; a deadline in the past makes pending and later reads fail at once.
  virtual void set_read_deadline(std::optional<TimePoint> deadline) = 0;
  virtual Result<void> write(std::span<const std::uint8_t> datagram) = 0;
  virtual void close() = 0;

  // Types of the selected pair's candidates, for reporting the path.
  virtual CandidateType local_type() const = 0;
  virtual CandidateType remote_type() const = 0;
};

}  // namespace parlox::ice
