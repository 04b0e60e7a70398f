// Batches on Windows: there is no call that sends or receives several messages, but
// Windows 10 2004 and later can send a run of equal datagrams as one (UDP send offload,
// UDP_SEND_MSG_SIZE), and Windows 11 can coalesce receptions (UDP receive offload,
// UDP_RECV_MAX_COALESCED_SIZE). Where the options are unknown (older versions, Wine) a
// datagram goes at a time.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <array>
#include <cstring>

#include "base/net/udp_batch.hpp"

// The values of the Windows SDK's ws2ipdef.h, which MinGW's headers lack.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif
#ifndef UDP_RECV_MAX_COALESCED_SIZE
#define UDP_RECV_MAX_COALESCED_SIZE 3
#endif
#ifndef UDP_COALESCED_INFO
#define UDP_COALESCED_INFO 3
#endif

namespace parlox::net {

namespace {

error_code last_error() { return error_code(::WSAGetLastError(), boost::asio::error::get_system_category()); }

// The largest coalesced reception asked for: a UDP payload's limit.
constexpr DWORD kMaxCoalesced = 65535 - 8;

struct alignas(WSACMSGHDR) Control {
  std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> bytes;
};

}  // namespace

struct UdpBatch::Platform {
  LPFN_WSARECVMSG receive_message = nullptr;
  std::array<WSABUF, kMaxSegments> buffers{};
  Control control{};
};

UdpBatch::UdpBatch(UdpSocket& socket, BatchOptions options) : socket_(socket), platform_(std::make_unique<Platform>()) {
  if (options.one_at_a_time) return;
  const SOCKET s = socket_.native_handle();
  // Reading the option tells whether this Windows has it.
  DWORD size = 0;
  int length = sizeof size;
  abilities_.segmentation = ::getsockopt(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&size), &length) == 0;
  if (options.coalesce_received) {
    const DWORD max = kMaxCoalesced;
    GUID id = WSAID_WSARECVMSG;
    DWORD returned = 0;
    abilities_.coalescing =
        ::setsockopt(s, IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE, reinterpret_cast<const char*>(&max), sizeof max) == 0 &&
        ::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &platform_->receive_message,
                   sizeof platform_->receive_message, &returned, nullptr, nullptr) == 0 &&
        platform_->receive_message != nullptr;
  }
}

UdpBatch::~UdpBatch() = default;

std::size_t UdpBatch::receive(std::span<const std::span<std::uint8_t>> buffers, std::span<Reception> receptions,
                              error_code& ec) {
  if (!abilities_.coalescing) return receive_one_at_a_time(buffers, receptions, ec);
  ec = {};
  Platform& p = *platform_;
  const std::size_t room = std::min(buffers.size(), receptions.size());
  std::size_t got = 0;
  while (got < room) {
    Reception& r = receptions[got];
    WSABUF data{static_cast<ULONG>(buffers[got].size()), reinterpret_cast<char*>(buffers[got].data())};
    WSAMSG message{};
    message.name = r.sender.data();
    message.namelen = static_cast<INT>(r.sender.capacity());
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control = {static_cast<ULONG>(p.control.bytes.size()), p.control.bytes.data()};
    DWORD received = 0;
    if (p.receive_message(socket_.native_handle(), &message, &received, nullptr, nullptr) == SOCKET_ERROR) {
      if (got == 0) ec = last_error();
      break;
    }
    r.size = received;
    r.segment = 0;
    r.sender.resize(static_cast<std::size_t>(message.namelen));
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c != nullptr; c = WSA_CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_COALESCED_INFO) {
        DWORD segment = 0;
        std::memcpy(&segment, WSA_CMSG_DATA(c), sizeof segment);
        r.segment = segment;
      }
    }
    ++got;
  }
  return got;
}

std::size_t UdpBatch::send(std::span<const Outgoing> datagrams, error_code& ec) {
  if (!abilities_.segmentation) return send_one_at_a_time(datagrams, ec);
  ec = {};
  Platform& p = *platform_;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const auto rest = datagrams.subspan(sent);
    const std::size_t run = abilities_.segmentation ? segmentable_run(rest) : 1;
    if (run == 1) {
      const std::size_t one = send_one_at_a_time(rest.first(1), ec);
      if (one == 0) return sent;
      ++sent;
      continue;
    }
    for (std::size_t i = 0; i < run; ++i) {
      p.buffers[i] = {static_cast<ULONG>(rest[i].bytes.size()),
                      reinterpret_cast<char*>(const_cast<std::uint8_t*>(rest[i].bytes.data()))};
    }
    WSAMSG message{};
    if (const UdpEndpoint* to = rest.front().to) {
      message.name = const_cast<sockaddr*>(to->data());
      message.namelen = static_cast<INT>(to->size());
    }
    message.lpBuffers = p.buffers.data();
    message.dwBufferCount = static_cast<DWORD>(run);
    message.Control = {static_cast<ULONG>(p.control.bytes.size()), p.control.bytes.data()};
    WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEND_MSG_SIZE;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    const DWORD segment = static_cast<DWORD>(rest.front().bytes.size());
    std::memcpy(WSA_CMSG_DATA(c), &segment, sizeof segment);
    DWORD bytes = 0;
    if (::WSASendMsg(socket_.native_handle(), &message, 0, &bytes, nullptr, nullptr) == SOCKET_ERROR) {
      const error_code e = last_error();
      // Full: the caller sends the rest once there is room. Anything else: this socket
      // sends without the offload from now on, and this run again.
      if (e == boost::asio::error::would_block) {
        ec = e;
        return sent;
      }
      abilities_.segmentation = false;
      continue;
    }
    sent += run;
  }
  return sent;
}

}  // namespace parlox::net
