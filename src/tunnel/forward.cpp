// The relays behind forwarded ports. Everything here runs as tasks on the one event loop
// thread of the sides, so a port's flow table is only ever touched between two awaits of
// one task at a time: the receive loop, the reply tasks and the sweep share it without a
// lock.
#include "tunnel/forward.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

#include "base/asio_context.hpp"

namespace parlox::tunnel {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Sized once, never zero-filled: a buffer's pages cost memory only once a datagram of
// that size has used them.
std::unique_ptr<std::uint8_t[]> datagram_buffer() { return std::make_unique_for_overwrite<std::uint8_t[]>(kDatagramBuffer); }

struct Flow {
  // Shared with the flow's reply task, which may still wait on it after the sweep closed
  // it and let go of the entry.
  std::shared_ptr<DatagramConn> conn;
  FlowClock::time_point seen;
};

// One per UDP port: the flows by client address.
struct FlowTable {
  std::unordered_map<Endpoint, Flow, EndpointHash> flows;
};

// Copies `from` into `to` until `from` ends or either fails, then passes the end on.
// `counted`, when given, grows by what was written.
asio::awaitable<void> copy(Stream& from, Stream& to, TrafficCounters::Counter* counted) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunk);
  for (;;) {
    auto n = co_await from.read_some(std::span(buffer.get(), kCopyChunk));
    if (!n) break;
    auto wrote = co_await to.write(std::span<const std::uint8_t>(buffer.get(), *n));
    if (!wrote) break;
    if (counted) TrafficCounters::add(*counted, *n);
  }
  if (!to.close_write()) to.close();
}

// One accepted connection: dial its destination under the dial limit, then relay.
asio::awaitable<void> relay_tcp(Context ctx, std::unique_ptr<Stream> accepted, std::shared_ptr<Side> dial_side,
                                Target target, Logger logger, std::chrono::nanoseconds dial_limit,
                                std::shared_ptr<TrafficCounters> counters) {
  // The accepted connection is closed on every way out of here, its destructor included.
  struct CloseOnExit {
    Stream& stream;
    ~CloseOnExit() { stream.close(); }
  } close_accepted{*accepted};

  const Endpoint dst = target(accepted->remote_endpoint());
  std::unique_ptr<Stream> dialed;
  {
    // The limit bounds the dial alone, never the relay after it.
    const Context dial_ctx = Context::with_timeout(ctx, dial_limit);
    auto got = co_await dial_side->dial_tcp(dial_ctx, dst);
    dial_ctx.cancel();
    if (!got) {
      logger.debug("tcp forward dial failed", {{"dst", to_string(dst)}, {"err", got.error().message()}});
      co_return;
    }
    dialed = std::move(*got);
  }
  co_await pipe(*accepted, *dialed, counters.get());
  dialed->close();
}

// Sends a flow's replies back to its client until the flow's connection fails or the
// port's endpoint does. Ending leaves the flow in the table: only the sweep removes it.
asio::awaitable<void> reply_to_client(std::shared_ptr<DatagramConn> conn, std::shared_ptr<PacketEndpoint> endpoint,
                                      Endpoint client, std::shared_ptr<FlowTable> table,
                                      std::function<FlowClock::time_point()> now,
                                      std::shared_ptr<TrafficCounters> counters) {
  auto buffer = datagram_buffer();
  for (;;) {
    auto n = co_await conn->read(std::span(buffer.get(), kDatagramBuffer));
    if (!n) co_return;
    auto sent = co_await endpoint->write_to(std::span<const std::uint8_t>(buffer.get(), *n), client);
    if (!sent) co_return;
    if (counters) {
      TrafficCounters::add(counters->udp_datagrams_in, 1);
      TrafficCounters::add(counters->udp_bytes_in, *n);
    }
    if (auto it = table->flows.find(client); it != table->flows.end()) it->second.seen = now();
  }
}

// Closes flows silent for longer than the expiry, once per period, until `ctx` ends.
asio::awaitable<void> sweep_flows(Context ctx, std::shared_ptr<FlowTable> table, ForwardOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer ticker(executor);
  ContextWatch watch(executor, ctx, [&ticker] { ticker.cancel(); });
  auto next_tick = FlowClock::now() + options.sweep_period;
  while (!ctx.done()) {
    ticker.expires_at(next_tick);
    co_await ticker.async_wait(kNoThrow);
    if (ctx.done()) break;
    // Like a ticker, ticks missed while the loop was busy are not made up.
    next_tick = std::max(next_tick + options.sweep_period, FlowClock::now());

    const auto started = FlowClock::now();
    const auto now = options.now();
    SweepReport report{.visited = table->flows.size()};
    for (auto it = table->flows.begin(); it != table->flows.end();) {
      if (now - it->second.seen > options.flow_expiry) {
        it->second.conn->close();
        it = table->flows.erase(it);
        ++report.expired;
      } else {
        ++it;
      }
    }
    report.took = FlowClock::now() - started;
    if (options.on_sweep) options.on_sweep(report);
  }
}

}  // namespace

