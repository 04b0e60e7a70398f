/*
 * Drives a Mapper core with a UDP socket, a timer and a UPnP client. Datagrams, timeouts and UPnP
 * answers go into the core, and step then carries out what it asks for: sends, UPnP requests,
 * events and the waking of waiting callers. Separate coroutines sleep until the next deadline,
 * receive, and run the UPnP calls. They share one Impl without locks, so all of it must stay on
 * one thread. Input to the core must be followed by kick, so that the deadline is computed again.
 */
#include "portmap/port_mapper.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <deque>
#include <set>

#include "base/asio_context.hpp"
#include "base/event.hpp"
#include "base/net/asio_endpoint.hpp"
#include "base/net/gateway.hpp"

namespace parlox::portmap {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// PCP's largest message (RFC 6887 §7); anything longer is cut and then refused.
constexpr std::size_t kMaxDatagram = pcp::kMaxMessage + 4;

Result<void> crypto_random(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail_with("portmap: no random bytes");
  return {};
}

}  // namespace

struct PortMapper::Impl : std::enable_shared_from_this<PortMapper::Impl> {
  Impl(asio::any_io_executor ex, PortMapperConfig cfg)
      : executor(ex), config(std::move(cfg)), socket(ex), wake(ex), upnp_wake(ex) {}

  asio::any_io_executor executor;
  PortMapperConfig config;
  // Empty when begin found no gateway. No coroutine runs then, and the public methods must test it
  // before use.
  std::optional<Mapper> core;
  std::string no_core_why;
  // The interface a link-local IPv6 gateway is reached through.
  unsigned gateway_scope = 0;
  udp::socket socket;
  asio::steady_timer wake;
  // Not owned: each points to an Event in the frame of a waiting wait_until, which removes it
  // before returning.
  std::vector<Event*> waiters;
  EventHandler on_event;
  std::optional<UpnpClient> upnp;
  std::deque<UpnpRequest> upnp_queue;
  // Ids the core has withdrawn. They bypass the queue so that a map already under way can see its
  // own cancellation.
  std::set<std::uint64_t> cancelled;
  // True from the pop of a request until its answer, when the queue may be empty though work is
  // still out.
  bool upnp_busy = false;
  Event upnp_wake;
  bool finished = false;

  void begin();
  void step();
  void kick() { wake.cancel(); }
  void notify_waiters() {
    for (auto* w : waiters) w->notify();
  }
  void report(const MapperEvent& event);
  bool settled() const { return !core || core->settled(Clock::now()); }
  asio::awaitable<void> run();
  asio::awaitable<void> receive();
  asio::awaitable<void> upnp_worker();
  asio::awaitable<Result<UpnpGrant>> carry_out(const UpnpRequest& request);
  asio::awaitable<void> wait_until(const std::function<bool()>& done, std::optional<TimePoint> until);
};

// Without a gateway this returns early, with core empty and the reason in no_core_why. Otherwise
// the socket comes first, since its failure changes the settings the core is built from.
void PortMapper::Impl::begin() {
  const auto& base = config.base;
  if (!config.gateway) {
    if (auto gateway = net::default_gateway(base.ip)) {
      config.gateway = gateway->ip;
      gateway_scope = gateway->interface_index;
    }
  }
  if (!config.gateway) {
    no_core_why = "no default gateway";
    config.log.debug("portmap: no mapping", {{"base", base.to_string()}, {"why", no_core_why}});
    return;
  }
  boost::system::error_code ec;
  // Requests leave from the same local address as the socket to be mapped; port 0 lets the system
  // choose the port.
  const auto local = net::to_asio<udp>(net::Endpoint{base.ip, 0});
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  // A send never waits on the loop: a full buffer drops the datagram, as the network might.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    config.log.debug("portmap: no socket to the gateway", {{"err", ec.message()}});
    // Both protocols need this socket, so they are switched off before the core's configuration is
    // filled in below. UPnP can still be tried.
    config.pcp = config.natpmp = false;
  }
  MapperConfig core_config{.base = base,
                           .gateway = *config.gateway,
                           .pcp = config.pcp,
                           .natpmp = config.natpmp,
                           .upnp = config.upnp,
                           .timing = config.timing,
                           .random = crypto_random,
                           .log = config.log};
  core.emplace(std::move(core_config));
  if (config.upnp) {
    // Impl owns the client, so the callback holds a weak pointer; a shared one would form a cycle
    // that keeps Impl alive.
    upnp.emplace(executor, UpnpClientConfig{.local = base.ip,
                                            .gateway = *config.gateway,
                                            .ssdp_to = config.ssdp_to,
                                            .timing = config.upnp_timing,
                                            .log = config.log,
                                            .on_router_seen = [weak = weak_from_this()] {
                                              if (auto self = weak.lock(); self && self->core) {
                                                self->core->router_seen(Clock::now());
                                                self->kick();
                                              }
                                            }});
  }
  config.log.debug("portmap: asking", {{"base", base.to_string()},
                                       {"gateway", config.gateway->to_string()},
                                       {"pcp", config.pcp},
                                       {"natpmp", config.natpmp},
                                       {"upnp", config.upnp}});
  core->start(Clock::now());
  auto self = shared_from_this();
  asio::co_spawn(executor, run(), asio::detached);
  if (socket.is_open()) asio::co_spawn(executor, receive(), asio::detached);
  if (upnp) asio::co_spawn(executor, upnp_worker(), asio::detached);
}

