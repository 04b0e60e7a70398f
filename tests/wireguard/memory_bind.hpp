// Two binds joined in memory, like wireguard-go's bindtest: what one sends, the other
// receives, later, through its receive function, up to `batch` datagrams a call. A tap may
// watch or drop datagrams; `sends` records how many datagrams each send call carried.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/event.hpp"
#include "wireguard/bind.hpp"

namespace parlox::wireguard::testing {

class MemoryBind final : public Bind {
 public:
  using Datagram = std::vector<std::uint8_t>;

  MemoryBind(const boost::asio::any_io_executor& executor, Endpoint self, std::size_t batch = 1)
      : self_(self), batch_(batch), arrived_(executor) {}

  static void join(MemoryBind& a, MemoryBind& b) {
    a.peer_ = &b;
    b.peer_ = &a;
  }

  // Sees every datagram this side sends; false drops it.
  std::function<bool(const Datagram&)> tap = [](const Datagram&) { return true; };
  int opens = 0;
  std::vector<std::size_t> sends;

  // Puts a datagram in front of this side's receiver as if `from` had sent it.
  void inject(Datagram d, Endpoint from) {
    queue_.push_back({std::move(d), from});
    arrived_.notify();
  }

  Result<BindOpened> open(std::uint16_t) override {
    open_ = true;
    ++opens;
    ReceiveFunc receive = [this](std::span<const MutableBytes> buffers, std::span<std::size_t> sizes,
                                 std::span<BindEndpoint> endpoints) -> boost::asio::awaitable<Result<std::size_t>> {
      while (open_ && queue_.empty()) co_await arrived_.wait();
      if (!open_) co_return fail_with(ErrNetClosed);
      std::size_t given = 0;
      while (given < buffers.size() && !queue_.empty()) {
        auto [d, from] = std::move(queue_.front());
        queue_.pop_front();
        const std::size_t n = std::min(d.size(), buffers[given].size());
        std::copy_n(d.begin(), n, buffers[given].begin());
        sizes[given] = n;
        endpoints[given] = BindEndpoint(from);
        ++given;
      }
      co_return given;
    };
    return BindOpened{{std::move(receive)}, self_.port};
  }
  Result<> close() override {
    open_ = false;
    arrived_.notify();
    return {};
  }
  Result<> send(std::span<const Bytes> datagrams, const BindEndpoint&) override {
    if (!open_) return fail_with(ErrNetClosed);
    sends.push_back(datagrams.size());
    for (const Bytes& b : datagrams) {
      Datagram d(b.begin(), b.end());
      if (!tap(d) || peer_ == nullptr || !peer_->open_) continue;
      peer_->inject(std::move(d), self_);
    }
    return {};
  }
  Result<BindEndpoint> parse_endpoint(std::string_view text) override {
    auto e = Endpoint::parse(text);
    if (!e) return fail_with("bad endpoint");
    return BindEndpoint(*e);
  }
  std::size_t batch_size() const override { return batch_; }

 private:
  Endpoint self_;
  std::size_t batch_;
  MemoryBind* peer_ = nullptr;
  bool open_ = false;
  std::deque<std::pair<Datagram, Endpoint>> queue_;
  Event arrived_;
};

}  // namespace parlox::wireguard::testing
