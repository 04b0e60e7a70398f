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
#include <algorithm>
#include <list>
#include <set>
#include <unordered_map>

#include "base/asio_context.hpp"

namespace parlox::tunnel {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Sized once, never zero-filled: a buffer's pages cost memory only once a datagram of
// that size has used them.
std::unique_ptr<std::uint8_t[]> datagram_buffer() { return std::make_unique_for_overwrite<std::uint8_t[]>(kDatagramBuffer); }

struct Flow {
  Endpoint client;
  // Shared with the flow's reply task, which may still wait on it after the flow was
  // closed and its entry let go.
  std::shared_ptr<DatagramConn> conn;
  FlowClock::time_point seen;
};

// One per UDP port: the flows by client address, in the order of their last traffic.
// Finding a flow and moving it to the front allocate nothing, so a datagram of a known
// flow costs no allocation.
struct FlowTable {
  using Order = std::list<Flow>;

  explicit FlowTable(std::size_t limit) : limit(std::max<std::size_t>(limit, 1)) {}

  // Traffic of `client`'s flow in either direction: it becomes the most recently used.
  // Null when the client has no flow (one lookup either way).
  Flow* touch(const Endpoint& client, FlowClock::time_point now) {
    const auto it = by_client.find(client);
    if (it == by_client.end()) return nullptr;
    it->second->seen = now;
    order.splice(order.begin(), order, it->second);
    return &*it->second;
  }
  // Makes room for one more flow: the least recently used gives way.
  void make_room() {
    while (order.size() >= limit) close(std::prev(order.end()));
  }
  Flow& add(const Endpoint& client, std::shared_ptr<DatagramConn> conn, FlowClock::time_point now) {
    order.push_front(Flow{client, std::move(conn), now});
    by_client.emplace(client, order.begin());
    return order.front();
  }
  Order::iterator close(Order::iterator it) {
    it->conn->close();
    by_client.erase(it->client);
    return order.erase(it);
  }
  std::size_t size() const { return order.size(); }

  const std::size_t limit;
  Order order;  // most recently used first
  std::unordered_map<Endpoint, Order::iterator, EndpointHash> by_client;
};

// Copies `from` into `to` until `from` ends or either fails, then passes the end on: a
// finished stream as its end, anything else (a reset, a tunnel that went away under the
// connection) as a reset, so that the far application never takes a cut connection for a
// finished exchange. `counted`, when given, grows by what was written.
asio::awaitable<void> copy(Stream& from, Stream& to, TrafficCounters::Counter* counted) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunk);
  bool finished = false;
  for (;;) {
    auto n = co_await from.read_some(std::span(buffer.get(), kCopyChunk));
    if (!n) {
      finished = n.error().is(netstack::ErrEof);
      break;
    }
    auto wrote = co_await to.write(std::span<const std::uint8_t>(buffer.get(), *n));
    if (!wrote) break;
    if (counted) TrafficCounters::add(*counted, *n);
  }
  if (!finished) {
    to.abort();
  } else if (!to.close_write()) {
    to.close();
  }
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
  if (counters) TrafficCounters::add(counters->tcp_connections, 1);
  co_await pipe(*accepted, *dialed, counters.get());
  if (counters) counters->tcp_connections.fetch_sub(1, std::memory_order_relaxed);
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
    // A burst from the tunnel leaves for the client in one go.
    if (conn->more_waiting()) endpoint->more_follows();
    auto sent = co_await endpoint->write_to(std::span<const std::uint8_t>(buffer.get(), *n), client);
    if (!sent) co_return;
    if (counters) {
      TrafficCounters::add(counters->udp_datagrams_in, 1);
      TrafficCounters::add(counters->udp_bytes_in, *n);
    }
    table->touch(client, now());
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
    SweepReport report{.visited = table->size()};
    for (auto it = table->order.begin(); it != table->order.end();) {
      if (now - it->seen > options.flow_expiry) {
        it = table->close(it);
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
    if (!conn) {
      // The close at the context's end lands here too, and is not logged.
      if (!is(conn.error(), netstack::ErrClosed) && !ctx.done()) {
        logger.warn("tcp forward stopped", {{"port", to_string(listener->local_endpoint())},
                                            {"err", conn.error().message()}});
      }
      co_return;
    }
    asio::co_spawn(executor,
                   relay_tcp(ctx, std::move(*conn), dial_side, target, logger, options.dial_limit, options.counters),
                   asio::detached);
  }
}