void PortMapper::Impl::report(const MapperEvent& event) {
  const auto base = config.base.to_string();
  switch (event.kind) {
    case MapperEvent::Kind::mapped:
      config.log.debug("portmap: mapped", {{"protocol", to_string(event.mapping.protocol)},
                                           {"base", base},
                                           {"external", event.mapping.external.to_string()}});
      break;
    case MapperEvent::Kind::changed:
      config.log.debug("portmap: mapping moved", {{"protocol", to_string(event.mapping.protocol)},
                                                  {"base", base},
                                                  {"external", event.mapping.external.to_string()}});
      break;
    case MapperEvent::Kind::lost:
      config.log.debug("portmap: mapping lost", {{"protocol", to_string(event.mapping.protocol)},
                                                 {"base", base},
                                                 {"why", event.why}});
      break;
    case MapperEvent::Kind::none:
      config.log.debug("portmap: no mapping", {{"base", base}, {"why", event.why}});
      break;
  }
  if (on_event) on_event(event);
}

void PortMapper::Impl::step() {
  const auto now = Clock::now();
  // A due timeout is handled first, so that whatever it produces is picked up by the polls below
  // in the same pass.
  if (auto d = core->next_deadline(); d && *d <= now) core->handle_timeout(now);
  while (auto t = core->poll_transmit()) {
    boost::system::error_code ec;
    auto to = net::to_asio<udp>(t->to);
    // A link-local address such as fe80::1 has meaning on one link only, so the system must be
    // told which: with gateway_scope 3 the datagram leaves through interface 3.
    if (to.address().is_v6() && to.address().to_v6().is_link_local()) {
      auto scoped = to.address().to_v6();
      scoped.scope_id(gateway_scope);
      to.address(scoped);
    }
    (void)socket.send_to(asio::buffer(t->bytes), to, 0, ec);
    if (ec) config.log.debug("portmap: send to the gateway", {{"err", ec.message()}});
  }
  bool queued = false;
  while (auto r = core->poll_upnp()) {
    if (r->kind == UpnpRequest::Kind::cancel) {
      cancelled.insert(r->id);
    } else {
      upnp_queue.push_back(*r);
      queued = true;
    }
  }
  // One notify serves several requests, since the worker drains the queue before it waits again.
  if (queued) upnp_wake.notify();
  while (auto e = core->poll_event()) report(*e);
  // Done on each pass, even without an event, because a waiter's condition may depend on the time
  // alone.
  notify_waiters();
}

