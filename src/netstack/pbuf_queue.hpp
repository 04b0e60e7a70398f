// A first-in first-out ring of lwIP packet buffers with a read offset into the first. It
// grows by doubling and never shrinks, so a steady stream allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "lwip/pbuf.h"

namespace parlox::netstack::detail {

class PbufQueue {
 public:
  PbufQueue() = default;
  PbufQueue(const PbufQueue&) = delete;
  PbufQueue& operator=(const PbufQueue&) = delete;
  ~PbufQueue() { clear(); }

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  struct pbuf* front() const { return ring_[head_]; }

  void push(struct pbuf* p) {
    if (count_ == ring_.size()) grow();
    ring_[(head_ + count_) % ring_.size()] = p;
    ++count_;
  }
  // Takes the first buffer out without freeing it.
  struct pbuf* pop() {
    struct pbuf* p = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    offset_ = 0;
    return p;
  }
  // Copies bytes out of the stream of buffers, freeing each as it is used up.
  std::size_t read(std::span<std::uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size() && !empty()) {
      struct pbuf* p = front();
      const std::size_t n = std::min<std::size_t>(p->tot_len - offset_, out.size() - copied);
      pbuf_copy_partial(p, out.data() + copied, static_cast<u16_t>(n), static_cast<u16_t>(offset_));
      copied += n;
      offset_ += n;
      if (offset_ == p->tot_len) pbuf_free(pop());
    }
    return copied;
  }
  void clear() {
    while (!empty()) pbuf_free(pop());
  }

 private:
  void grow() {
    std::vector<struct pbuf*> bigger(ring_.empty() ? 16 : 2 * ring_.size());
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<struct pbuf*> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace parlox::netstack::detail
