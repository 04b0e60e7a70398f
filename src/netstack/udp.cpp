// UDP on lwIP's raw API: received datagrams wait in a bounded ring with their sender;
// sends copy into one lwIP buffer and go out at once.
//
// Several stacks share lwIP's one table of UDP pcbs, and lwIP's own check of a bound port
// knows nothing of interfaces: a port that one stack uses would be refused to every other.
// So every pcb here is tied to its stack's interface and bound to that interface's own
// address with SO_REUSEADDR (as TCP listeners are), which switches lwIP's check off, and
// a port is refused only when another pcb of the same interface holds it.
#include "netstack/udp.hpp"

#include <cstring>
#include <vector>

#include "lwip/netif.h"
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

  explicit UdpState(Stack& s) : stack(&s), readable(s.executor()) { s.attach(this); }
  ~UdpState() override { close_now(); }

  void adopt(struct udp_pcb* p) {
    udp_recv(p, on_recv, this);
    pcbs.push_back(p);
  }

  void let_go() {
    for (struct udp_pcb* p : pcbs) {
      udp_recv(p, nullptr, nullptr);
      udp_remove(p);
    }
    pcbs.clear();
    while (count > 0) pbuf_free(pop().p);
  }

  // The pcb that sends from `local`: a listening endpoint has one per address.
  struct udp_pcb* pcb_from(const ip_addr_t& local) const {
    for (struct udp_pcb* p : pcbs) {
      if (ip_addr_cmp_zoneless(&p->local_ip, &local)) return p;
    }
    return nullptr;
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
    if (closed || pcbs.empty()) return fail_with(ErrClosed);
    if (datagram.size() > 0xffff - 8) return fail_with("datagram of " + std::to_string(datagram.size()) + " bytes is too long");
    struct udp_pcb* pcb = pcbs.front();
    if (to != nullptr) {
      const auto local = stack->local_address_for(to->address());
      if (!local) return fail_with(local.error());
      pcb = pcb_from(to_lwip(*local));
      if (pcb == nullptr) return fail_with("no local address to reach " + to->address().to_string());
    }
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
    if (p == nullptr) return fail_with("out of memory in the userspace stack");
    if (!datagram.empty()) pbuf_take(p, datagram.data(), static_cast<u16_t>(datagram.size()));
    err_t err;
    if (to != nullptr) {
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
  // One for a dialed endpoint; one per address of the interface for a listening one.
  std::vector<struct udp_pcb*> pcbs;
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
std::size_t UdpConn::waiting() const { return state_ && !state_->closed ? state_->count : 0; }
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

// Whether a pcb of this interface (or one tied to none) holds `port` on `ip`.
bool port_taken(const ::netif* netif, const ip_addr_t& ip, std::uint16_t port) {
  const u8_t index = netif_get_index(netif);
  for (const struct udp_pcb* p = udp_pcbs; p != nullptr; p = p->next) {
    if (p->local_port != port) continue;
    if (p->netif_idx != index && p->netif_idx != NETIF_NO_INDEX) continue;
    if (ip_addr_isany(&p->local_ip) || ip_addr_cmp_zoneless(&p->local_ip, &ip)) return true;
  }
  return false;
}

// A pcb tied to the interface and bound to `local`; port 0 takes any free port.
Result<struct udp_pcb*> bind_udp(::netif* netif, const asio::ip::address& local, std::uint16_t port) {
  const ip_addr_t ip = detail::to_lwip(local);
  if (port != 0 && port_taken(netif, ip, port)) return fail_with("address already in use");
  struct udp_pcb* pcb = udp_new_ip_type(local.is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return fail_with("out of memory in the userspace stack");
  ip_set_option(pcb, SOF_REUSEADDR);
  udp_bind_netif(pcb, netif);
  if (const err_t err = udp_bind(pcb, &ip, port); err != ERR_OK) {
    udp_remove(pcb);
    if (err != ERR_USE) return fail_with("udp bind failed");
    // Port 0 finds none once lwIP's range of local ports (shared by every stack) is used up.
    return fail_with(port == 0 ? "no free local port" : "address already in use");
  }
  return pcb;
}

}  // namespace

Result<UdpConn> Stack::dial_udp(asio::ip::udp::endpoint to) {
  if (closed_) return fail_with(ErrClosed);
  const auto local = local_address_for(to.address());
  if (!local) return fail_with(local.error());
  auto pcb = bind_udp(netif_.get(), *local, 0);
  if (!pcb) return fail_with(pcb.error());
  auto state = std::make_shared<UdpState>(*this);
  state->adopt(*pcb);
  state->local = {*local, (*pcb)->local_port};
  const ip_addr_t remote = detail::to_lwip(to.address());
  if (udp_connect(*pcb, &remote, to.port()) != ERR_OK) return fail_with("udp connect failed");
  state->remote = to;
  return UdpConn(std::move(state));
}

Result<UdpConn> Stack::listen_udp(std::uint16_t port) {
  if (closed_) return fail_with(ErrClosed);
  auto state = std::make_shared<UdpState>(*this);
  // One pcb per address of the interface, all on one port.
  for (const auto& address : addresses_) {
    auto pcb = bind_udp(netif_.get(), address, port);
    if (!pcb) return fail_with(pcb.error());
    state->adopt(*pcb);
    // Port zero asks for any port: the other addresses then take the same one.
    port = (*pcb)->local_port;
  }
  state->local = {addresses_.front(), port};
  return UdpConn(std::move(state));
}

}  // namespace parlox::netstack
