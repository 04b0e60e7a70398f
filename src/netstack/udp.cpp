// UDP on lwIP's raw API: received datagrams wait in a bounded ring with their sender;
// sends copy into one lwIP buffer and go out at once.
#include "netstack/udp.hpp"

#include <cstring>
#include <vector>

#include "lwip/pbuf.h"
#include "lwip/udp.h"
#include "netstack/core.hpp"
#include "base/event.hpp"
#include "netstack/lwip_addr.hpp"
#include "netstack/stack.hpp"

namespace parlox::netstack {
namespace detail {
namespace {

// Datagrams held for a reader; beyond this they are dropped, as a full socket buffer does.
constexpr std::size_t kReceiveQueue = 512;
// The ring starts this small and doubles as datagrams pile up: a forwarder keeps one socket
// per flow, and most flows never have more than a few datagrams waiting.
constexpr std::size_t kFirstRing = 8;

}  // namespace

struct UdpState final : Socket {
  struct Datagram {
    struct pbuf* p = nullptr;
    asio::ip::udp::endpoint from;
  };

  UdpState(Stack& s, struct udp_pcb* p) : stack(&s), pcb(p), readable(s.executor()) {
    s.attach(this);
    udp_recv(pcb, on_recv, this);
  }
  ~UdpState() override { close_now(); }

  void let_go() {
    if (pcb != nullptr) {
      udp_recv(pcb, nullptr, nullptr);
      udp_remove(pcb);
      pcb = nullptr;
    }
    while (count > 0) pbuf_free(pop().p);
  }
  void close_now() {
    if (closed) return;
    closed = true;
    let_go();
    if (stack != nullptr) stack->detach(this);
    stack = nullptr;
    readable.notify();
  }
  void stack_closed() override {
    stack = nullptr;
    let_go();
    closed = true;
    readable.notify();
  }

  Datagram pop() {
    Datagram d = ring[head];
    head = (head + 1) % ring.size();
    --count;
    return d;
  }

  // Room for one more datagram, growing the ring up to its limit; a busy socket allocates
  // nothing once it has grown.
  bool make_room() {
    if (count < ring.size()) return true;
    if (ring.size() >= kReceiveQueue) return false;
    std::vector<Datagram> bigger(ring.empty() ? kFirstRing : 2 * ring.size());
    for (std::size_t i = 0; i < count; ++i) bigger[i] = ring[(head + i) % ring.size()];
    ring = std::move(bigger);
    head = 0;
    return true;
  }

  static void on_recv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* s = static_cast<UdpState*>(arg);
    if (s == nullptr || s->closed || !s->make_room()) {
      pbuf_free(p);
      return;
    }
    s->ring[(s->head + s->count) % s->ring.size()] = {p, {from_lwip(*addr), port}};
    ++s->count;
    s->readable.notify();
  }

  Result<> send(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint* to) {
    if (closed || pcb == nullptr) return fail_with(ErrClosed);
    if (datagram.size() > 0xffff - 8) return fail_with("datagram of " + std::to_string(datagram.size()) + " bytes is too long");
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
    if (p == nullptr) return fail_with("out of memory in the userspace stack");
    if (!datagram.empty()) pbuf_take(p, datagram.data(), static_cast<u16_t>(datagram.size()));
    err_t err;
    if (to != nullptr) {
      if (auto local = stack->local_address_for(to->address()); !local) {
        pbuf_free(p);
        return fail_with(local.error());
      }
      const ip_addr_t ip = to_lwip(to->address());
      err = udp_sendto(pcb, p, &ip, to->port());
    } else {
      err = udp_send(pcb, p);
    }
    pbuf_free(p);
    core::reschedule();
    if (err == ERR_RTE) return fail_with("no route to host");
    if (err != ERR_OK) return fail_with("udp send failed (lwIP error " + std::to_string(static_cast<int>(err)) + ")");
    return {};
  }

  Stack* stack;
  struct udp_pcb* pcb;
  Event readable;
  std::vector<Datagram> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  bool closed = false;
  asio::ip::udp::endpoint local;
  asio::ip::udp::endpoint remote;
};

}  // namespace detail

