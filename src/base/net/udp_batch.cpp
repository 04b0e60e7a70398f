// What every platform shares: the one-datagram-per-call paths, the runs that may go as one
// segmented send, and the description of what a socket offers.
#include "base/net/udp_batch.hpp"

namespace parlox::net {

namespace {

// A UDP payload over IPv4 may be 65,507 bytes; a segmented send stays below with room.
constexpr std::size_t kMaxSegmentedBytes = 65000;

bool same_destination(const Outgoing& a, const Outgoing& b) {
  if (a.to == nullptr || b.to == nullptr) return a.to == b.to;
  return a.to == b.to || *a.to == *b.to;
}

}  // namespace

std::size_t segmentable_run(std::span<const Outgoing> datagrams) {
  if (datagrams.empty()) return 0;
  const std::size_t size = datagrams.front().bytes.size();
  if (size == 0) return 1;
  std::size_t run = 1;
  std::size_t bytes = size;
  while (run < datagrams.size() && run < UdpBatch::kMaxSegments) {
    const Outgoing& next = datagrams[run];
    const std::size_t n = next.bytes.size();
    if (n == 0 || n > size || bytes + n > kMaxSegmentedBytes || !same_destination(datagrams.front(), next)) break;
    bytes += n;
    ++run;
    // A shorter datagram can only be the last segment.
    if (n < size) break;
  }
  return run;
}

std::size_t UdpBatch::send_one_at_a_time(std::span<const Outgoing> datagrams, error_code& ec) {
  ec = {};
  std::size_t sent = 0;
  for (const Outgoing& d : datagrams) {
    const auto bytes = boost::asio::buffer(d.bytes.data(), d.bytes.size());
    if (d.to != nullptr) {
      socket_.send_to(bytes, *d.to, 0, ec);
    } else {
      socket_.send(bytes, 0, ec);
    }
    if (ec) break;
    ++sent;
  }
  return sent;
}

std::size_t UdpBatch::receive_one_at_a_time(std::span<const std::span<std::uint8_t>> buffers,
                                            std::span<Reception> receptions, error_code& ec) {
  ec = {};
  const std::size_t room = std::min(buffers.size(), receptions.size());
  std::size_t got = 0;
  while (got < room) {
    Reception& r = receptions[got];
    error_code e;
    r.size = socket_.receive_from(boost::asio::buffer(buffers[got].data(), buffers[got].size()), r.sender, 0, e);
    r.segment = 0;
    if (e) {
      // What was taken before the socket ran dry is the answer; a failure with nothing
      // taken is the caller's to see.
      if (got == 0) ec = e;
      break;
    }
    ++got;
  }
  return got;
}

std::string UdpBatch::describe() const {
  if (!abilities_.batches && !abilities_.segmentation && !abilities_.coalescing) return "one datagram at a time";
  std::string text;
  auto add = [&text](const char* what) { text += (text.empty() ? "" : ", ") + std::string(what); };
  if (abilities_.batches) add("batches");
  if (abilities_.segmentation) add("segmented sends");
  if (abilities_.coalescing) add("coalesced receptions");
  return text;
}

}  // namespace parlox::net