asio::awaitable<void> pipe(Stream& a, Stream& b, TrafficCounters* counters) {
  const auto executor = co_await asio::this_coro::executor;
  int pending = 2;
  asio::steady_timer both_done(executor, asio::steady_timer::time_point::max());
  auto one_done = [&pending, &both_done](const std::exception_ptr&) {
    if (--pending == 0) both_done.cancel();
  };
  asio::co_spawn(executor, copy(b, a, counters ? &counters->tcp_bytes_in : nullptr), one_done);
  asio::co_spawn(executor, copy(a, b, counters ? &counters->tcp_bytes_out : nullptr), one_done);
  while (pending > 0) co_await both_done.async_wait(kNoThrow);
}

asio::awaitable<void> serve_tcp(Context ctx, std::shared_ptr<StreamListener> listener, std::shared_ptr<Side> dial_side,
                                Target target, Logger logger, ForwardOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  ContextWatch watch(executor, ctx, [listener] { listener->close(); });
  for (;;) {
    auto conn = co_await listener->accept();
    // The close at the context's end lands here too; neither is logged.
    if (!conn) co_return;
    asio::co_spawn(executor,
                   relay_tcp(ctx, std::move(*conn), dial_side, target, logger, options.dial_limit, options.counters),
                   asio::detached);
  }
}

asio::awaitable<void> serve_udp(Context ctx, std::shared_ptr<PacketEndpoint> endpoint, std::shared_ptr<Side> dial_side,
                                Target target, Logger logger, ForwardOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  ContextWatch watch(executor, ctx, [endpoint] { endpoint->close(); });
  auto table = std::make_shared<FlowTable>();
  asio::co_spawn(executor, sweep_flows(ctx, table, options), asio::detached);

  // One buffer for every datagram of this port: each is written out before the next read.
  auto buffer = datagram_buffer();
  TrafficCounters* const counters = options.counters.get();
  for (;;) {
    auto got = co_await endpoint->read_from(std::span(buffer.get(), kDatagramBuffer));
    if (!got) {
      if (!is(got.error(), netstack::ErrClosed) && !ctx.done()) logger.debug("udp read", {{"err", got.error().message()}});
      co_return;
    }
    const Endpoint& client = got->from;
    auto it = table->flows.find(client);
    if (it == table->flows.end()) {
      const Endpoint dst = target(client);
      auto dialed = dial_side->dial_udp(dst);
      if (!dialed) {
        // Nothing is remembered: the client's next datagram dials again.
        logger.debug("udp forward dial failed", {{"dst", to_string(dst)}, {"err", dialed.error().message()}});
        continue;
      }
      std::shared_ptr<DatagramConn> conn = std::move(*dialed);
      it = table->flows.emplace(client, Flow{conn, options.now()}).first;
      asio::co_spawn(executor, reply_to_client(conn, endpoint, client, table, options.now, options.counters),
                     asio::detached);
    }
    it->second.seen = options.now();
    // Held across the write: the sweep may close the flow and drop its entry meanwhile.
    const std::shared_ptr<DatagramConn> conn = it->second.conn;
    auto wrote = co_await conn->write(std::span<const std::uint8_t>(buffer.get(), got->size));
    if (!wrote) {
      logger.debug("udp forward write", {{"err", wrote.error().message()}});
    } else if (counters) {
      TrafficCounters::add(counters->udp_datagrams_out, 1);
      TrafficCounters::add(counters->udp_bytes_out, got->size);
    }
  }
}

Result<> forward_port(const Context& ctx, std::shared_ptr<Side> listen_side, std::shared_ptr<Side> dial_side,
                      std::string_view protocol, Target target, const Endpoint& listen_at, const Logger& logger,
                      const ForwardOptions& options) {
  const auto executor = listen_side->executor();
  if (protocol == "tcp") {
    auto listener = listen_side->listen_tcp(listen_at);
    if (!listener) {
      return fail_with(Error::with_cause("tunnel: listen " + to_string(listen_at) + ": " + listener.error().message(),
                                         listener.error()));
    }
    asio::co_spawn(executor,
                   serve_tcp(ctx, std::move(*listener), std::move(dial_side), std::move(target), logger, options),
                   asio::detached);
    return {};
  }
  if (protocol == "udp") {
    auto endpoint = listen_side->listen_udp(listen_at);
    if (!endpoint) {
      return fail_with(Error::with_cause(
          "tunnel: listen udp " + to_string(listen_at) + ": " + endpoint.error().message(), endpoint.error()));
    }
    asio::co_spawn(executor,
                   serve_udp(ctx, std::move(*endpoint), std::move(dial_side), std::move(target), logger, options),
                   asio::detached);
    return {};
  }
  return fail_with("tunnel: unknown protocol " + quote(protocol));
}

Result<> forward(const Context& ctx, std::shared_ptr<Side> listen_side, std::shared_ptr<Side> dial_side,
                 const asio::ip::address& listen_ip, const asio::ip::address& remote_ip,
                 const std::vector<protocol::MoonlightPort>& ports, const Logger& logger,
                 const ForwardOptions& options) {
  for (const auto& record : ports) {
    const auto port = static_cast<std::uint16_t>(record.port & 0xffff);
    const Endpoint destination{remote_ip, port};
    Target target = [destination](const Endpoint&) { return destination; };
    auto opened = forward_port(ctx, listen_side, dial_side, record.protocol, std::move(target), {listen_ip, port},
                               logger, options);
    if (!opened) return opened;
  }
  return {};
}

}  // namespace parlox::tunnel