using detail::UdpState;

UdpConn& UdpConn::operator=(UdpConn&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

UdpConn::~UdpConn() { close(); }

void UdpConn::close() {
  if (state_) state_->close_now();
}

bool UdpConn::is_open() const { return state_ && !state_->closed; }
asio::ip::udp::endpoint UdpConn::local_endpoint() const { return state_ ? state_->local : asio::ip::udp::endpoint{}; }
asio::ip::udp::endpoint UdpConn::remote_endpoint() const { return state_ ? state_->remote : asio::ip::udp::endpoint{}; }

asio::awaitable<Result<std::pair<std::size_t, asio::ip::udp::endpoint>>> UdpConn::read_from(
    std::span<std::uint8_t> buffer) {
  const std::shared_ptr<UdpState> s = state_;
  if (!s) co_return fail_with(ErrClosed);
  for (;;) {
    if (s->closed) co_return fail_with(ErrClosed);
    if (s->count > 0) {
      UdpState::Datagram d = s->pop();
      const std::size_t n = std::min<std::size_t>(d.p->tot_len, buffer.size());
      pbuf_copy_partial(d.p, buffer.data(), static_cast<u16_t>(n), 0);
      pbuf_free(d.p);
      co_return std::pair{n, d.from};
    }
    co_await s->readable.wait();
  }
}

asio::awaitable<Result<std::size_t>> UdpConn::read(std::span<std::uint8_t> buffer) {
  auto got = co_await read_from(buffer);
  if (!got) co_return fail_with(got.error());
  co_return got->first;
}

Result<> UdpConn::send(std::span<const std::uint8_t> datagram) {
  if (!state_) return fail_with(ErrClosed);
  if (state_->remote.port() == 0) return fail_with("send on an endpoint with no peer: use send_to");
  return state_->send(datagram, nullptr);
}

Result<> UdpConn::send_to(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to) {
  if (!state_) return fail_with(ErrClosed);
  return state_->send(datagram, &to);
}

namespace {

Result<std::shared_ptr<UdpState>> open_udp(Stack& stack, ::netif* netif, const asio::ip::address& local,
                                           std::uint16_t port, bool any_family) {
  struct udp_pcb* pcb = udp_new_ip_type(any_family ? IPADDR_TYPE_ANY : (local.is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6));
  if (pcb == nullptr) return fail_with("out of memory in the userspace stack");
  const ip_addr_t ip = detail::to_lwip(local);
  if (const err_t err = udp_bind(pcb, any_family ? IP_ANY_TYPE : &ip, port); err != ERR_OK) {
    udp_remove(pcb);
    return fail_with(err == ERR_USE ? "address already in use" : "udp bind failed");
  }
  udp_bind_netif(pcb, netif);
  auto state = std::make_shared<UdpState>(stack, pcb);
  state->local = {local, pcb->local_port};
  return state;
}

}  // namespace

Result<UdpConn> Stack::dial_udp(asio::ip::udp::endpoint to) {
  if (closed_) return fail_with(ErrClosed);
  const auto local = local_address_for(to.address());
  if (!local) return fail_with(local.error());
  auto state = open_udp(*this, netif_.get(), *local, 0, false);
  if (!state) return fail_with(state.error());
  const ip_addr_t remote = detail::to_lwip(to.address());
  if (udp_connect((*state)->pcb, &remote, to.port()) != ERR_OK) return fail_with("udp connect failed");
  (*state)->remote = to;
  return UdpConn(std::move(*state));
}

Result<UdpConn> Stack::listen_udp(std::uint16_t port) {
  if (closed_) return fail_with(ErrClosed);
  // Bound to every address of this interface only (tied to it), so that other stacks in
  // the process may use the same port.
  auto state = open_udp(*this, netif_.get(), addresses_.front(), port, true);
  if (!state) return fail_with(state.error());
  return UdpConn(std::move(*state));
}

}  // namespace parlox::netstack
