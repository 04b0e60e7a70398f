#include "base/udp_buffers.hpp"

#ifdef __linux__
#include <sys/socket.h>
#endif
#ifdef _WIN32
#include <mswsock.h>
#endif

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/net/endpoint.hpp"

namespace parlox {

namespace {

std::mutex reporting_mutex;
std::vector<BufferReporting*>& reporting() {
  static std::vector<BufferReporting*> alive;
  return alive;
}

int current(boost::asio::ip::udp::socket& socket, int option) {
  int value = 0;
#ifdef _WIN32
  int length = sizeof value;
#else
  socklen_t length = sizeof value;
#endif
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &length) != 0) return 0;
  return value;
}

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

BufferSizes enlarge_buffers(boost::asio::ip::udp::socket& socket) {
#ifdef __linux__
  ask(socket, SO_RCVBUFFORCE, SO_RCVBUF);
  ask(socket, SO_SNDBUFFORCE, SO_SNDBUF);
#else
  ask(socket, 0, SO_RCVBUF);
  ask(socket, 0, SO_SNDBUF);
#endif
  BufferSizes sizes{.asked = kTunnelSocketBufferBytes,
                    .receive = current(socket, SO_RCVBUF),
                    .send = current(socket, SO_SNDBUF)};
  std::lock_guard lock(reporting_mutex);
  if (!reporting().empty()) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (!ec) sizes.socket = net::join_host_port(local.address().to_string(), std::to_string(local.port()));
    reporting().back()->tell(sizes);
  }
  return sizes;
}

BufferReporting::BufferReporting(Sink sink) : sink_(std::move(sink)) {
  std::lock_guard lock(reporting_mutex);
  reporting().push_back(this);
}

BufferReporting::~BufferReporting() {
  std::lock_guard lock(reporting_mutex);
  std::erase(reporting(), this);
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
