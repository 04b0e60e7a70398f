// TCP on lwIP's raw API: each connection's lwIP callbacks fill its receive queue and wake
// its tasks; reads hand the window back as the application takes the data, writes copy
// into lwIP's send buffer in chunks that fit its 16-bit lengths.
#include "netstack/tcp.hpp"

#include <deque>

#include "base/asio_context.hpp"
#include "lwip/tcp.h"
#include "netstack/core.hpp"
#include "base/event.hpp"
#include "netstack/lwip_addr.hpp"
#include "netstack/pbuf_queue.hpp"
#include "netstack/stack.hpp"

namespace parlox::netstack {
namespace detail {
namespace {

// Accepted connections that no task has taken yet; more are refused with a reset.
constexpr std::size_t kAcceptQueue = 64;
// lwIP's poll callback period in half-seconds: a writer stuck on lwIP's memory gets
// another try this often even when no acknowledgement arrives.
constexpr u8_t kPollInterval = 2;

Error error_of(err_t err, bool connected) {
  switch (err) {
    case ERR_RST: return connected ? ErrReset : ErrRefused;
    case ERR_ABRT: return ErrAborted;
    case ERR_CLSD: return ErrClosed;
    case ERR_USE: return Error("address already in use");
    case ERR_MEM: return Error("out of memory in the userspace stack");
    case ERR_RTE: return Error("no route to host");
    default: return Error("tcp error " + std::to_string(static_cast<int>(err)));
  }
}

asio::ip::tcp::endpoint endpoint_of(const ip_addr_t& ip, u16_t port) { return {from_lwip(ip), port}; }

}  // namespace

struct TcpState final : Socket {
  TcpState(Stack& s, struct tcp_pcb* p) : stack(&s), pcb(p), readable(s.executor()), writable(s.executor()) {
    s.attach(this);
    if (pcb != nullptr) adopt(pcb);
  }
  ~TcpState() override { close_now(); }

  void adopt(struct tcp_pcb* p) {
    pcb = p;
    // What travels here is relayed: the application at the far end has already chosen its
    // segments, and holding a small one back until the last is acknowledged costs a
    // delayed acknowledgement (tens of milliseconds) on every request answered in pieces.
    tcp_nagle_disable(pcb);
    tcp_arg(pcb, this);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_err);
    tcp_poll(pcb, on_poll, kPollInterval);
  }

  void note_endpoints() {
    local = endpoint_of(pcb->local_ip, pcb->local_port);
    remote = endpoint_of(pcb->remote_ip, pcb->remote_port);
  }

  // Lets go of the pcb: callbacks off, then a graceful close, or a reset when `abort`.
  void let_go(bool abort) {
    if (pcb == nullptr) return;
    struct tcp_pcb* p = pcb;
    pcb = nullptr;
    tcp_arg(p, nullptr);
    tcp_recv(p, nullptr);
    tcp_sent(p, nullptr);
    tcp_err(p, nullptr);
    tcp_poll(p, nullptr, 0);
    if (abort || tcp_close(p) != ERR_OK) tcp_abort(p);
    core::reschedule();
  }

  void wake() {
    readable.notify();
    writable.notify();
  }

  void fail(const Error& e) {
    if (!error) error = e;
    wake();
  }

  void close_now() {
    if (closed) return;
    closed = true;
    rx.clear();
    let_go(false);
    if (stack != nullptr) stack->detach(this);
    stack = nullptr;
    wake();
  }

  void stack_closed() override {
    stack = nullptr;
    rx.clear();
    let_go(true);
    closed = true;
    wake();
  }

  // Both directions are done: lwIP finishes the close on its own, and may free the pcb in
  // TIME_WAIT without telling anyone, so it is handed back now.
  void release_if_finished() {
    if (eof && write_shut) let_go(false);
  }

  std::optional<Error> unusable() const {
    if (closed) return ErrClosed;
    if (error) return *error;
    return std::nullopt;
  }

  static err_t on_recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
    auto* s = static_cast<TcpState*>(arg);
    if (p == nullptr) {
      s->eof = true;
      s->readable.notify();
      s->release_if_finished();
      return ERR_OK;
    }
    s->rx.push(p);
    s->readable.notify();
    return ERR_OK;
  }
  static err_t on_sent(void* arg, struct tcp_pcb*, u16_t) {
    static_cast<TcpState*>(arg)->writable.notify();
    return ERR_OK;
  }
  static err_t on_poll(void* arg, struct tcp_pcb*) {
    static_cast<TcpState*>(arg)->writable.notify();
    return ERR_OK;
  }
  static void on_err(void* arg, err_t err) {
    // lwIP has freed the pcb already.
    auto* s = static_cast<TcpState*>(arg);
    s->pcb = nullptr;
    if (err != ERR_CLSD) s->fail(error_of(err, s->connected));
    s->wake();
  }
  static err_t on_connected(void* arg, struct tcp_pcb* p, err_t) {
    auto* s = static_cast<TcpState*>(arg);
    s->connected = true;
    s->note_endpoints();
    (void)p;
    s->writable.notify();
    return ERR_OK;
  }

