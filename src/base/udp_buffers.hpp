// Socket buffers for a UDP socket that carries a tunnel. The system's default receive
// buffer (about 200 KiB on Linux) holds fewer than a hundred full-size datagrams: a burst
// from a fast sender overflows it while the event loop is busy, and every datagram lost
// there costs the TCP connections inside the tunnel a retransmission.
#pragma once

#include <boost/asio/ip/udp.hpp>

namespace parlox {

inline constexpr int kTunnelSocketBufferBytes = 7 << 20;

// Asks for kTunnelSocketBufferBytes each way. Where the system caps what may be asked for
// (Linux's rmem_max and wmem_max), a process with the right to do so goes past the cap;
// otherwise the socket gets as much as the cap allows. Failures are not errors.
void enlarge_buffers(boost::asio::ip::udp::socket& socket);

// Windows reports an ICMP "port unreachable" for a datagram this socket sent as a failure
// (WSAECONNRESET) of the socket's next receive, which would end a receive loop that serves
// every peer of the socket over one stray answer. Turns that report off (SIO_UDP_CONNRESET);
// other systems never report it on an unconnected socket, and there this does nothing.
void ignore_unreachable_reports(boost::asio::ip::udp::socket& socket);

}  // namespace parlox
