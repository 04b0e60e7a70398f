#include "base/udp_buffers.hpp"

#ifdef __linux__
#include <sys/socket.h>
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

}  // namespace parlox
