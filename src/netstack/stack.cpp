// The stack's interface: lwIP's netif for one tunnel, the packets that cross it, and the
// end of everything on it when the stack closes.
#include "netstack/stack.hpp"

#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "netstack/core.hpp"
#include "netstack/lwip_addr.hpp"

namespace parlox::netstack {

const Error ErrClosed("use of closed network connection");
const Error ErrEof("EOF");
const Error ErrRefused("connection refused");
const Error ErrReset("connection reset by peer");
const Error ErrAborted("connection timed out");

namespace {

std::string_view base_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// lwIP's callbacks into the stack.
struct StackGlue {
  static err_t init(struct netif* netif) {
    auto* stack = static_cast<Stack*>(netif->state);
    netif->name[0] = 'w';
    netif->name[1] = 'g';
    netif->mtu = static_cast<u16_t>(stack->mtu_);
    // A point-to-point link: no link layer, no broadcast, nothing to resolve.
    netif->flags = 0;
    netif->output = output4;
    netif->output_ip6 = output6;
    return ERR_OK;
  }
  static err_t output4(struct netif* netif, struct pbuf* p, const ip4_addr_t*) {
    static_cast<Stack*>(netif->state)->emit(p);
    return ERR_OK;
  }
  static err_t output6(struct netif* netif, struct pbuf* p, const ip6_addr_t*) {
    static_cast<Stack*>(netif->state)->emit(p);
    return ERR_OK;
  }
};

Stack::Stack(const asio::any_io_executor& executor, std::size_t mtu, const Logger* logger)
    : executor_(executor), mtu_(mtu), netif_(std::make_unique<::netif>()), flat_(65535), logger_(logger) {}

Result<std::unique_ptr<Stack>> Stack::create(const asio::any_io_executor& executor, const StackOptions& options) {
  if (options.mtu < 1280 || options.mtu > 65535) return fail_with("mtu " + std::to_string(options.mtu) + " out of range");
  std::unique_ptr<Stack> stack(new Stack(executor, options.mtu, options.logger));
  if (auto ok = stack->start(options.addresses); !ok) return std::unexpected(ok.error());
  return stack;
}

Result<> Stack::start(const std::vector<asio::ip::address>& addresses) {
  if (addresses.empty()) return fail_with("no local address");
  std::optional<asio::ip::address_v4> v4;
  std::vector<asio::ip::address_v6> v6;
  for (const auto& a : addresses) {
    if (a.is_unspecified() || a.is_multicast()) return fail_with("unusable local address " + a.to_string());
    if (a.is_v4()) {
      if (v4) return fail_with("more than one IPv4 address");
      v4 = a.to_v4();
    } else {
      v6.push_back(a.to_v6());
    }
  }
  if (v6.size() > LWIP_IPV6_NUM_ADDRESSES) return fail_with("too many IPv6 addresses");

  if (auto ok = core::acquire(executor_); !ok) return ok;
  acquired_ = true;
  ip4_addr_t ip{}, mask{}, gateway{};
  if (v4) {
    const ip_addr_t a = detail::to_lwip(*v4);
    ip = *ip_2_ip4(&a);
    // Only this address is on the link; everything else is routed through it.
    IP4_ADDR(&mask, 255, 255, 255, 255);
  }
  if (netif_add(netif_.get(), &ip, &mask, &gateway, this, StackGlue::init, ip_input) == nullptr) {
    return fail_with("cannot add the interface");
  }
  netif_added_ = true;
  for (std::size_t i = 0; i < v6.size(); ++i) {
    const ip_addr_t a = detail::to_lwip(v6[i]);
    netif_ip6_addr_set(netif_.get(), static_cast<s8_t>(i), ip_2_ip6(&a));
    // No duplicate detection on a tunnel: the address is usable at once.
    netif_ip6_addr_set_state(netif_.get(), static_cast<s8_t>(i), IP6_ADDR_PREFERRED);
  }
  netif_set_link_up(netif_.get());
  netif_set_up(netif_.get());
  addresses_ = addresses;
  return {};
}

Stack::~Stack() { close(); }

void Stack::close() {
  if (closed_) return;
  closed_ = true;
  reader_ = nullptr;
  while (sockets_ != nullptr) {
    detail::Socket* s = sockets_;
    detach(s);
    s->stack_closed();
  }
  if (netif_added_) {
    netif_set_down(netif_.get());
    netif_remove(netif_.get());
    netif_added_ = false;
  }
  if (acquired_) {
    core::release();
    acquired_ = false;
  }
}

Result<> Stack::write(net::Bytes packet) {
  if (closed_) return fail_with(ErrClosed);
  if (packet.empty() || packet.size() > 65535) {
    ++dropped_;
    return {};
  }
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_POOL);
  if (p == nullptr) {
    ++dropped_;
    return {};
  }
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  const core::StackScope scope(this);
  // ip_input dispatches on the version nibble and frees what it refuses.
  if (netif_->input(p, netif_.get()) != ERR_OK) pbuf_free(p);
  core::reschedule();
  return {};
}

void Stack::emit(struct pbuf* p) {
  if (!reader_ || closed_) return;
  if (p->next == nullptr) {
    reader_(net::Bytes(static_cast<const std::uint8_t*>(p->payload), p->len));
    return;
  }
  const u16_t n = pbuf_copy_partial(p, flat_.data(), p->tot_len, 0);
  reader_(net::Bytes(flat_.data(), n));
}

void Stack::note_input_fault(const char* what, const char* file, int line) {
  ++input_faults_;
  if (logger_ != nullptr && logger_->enabled(Level::debug)) {
    logger_->debug("netstack: dropped a packet that broke lwIP's checks",
                   {{"check", what}, {"at", std::string(base_name(file)) + ":" + std::to_string(line)}});
  }
}

void Stack::attach(detail::Socket* socket) {
  socket->prev_ = nullptr;
  socket->next_ = sockets_;
  if (sockets_ != nullptr) sockets_->prev_ = socket;
  sockets_ = socket;
}

void Stack::detach(detail::Socket* socket) {
  if (socket->prev_ != nullptr) socket->prev_->next_ = socket->next_;
  else if (sockets_ == socket) sockets_ = socket->next_;
  else return;
  if (socket->next_ != nullptr) socket->next_->prev_ = socket->prev_;
  socket->prev_ = socket->next_ = nullptr;
}

Result<asio::ip::address> Stack::local_address_for(const asio::ip::address& remote) const {
  if (closed_) return fail_with(ErrClosed);
  for (const auto& a : addresses_) {
    if (a.is_v4() == remote.is_v4()) return a;
  }
  return fail_with(std::string("no local ") + (remote.is_v4() ? "IPv4" : "IPv6") + " address to reach " +
                   remote.to_string());
}

}  // namespace parlox::netstack