asio::awaitable<void> PortMapper::Impl::run() {
  auto self = shared_from_this();
  while (!finished) {
    step();
    const auto next = core->next_deadline();
    if (next && *next <= Clock::now()) continue;
    // With no deadline the task sleeps until kick cancels the wait. The error code is not
    // examined, as expiry and cancellation both lead to the next step.
    wake.expires_at(next.value_or(TimePoint::max()));
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> PortMapper::Impl::receive() {
  auto self = shared_from_this();
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  while (!finished) {
    udp::endpoint sender;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kAwait);
    // close may have run during the wait: it sets finished and closes the socket, which ends a
    // pending receive with operation_aborted.
    if (finished || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) continue;
    core->handle_datagram(Clock::now(), net::from_asio(sender), net::Bytes(buffer.data(), n));
    kick();
  }
}

asio::awaitable<Result<UpnpGrant>> PortMapper::Impl::carry_out(const UpnpRequest& r) {
  switch (r.kind) {
    case UpnpRequest::Kind::map:
    {
      // Looks in the set at each call, so a cancel that step records while the map is awaited is
      // seen the next time the client asks.
      std::function<bool()> still_wanted = [this, id = r.id] { return !cancelled.contains(id); };
      co_return co_await upnp->map(r.internal_port, r.external_port, r.lease_seconds, still_wanted);
    }
    case UpnpRequest::Kind::renew:
      co_return co_await upnp->renew(r.internal_port, r.external_port, r.lease_seconds);
    case UpnpRequest::Kind::remove: {
      auto removed = co_await upnp->remove(r.external_port);
      if (!removed) co_return fail_with(removed.error());
      co_return UpnpGrant{};
    }
    case UpnpRequest::Kind::cancel:
      break;
  }
  co_return fail_with("upnp: nothing to do");
}

// One request at a time, in order: a delete never overtakes the map it undoes.
asio::awaitable<void> PortMapper::Impl::upnp_worker() {
  auto self = shared_from_this();
  for (;;) {
    if (upnp_queue.empty()) {
      // Tested only on an empty queue, so deletions still queued when close stops waiting are
      // carried out.
      if (finished) break;
      co_await upnp_wake.wait();
      continue;
    }
    const auto request = upnp_queue.front();
    upnp_queue.pop_front();
    upnp_busy = true;
    auto answer = co_await carry_out(request);
    upnp_busy = false;
    cancelled.erase(request.id);
    if (!answer) config.log.debug("upnp: request failed", {{"err", answer.error().message()}});
    core->handle_upnp(Clock::now(), request.id, answer);
    // Called directly and not left to run, which may have ended after close. A request the core
    // makes in response to this answer is then queued before the loop looks at the queue again.
    step();
    kick();
  }
}

// Returns once done holds or the time limit has passed, without suspending if that is already so.
// A wake-up proves nothing by itself, as notify_waiters wakes every waiter, so both are tested
// again each time.
asio::awaitable<void> PortMapper::Impl::wait_until(const std::function<bool()>& done, std::optional<TimePoint> until) {
  Event waiter(executor);
  waiters.push_back(&waiter);
  asio::steady_timer limit(executor);
  if (until) {
    limit.expires_at(*until);
    limit.async_wait([&waiter](boost::system::error_code ec) {
      if (!ec) waiter.notify();
    });
  }
  while (!done() && !(until && Clock::now() >= *until)) co_await waiter.wait();
  limit.cancel();
  std::erase(waiters, &waiter);
}

std::shared_ptr<PortMapper> PortMapper::start(asio::any_io_executor executor, PortMapperConfig config) {
  auto impl = std::make_shared<Impl>(executor, std::move(config));
  // Kept out of the Impl constructor, where shared_from_this does not work yet. A missing gateway
  // is no failure here: the caller still gets an object, and why_none gives the reason.
  impl->begin();
  return std::shared_ptr<PortMapper>(new PortMapper(std::move(impl)));
}

// Destroying the handle does not stop running coroutines, which share ownership of Impl; they need
// close to set finished.
PortMapper::~PortMapper() = default;

void PortMapper::on_event(EventHandler handler) { impl_->on_event = std::move(handler); }

asio::awaitable<void> PortMapper::wait_settled(const Context& ctx) {
  auto impl = impl_;
  if (impl->settled()) co_return;
  bool ended = false;
  // The end of the context is not a step of the core, so the callback must wake the waiters itself
  // for done to be tested again.
  ContextWatch watch(impl->executor, ctx, [&] {
    ended = true;
    impl->notify_waiters();
  });
  std::function<bool()> done = [&] { return ended || impl->settled(); };
  co_await impl->wait_until(done, std::nullopt);
}

asio::awaitable<void> PortMapper::wait_answered(const Context& ctx) {
  auto impl = impl_;
  bool ended = false;
  ContextWatch watch(impl->executor, ctx, [&] {
    ended = true;
    impl->notify_waiters();
  });
  std::function<bool()> done = [&] { return ended || !impl->core || !impl->core->asking(); };
  co_await impl->wait_until(done, std::nullopt);
}

std::optional<Mapping> PortMapper::mapping() const { return impl_->core ? impl_->core->mapping() : std::nullopt; }

std::string PortMapper::why_none() const { return impl_->core ? impl_->core->why_none() : impl_->no_core_why; }

const MapperDrops& PortMapper::drops() const {
  // The method returns a reference, so the case without a core needs an object that outlives the
  // call.
  static const MapperDrops kNone;
  return impl_->core ? impl_->core->drops() : kNone;
}

// The core's close budget bounds PCP and NAT-PMP; a UPnP call that is out may take its own
// time bound on top, so that what it maps is still deleted.
asio::awaitable<void> PortMapper::close() {
  auto impl = impl_;
  if (!impl->core || impl->finished) co_return;
  const auto now = Clock::now();
  impl->core->close(now);
  // Sends what closing asks for at once, not when run next wakes; kick then makes run follow the
  // new deadlines.
  impl->step();
  impl->kick();
  const auto until = now + impl->config.timing.close_budget + impl->config.upnp_timing.http_timeout;
  // All three must hold, since the core may be done while a UPnP request is still queued or out.
  std::function<bool()> done = [&] {
    return impl->core->closed(Clock::now()) && impl->upnp_queue.empty() && !impl->upnp_busy;
  };
  co_await impl->wait_until(done, until);
  // Set before the socket is closed and the tasks are woken, because they look at the flag when
  // they resume.
  impl->finished = true;
  boost::system::error_code ignored;
  impl->socket.close(ignored);
  impl->kick();
  impl->upnp_wake.notify();
}

}  // namespace parlox::portmap
