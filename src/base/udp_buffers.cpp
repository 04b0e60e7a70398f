#include "base/udp_buffers.hpp"

#ifdef __linux__
#include <sys/socket.h>
#endif
#ifdef _WIN32
#include <mswsock.h>
#endif

namespace parlox {

namespace {

void ask(boost::asio::ip::udp::socket& socket, [[maybe_unused]] int forced_option, int option) {
#ifdef __linux__
  // The forcing options need CAP_NET_ADMIN; without it they fail and the capped one is used.
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, forced_option, &kTunnelSocketBufferBytes,
                   sizeof kTunnelSocketBufferBytes) == 0) {
    return;
  }
#endif
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, option, reinterpret_cast<const char*>(&kTunnelSocketBufferBytes),
                     sizeof kTunnelSocketBufferBytes);
}

}  // namespace

void enlarge_buffers(boost::asio::ip::udp::socket& socket) {
#ifdef __linux__
  ask(socket, SO_RCVBUFFORCE, SO_RCVBUF);
  ask(socket, SO_SNDBUFFORCE, SO_SNDBUF);
#else
  ask(socket, 0, SO_RCVBUF);
  ask(socket, 0, SO_SNDBUF);
#endif
}

void ignore_unreachable_reports([[maybe_unused]] boost::asio::ip::udp::socket& socket) {
#ifdef _WIN32
  BOOL report = FALSE;
  DWORD returned = 0;
  (void)::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                   nullptr);
#endif
}

}  // namespace parlox