  Stack* stack;
  struct tcp_pcb* pcb = nullptr;
  Event readable;
  Event writable;
  PbufQueue rx;
  bool connected = false;
  bool eof = false;
  bool write_shut = false;
  bool closed = false;
  std::optional<Error> error;
  asio::ip::tcp::endpoint local;
  asio::ip::tcp::endpoint remote;
};

struct ListenState final : Socket {
  explicit ListenState(Stack& s) : stack(&s), ready(s.executor()) { s.attach(this); }
  ~ListenState() override { close_now(); }

  void close_pcbs() {
    for (struct tcp_pcb* p : pcbs) {
      tcp_arg(p, nullptr);
      tcp_accept(p, nullptr);
      tcp_close(p);
    }
    pcbs.clear();
  }
  void close_now() {
    if (closed) return;
    closed = true;
    close_pcbs();
    queue.clear();
    if (stack != nullptr) stack->detach(this);
    stack = nullptr;
    ready.notify();
  }
  void stack_closed() override {
    stack = nullptr;
    close_pcbs();
    queue.clear();
    closed = true;
    ready.notify();
  }

  static err_t on_accept(void* arg, struct tcp_pcb* newpcb, err_t err) {
    auto* s = static_cast<ListenState*>(arg);
    if (err != ERR_OK || newpcb == nullptr) return ERR_VAL;
    if (s == nullptr || s->closed || s->stack == nullptr || s->queue.size() >= kAcceptQueue) {
      tcp_abort(newpcb);
      return ERR_ABRT;
    }
    auto conn = std::make_shared<TcpState>(*s->stack, newpcb);
    conn->connected = true;
    conn->note_endpoints();
    s->queue.push_back(std::move(conn));
    s->ready.notify();
    return ERR_OK;
  }

  Stack* stack;
  std::vector<struct tcp_pcb*> pcbs;
  std::deque<std::shared_ptr<TcpState>> queue;
  Event ready;
  bool closed = false;
  std::uint16_t port = 0;
};

}  // namespace detail

using detail::ListenState;
using detail::TcpState;

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TcpConn::~TcpConn() { close(); }

void TcpConn::close() {
  if (state_) state_->close_now();
}

bool TcpConn::is_open() const { return state_ && !state_->unusable(); }
asio::ip::tcp::endpoint TcpConn::local_endpoint() const { return state_ ? state_->local : asio::ip::tcp::endpoint{}; }
asio::ip::tcp::endpoint TcpConn::remote_endpoint() const { return state_ ? state_->remote : asio::ip::tcp::endpoint{}; }

asio::awaitable<Result<std::size_t>> TcpConn::read_some(std::span<std::uint8_t> buffer) {
  const std::shared_ptr<TcpState> s = state_;
  if (!s) co_return fail_with(ErrClosed);
  for (;;) {
    if (s->closed) co_return fail_with(ErrClosed);
    if (!s->rx.empty() && !buffer.empty()) {
      const std::size_t n = s->rx.read(buffer);
      // The window opens again only as the application takes the data.
      for (std::size_t left = n; left > 0 && s->pcb != nullptr;) {
        const auto chunk = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
        tcp_recved(s->pcb, chunk);
        left -= chunk;
      }
      core::reschedule();
      co_return n;
    }
    if (s->error) co_return fail_with(*s->error);
    if (s->eof) co_return fail_with(ErrEof);
    if (buffer.empty()) co_return std::size_t{0};
    co_await s->readable.wait();
  }
}

asio::awaitable<Result<>> TcpConn::write(std::span<const std::uint8_t> data) {
  const std::shared_ptr<TcpState> s = state_;
  if (!s) co_return fail_with(ErrClosed);
  std::size_t done = 0;
  while (done < data.size()) {
    if (auto bad = s->unusable()) co_return fail_with(*bad);
    if (s->write_shut || s->pcb == nullptr) co_return fail_with(ErrClosed);
    // tcp_write takes a 16-bit length and tcp_sndbuf never reports more than that.
    const std::size_t room = std::min<std::size_t>({static_cast<std::size_t>(tcp_sndbuf(s->pcb)), data.size() - done, std::size_t{0xffff}});
    err_t err = ERR_MEM;
    if (room > 0) {
      const u8_t flags = TCP_WRITE_FLAG_COPY | (done + room < data.size() ? TCP_WRITE_FLAG_MORE : 0);
      err = tcp_write(s->pcb, data.data() + done, static_cast<u16_t>(room), flags);
    }
    if (err == ERR_OK) {
      done += room;
      continue;
    }
    if (err != ERR_MEM) co_return fail_with(detail::error_of(err, true));
    // The send buffer is full: push out what is queued and wait for acknowledgements.
    tcp_output(s->pcb);
    core::reschedule();
    co_await s->writable.wait();
  }
  if (s->pcb != nullptr) {
    tcp_output(s->pcb);
    core::reschedule();
  }
  co_return Result<>{};
}

