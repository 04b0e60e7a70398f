// Batches on Linux: recvmmsg and sendmmsg, UDP GSO for runs of equal datagrams (4.18 and
// later) and UDP GRO for receptions (5.0 and later). What the kernel refuses is turned off
// for the socket, and the batch goes on without it.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/net/udp_batch.hpp"

namespace parlox::net {

namespace {

error_code from_errno(int e) { return error_code(e, boost::asio::error::get_system_category()); }

// Room for the one control message either way: UDP_SEGMENT's 16-bit size when sending,
// UDP_GRO's int when receiving.
struct alignas(cmsghdr) Control {
  std::array<char, CMSG_SPACE(sizeof(int))> bytes;
};

}  // namespace

struct UdpBatch::Platform {
  std::array<mmsghdr, kMaxBatch> messages{};
  std::array<iovec, kMaxBatch> vectors{};
  std::array<Control, kMaxBatch> controls{};
  // Per message of a send: how many datagrams it carries.
  std::array<std::size_t, kMaxBatch> carried{};
};

UdpBatch::UdpBatch(UdpSocket& socket, BatchOptions options) : socket_(socket), platform_(std::make_unique<Platform>()) {
  if (options.one_at_a_time) return;
  abilities_.batches = true;
  const int fd = socket_.native_handle();
  // A socket may send segmented without asking; the first refusal (EIO: a device that
  // cannot take it) turns it off. A size of zero only asks whether the option is known.
  int size = 0;
  abilities_.segmentation = ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
  if (options.coalesce_received) {
    const int on = 1;
    abilities_.coalescing = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
}

UdpBatch::~UdpBatch() = default;

std::size_t UdpBatch::receive(std::span<const std::span<std::uint8_t>> buffers, std::span<Reception> receptions,
                              error_code& ec) {
  if (!abilities_.batches) return receive_one_at_a_time(buffers, receptions, ec);
  ec = {};
  Platform& p = *platform_;
  const std::size_t room = std::min({buffers.size(), receptions.size(), kMaxBatch});
  for (std::size_t i = 0; i < room; ++i) {
    p.vectors[i] = {buffers[i].data(), buffers[i].size()};
    msghdr& h = p.messages[i].msg_hdr;
    h = {};
    h.msg_name = receptions[i].sender.data();
    h.msg_namelen = static_cast<socklen_t>(receptions[i].sender.capacity());
    h.msg_iov = &p.vectors[i];
    h.msg_iovlen = 1;
    if (abilities_.coalescing) {
      h.msg_control = p.controls[i].bytes.data();
      h.msg_controllen = p.controls[i].bytes.size();
    }
  }
  const int got = ::recvmmsg(socket_.native_handle(), p.messages.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    ec = from_errno(errno);
    return 0;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    const msghdr& h = p.messages[i].msg_hdr;
    Reception& r = receptions[i];
    r.size = p.messages[i].msg_len;
    r.segment = 0;
    r.sender.resize(h.msg_namelen);
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        if (segment > 0) r.segment = static_cast<std::size_t>(segment);
      }
    }
  }
  return static_cast<std::size_t>(got);
}

std::size_t UdpBatch::send(std::span<const Outgoing> datagrams, error_code& ec) {
  if (!abilities_.batches) return send_one_at_a_time(datagrams, ec);
  ec = {};
  Platform& p = *platform_;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    // As many messages as fit one call, each a run of datagrams or a single one.
    std::size_t messages = 0, vectors = 0;
    for (std::size_t at = sent; at < datagrams.size() && messages < kMaxBatch;) {
      const auto rest = datagrams.subspan(at);
      std::size_t run = abilities_.segmentation ? segmentable_run(rest) : 1;
      run = std::min(run, kMaxBatch - vectors);
      if (run == 0) break;
      for (std::size_t i = 0; i < run; ++i) {
        const auto bytes = rest[i].bytes;
        p.vectors[vectors + i] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      }
      msghdr& h = p.messages[messages].msg_hdr;
      h = {};
      if (const UdpEndpoint* to = rest.front().to) {
        h.msg_name = const_cast<sockaddr*>(to->data());
        h.msg_namelen = static_cast<socklen_t>(to->size());
      }
      h.msg_iov = &p.vectors[vectors];
      h.msg_iovlen = run;
      if (run > 1) {
        h.msg_control = p.controls[messages].bytes.data();
        h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(rest.front().bytes.size());
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      p.carried[messages] = run;
      ++messages;
      vectors += run;
      at += run;
    }
    const int went = ::sendmmsg(socket_.native_handle(), p.messages.data(), static_cast<unsigned>(messages), MSG_DONTWAIT);
    if (went < 0) {
      const int e = errno;
      // A device that cannot take segmented sends (EIO), or a path whose MTU is below the
      // segment (EINVAL): without them from now on, and again. A fault of another kind
      // shows again on the single sends.
      if ((e == EIO || e == EINVAL) && abilities_.segmentation && p.carried[0] > 1) {
        abilities_.segmentation = false;
        continue;
      }
      ec = from_errno(e);
      return sent;
    }
    for (std::size_t m = 0; m < static_cast<std::size_t>(went); ++m) sent += p.carried[m];
  }
  return sent;
}

}  // namespace parlox::net