asio::awaitable<void> serve_udp(Context ctx, std::shared_ptr<PacketEndpoint> endpoint, std::shared_ptr<Side> dial_side,
                                Target target, Logger logger, ForwardOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  ContextWatch watch(executor, ctx, [endpoint] { endpoint->close(); });
  auto table = std::make_shared<FlowTable>(options.max_flows_per_port);
  asio::co_spawn(executor, sweep_flows(ctx, table, options), asio::detached);

  // One buffer for every datagram of this port: each is written out before the next read.
  auto buffer = datagram_buffer();
  TrafficCounters* const counters = options.counters.get();
  for (;;) {
    auto got = co_await endpoint->read_from(std::span(buffer.get(), kDatagramBuffer));
    if (!got) {
      if (!is(got.error(), netstack::ErrClosed) && !ctx.done()) {
        logger.warn("udp read", {{"port", to_string(endpoint->local_endpoint())}, {"err", got.error().message()}});
      }
      co_return;
    }
    const Endpoint& client = got->from;
    Flow* flow = table->touch(client, options.now());
    if (flow == nullptr) {
      // Room first: the dial takes a local port of the dialing side, which the flow
      // giving way hands back.
      table->make_room();
      const Endpoint dst = target(client);
      auto dialed = dial_side->dial_udp(dst);
      if (!dialed) {
        // Nothing is remembered: the client's next datagram dials again.
        logger.debug("udp forward dial failed", {{"dst", to_string(dst)}, {"err", dialed.error().message()}});
        continue;
      }
      std::shared_ptr<DatagramConn> conn = std::move(*dialed);
      flow = &table->add(client, conn, options.now());
      asio::co_spawn(executor, reply_to_client(conn, endpoint, client, table, options.now, options.counters),
                     asio::detached);
    }
    // Held across the write: the flow may be closed and its entry dropped meanwhile.
    const std::shared_ptr<DatagramConn> conn = flow->conn;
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

Result<> check_ports(const std::vector<protocol::MoonlightPort>& ports) {
  if (ports.size() > kMaxForwardedPorts) {
    return fail_with("tunnel: " + std::to_string(ports.size()) + " ports listed, at most " +
                     std::to_string(kMaxForwardedPorts) + " can be forwarded");
  }
  std::set<std::pair<std::string_view, int>> seen;
  for (const auto& record : ports) {
    if (record.port < 1 || record.port > 65535) {
      return fail_with("tunnel: port " + std::to_string(record.port) + " is out of range (1 to 65535)");
    }
    if (!seen.emplace(record.protocol, record.port).second) {
      return fail_with("tunnel: port " + std::to_string(record.port) + " is listed twice for " +
                       quote(record.protocol));
    }
  }
  return {};
}

Result<> forward(const Context& ctx, std::shared_ptr<Side> listen_side, std::shared_ptr<Side> dial_side,
                 const asio::ip::address& listen_ip, const asio::ip::address& remote_ip,
                 const std::vector<protocol::MoonlightPort>& ports, const Logger& logger,
                 const ForwardOptions& options) {
  if (auto checked = check_ports(ports); !checked) return checked;
  const auto udp_ports = static_cast<std::size_t>(
      std::count_if(ports.begin(), ports.end(), [](const auto& record) { return record.protocol == "udp"; }));
  ForwardOptions each = options;
  if (udp_ports > 0) each.max_flows_per_port = std::min(options.max_flows_per_port, options.max_flows / udp_ports);
  for (const auto& record : ports) {
    const auto port = static_cast<std::uint16_t>(record.port);
    const Endpoint destination{remote_ip, port};
    Target target = [destination](const Endpoint&) { return destination; };
    auto opened = forward_port(ctx, listen_side, dial_side, record.protocol, std::move(target), {listen_ip, port},
                               logger, each);
    if (!opened) return opened;
  }
  return {};
}

}  // namespace parlox::tunnel