Result<> TcpConn::close_write() {
  if (!state_) return fail_with(ErrClosed);
  TcpState& s = *state_;
  if (auto bad = s.unusable()) return fail_with(*bad);
  if (s.write_shut) return {};
  if (s.pcb == nullptr) return fail_with(ErrClosed);
  if (const err_t err = tcp_shutdown(s.pcb, 0, 1); err != ERR_OK) return fail_with(detail::error_of(err, true));
  s.write_shut = true;
  if (s.pcb != nullptr) tcp_output(s.pcb);
  core::reschedule();
  s.release_if_finished();
  return {};
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
  if (state_) state_->close_now();
}

std::uint16_t TcpListener::port() const { return state_ ? state_->port : 0; }

asio::awaitable<Result<TcpConn>> TcpListener::accept() {
  const std::shared_ptr<ListenState> s = state_;
  if (!s) co_return fail_with(ErrClosed);
  for (;;) {
    if (s->closed) co_return fail_with(ErrClosed);
    if (!s->queue.empty()) {
      std::shared_ptr<TcpState> conn = std::move(s->queue.front());
      s->queue.pop_front();
      co_return TcpConn(std::move(conn));
    }
    co_await s->ready.wait();
  }
}

Result<TcpListener> Stack::listen_tcp(std::uint16_t port) {
  if (closed_) return fail_with(ErrClosed);
  auto state = std::make_shared<ListenState>(*this);
  // One listening pcb per local address, each tied to this interface, so that stacks
  // sharing lwIP's core may listen on the same port.
  for (const auto& address : addresses_) {
    struct tcp_pcb* pcb = tcp_new_ip_type(address.is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (pcb == nullptr) return fail_with(detail::error_of(ERR_MEM, false));
    ip_set_option(pcb, SOF_REUSEADDR);
    const ip_addr_t local = detail::to_lwip(address);
    if (const err_t err = tcp_bind(pcb, &local, port); err != ERR_OK) {
      tcp_abort(pcb);
      return fail_with(detail::error_of(err, false));
    }
    tcp_bind_netif(pcb, netif_.get());
    err_t err = ERR_OK;
    struct tcp_pcb* listening = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
    if (listening == nullptr) {
      tcp_abort(pcb);
      return fail_with(detail::error_of(err, false));
    }
    // Port zero asks for any port: the other addresses then take the same one.
    port = listening->local_port;
    state->port = port;
    tcp_arg(listening, state.get());
    tcp_accept(listening, ListenState::on_accept);
    state->pcbs.push_back(listening);
  }
  return TcpListener(std::move(state));
}

asio::awaitable<Result<TcpConn>> Stack::dial_tcp(Context ctx, asio::ip::tcp::endpoint to) {
  if (closed_) co_return fail_with(ErrClosed);
  if (auto err = ctx.err()) co_return fail_with(*err);
  const auto local = local_address_for(to.address());
  if (!local) co_return fail_with(local.error());
  struct tcp_pcb* pcb = tcp_new_ip_type(to.address().is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) co_return fail_with(detail::error_of(ERR_MEM, false));
  const ip_addr_t local_ip = detail::to_lwip(*local);
  if (const err_t err = tcp_bind(pcb, &local_ip, 0); err != ERR_OK) {
    tcp_abort(pcb);
    co_return fail_with(detail::error_of(err, false));
  }
  tcp_bind_netif(pcb, netif_.get());
  auto state = std::make_shared<TcpState>(*this, pcb);
  const ip_addr_t remote_ip = detail::to_lwip(to.address());
  if (const err_t err = tcp_connect(pcb, &remote_ip, to.port(), TcpState::on_connected); err != ERR_OK) {
    state->close_now();
    co_return fail_with(detail::error_of(err, false));
  }
  core::reschedule();

  ContextWatch watch(executor_, ctx, [state, ctx] {
    state->let_go(true);
    state->fail(ctx.err().value_or(ErrCanceled));
  });
  while (!state->connected && !state->unusable()) co_await state->writable.wait();
  if (auto bad = state->unusable()) {
    state->close_now();
    co_return fail_with(*bad);
  }
  co_return TcpConn(std::move(state));
}

}  // namespace parlox::netstack
