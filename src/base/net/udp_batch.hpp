// Datagrams received and sent in batches on one UDP socket, where the system can: a tunnel
// moves thousands of datagrams a second, and a system call for each one costs more than
// the work done on it.
//
// - Linux: recvmmsg and sendmmsg, a batch per call; a run of datagrams of one size to one
//   destination goes as one segmented send (UDP GSO), which the kernel splits into
//   datagrams; a socket asked to may receive several datagrams of one sender coalesced
//   into one reception (UDP GRO).
// - Windows: the platform's send offload (USO: one send of a run of equal datagrams) and
//   receive coalescing (URO), on the versions that have them; a datagram at a time
//   otherwise.
// - Everywhere: one datagram per call, the fallback where nothing better is offered (Wine,
//   older systems), and what `one_at_a_time` asks for.
//
// The socket must be open and in non-blocking mode; a batch never waits. A batch is used
// from one thread at a time and keeps what it needs for a call, so a call allocates nothing.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace parlox::net {

using UdpSocket = boost::asio::ip::udp::socket;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using boost::system::error_code;

struct BatchOptions {
  // Receptions may hold several datagrams of one sender (GRO, URO). Each buffer given to
  // `receive` must then have room for 64 KiB.
  bool coalesce_received = false;
  // One datagram per call, whatever the system offers.
  bool one_at_a_time = false;
};

// One reception: `size` bytes at the start of its buffer, from `sender`. When `segment` is
// smaller than `size`, the system coalesced them: they are datagrams of `segment` bytes
// each, the last one possibly shorter.
struct Reception {
  std::size_t size = 0;
  std::size_t segment = 0;
  UdpEndpoint sender;

  std::size_t datagrams() const { return segment == 0 || segment >= size ? 1 : (size + segment - 1) / segment; }
};

struct Outgoing {
  std::span<const std::uint8_t> bytes;
  // Null on a connected socket: to its peer.
  const UdpEndpoint* to = nullptr;
};

class UdpBatch {
 public:
  // Datagrams one call takes or gives at most; longer lists are cut.
  static constexpr std::size_t kMaxBatch = 64;
  // Datagrams one segmented send carries at most (the kernel's limit).
  static constexpr std::size_t kMaxSegments = 64;

  // What the socket turned out to offer.
  struct Abilities {
    bool batches = false;      // several datagrams per system call
    bool segmentation = false;  // segmented sends
    bool coalescing = false;    // coalesced receptions
  };

  // Sets the socket up: turns coalescing on where asked for and offered.
  explicit UdpBatch(UdpSocket& socket, BatchOptions options = {});
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;
  ~UdpBatch();

  // Takes what is waiting, one reception per buffer, without waiting; gives how many
  // (at most the smaller of both lists). With nothing waiting: 0 and would_block.
  std::size_t receive(std::span<const std::span<std::uint8_t>> buffers, std::span<Reception> receptions,
                      error_code& ec);
  // Sends in order; gives how many went. It stops at the first failure: would_block when
  // the socket's buffer is full, the rest to be sent again once it has room.
  std::size_t send(std::span<const Outgoing> datagrams, error_code& ec);

  const Abilities& abilities() const { return abilities_; }
  // "batches, segmented sends, coalesced receptions" or "one datagram at a time", for a
  // debug line.
  std::string describe() const;

 private:
  struct Platform;
  std::size_t send_one_at_a_time(std::span<const Outgoing> datagrams, error_code& ec);
  std::size_t receive_one_at_a_time(std::span<const std::span<std::uint8_t>> buffers,
                                    std::span<Reception> receptions, error_code& ec);

  UdpSocket& socket_;
  Abilities abilities_;
  std::unique_ptr<Platform> platform_;
};

// How many datagrams from the first on may go as one segmented send: the same destination,
// the same size (only the last may be shorter, and it ends the run), at most kMaxSegments
// of them and 65,000 bytes in all. At least 1 for a list that is not empty.
std::size_t segmentable_run(std::span<const Outgoing> datagrams);

// The datagrams of one reception: calls `each` with every one of them in order.
template <class F>
void for_each_datagram(std::span<std::uint8_t> buffer, const Reception& reception, F&& each) {
  const std::size_t step = reception.segment == 0 ? reception.size : reception.segment;
  for (std::size_t at = 0; at < reception.size; at += step) {
    each(buffer.subspan(at, std::min(step, reception.size - at)));
  }
  if (reception.size == 0) each(buffer.first(0));
}

}  // namespace parlox::net
