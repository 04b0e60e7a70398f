// Socket buffers for a UDP socket that carries a tunnel. The system's default receive
// buffer (about 200 KiB on Linux) holds fewer than a hundred full-size datagrams: a burst
// from a fast sender overflows it while the event loop is busy, and every datagram lost
// there costs the TCP connections inside the tunnel a retransmission.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <string>

namespace parlox {

inline constexpr int kTunnelSocketBufferBytes = 7 << 20;

// What a socket asked for and got, in bytes, as the system reports it (Linux counts its
// own bookkeeping in and reports twice what it grants).
struct BufferSizes {
  std::string socket;  // its local endpoint
  int asked = 0;
  int receive = 0;
  int send = 0;
};

// Asks for kTunnelSocketBufferBytes each way. Where the system caps what may be asked for
// (Linux's rmem_max and wmem_max), a process with the right to do so goes past the cap;
// otherwise the socket gets as much as the cap allows. Failures are not errors.
BufferSizes enlarge_buffers(boost::asio::ip::udp::socket& socket);

// While one lives, what every socket asks for and gets goes to its sink (a debug line of
// the connection run), so that a loss at a full buffer can be told from a loss elsewhere.
// Of those alive, the latest made is the one told.
class BufferReporting {
 public:
  using Sink = std::function<void(const BufferSizes&)>;
  explicit BufferReporting(Sink sink);
  BufferReporting(const BufferReporting&) = delete;
  BufferReporting& operator=(const BufferReporting&) = delete;
  ~BufferReporting();

  void tell(const BufferSizes& sizes) const { sink_(sizes); }

 private:
  Sink sink_;
};

// Windows reports an ICMP "port unreachable" for a datagram this socket sent as a failure
// (WSAECONNRESET) of the socket's next receive, which would end a receive loop that serves
// every peer of the socket over one stray answer. Turns that report off (SIO_UDP_CONNRESET);
// other systems never report it on an unconnected socket, and there this does nothing.
void ignore_unreachable_reports(boost::asio::ip::udp::socket& socket);

}  // namespace parlox
