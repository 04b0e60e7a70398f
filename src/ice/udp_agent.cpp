#include "ice/udp_agent.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/asio_context.hpp"
#include "base/dial.hpp"
#include "base/event.hpp"
#include "base/net/asio_endpoint.hpp"
#include "base/net/interfaces.hpp"
#include "base/udp_buffers.hpp"
#include "ice/stream_connection.hpp"

namespace parlox::ice {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Datagrams that arrived before the reader asked for them; beyond this they are dropped,
// as a socket's receive buffer would.
constexpr std::size_t kMaxQueuedDatagrams = 1024;
constexpr std::size_t kMaxDatagram = 65536;
// A buffer this large holds any UDP datagram whole: a read may receive straight into it.
constexpr std::size_t kMaxUdpPayload = 65535;
// A reader that always finds a datagram waiting never suspends, and the loop's other tasks
// (the agent's timers, the forwarders) would starve: it lets the loop run after this many.
constexpr int kReadsBetweenYields = 32;
// Checks a read may handle on the selected socket, one after the other, while it looks for
// data before it waits.
constexpr int kMaxPacketsPerRead = 16;

Address to_address(const udp::endpoint& e) { return net::from_asio(e); }
udp::endpoint to_endpoint(const Address& a) { return net::to_asio<udp>(a); }

// The addresses of the up interfaces, IPv4 first. Link-local IPv6 addresses are left out:
// they need a scope that candidates cannot carry.
std::vector<Address> interface_addresses(bool include_loopback) {
  std::vector<Address> v4, v6;
  for (const auto& i : net::interface_addresses()) {
    if (i.loopback && !include_loopback) continue;
    const bool link_local = i.ip.bytes[0] == 0xfe && (i.ip.bytes[1] & 0xc0) == 0x80;
    if (i.ip.family == Family::v4) {
      v4.push_back({i.ip, 0});
    } else if (!link_local) {
      v6.push_back({i.ip, 0});
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

class UdpConn;

}  // namespace

struct UdpAgent::Impl : std::enable_shared_from_this<UdpAgent::Impl> {
  struct Socket {
    Address base;
    udp::socket socket;
    // While the connection's read waits on this socket itself, the receive task sleeps on
    // `reader_gone`, which the read notifies as it stops waiting: two waiters on one socket
    // would both be woken by every datagram.
    Event reader_gone;
  };

  Impl(asio::any_io_executor ex, UdpAgentConfig cfg, Agent agent)
      : executor(ex), config(std::move(cfg)), core(std::move(agent)), wake(ex) {}

  asio::any_io_executor executor;
  UdpAgentConfig config;
  Logger log = config.core.log;

  // A stream that a source asked for, by its number; `connection` is set once the open
  // that was asked for has run.
  struct Stream {
    std::uint32_t number = 0;
    ServerTransport transport = ServerTransport::tcp;
    Address remote;  // the connection's far end, once up
    std::shared_ptr<StreamConnection> connection;
  };

  // Guards core, sockets' send side, streams and scratch, for the calls the header lets
  // other threads make; everything else here and in the connection is the executor's alone.
  mutable std::mutex mu;
  Agent core;
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<Stream> streams;
  std::vector<std::uint8_t> scratch;
  std::optional<net::ProxyConfig> proxy;  // the executor's: read when the first stream opens

  // Agent task only.
  asio::steady_timer wake;
  TimePoint armed = TimePoint::max();
  CandidateHandler on_candidate;
  StateHandler on_state;
  PathHandler on_path;
  MovedHandler on_moved;
  bool moved_told = false;  // in this loss of the path
  ConnectionState reported = ConnectionState::new_;
  std::optional<SelectedPair> reported_pair;
  std::vector<Event*> waiters;
  bool started = false;
  std::atomic<bool> closed{false};
  std::shared_ptr<UdpConn> conn;

  Socket* socket_for(const Address& base) {
    for (auto& s : sockets) {
      if (s->base == base) return s.get();
    }
    return nullptr;
  }

  // Under `mu`.
  void send_to(const Address& local, const Address& to, wire::Bytes bytes) {
    Socket* s = socket_for(local);
    if (s == nullptr || in_outage()) return;
    const auto endpoint = to_endpoint(to);
    // The plain system call: thread-safe, and no Asio bookkeeping on the data path.
#ifdef _WIN32
    // A datagram send on Windows does not wait for room in the buffer either way.
    (void)::sendto(s->socket.native_handle(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                   0, endpoint.data(), static_cast<int>(endpoint.size()));
#else
    (void)::sendto(s->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT, endpoint.data(),
                   static_cast<socklen_t>(endpoint.size()));
#endif
  }

  bool in_outage() const { return config.outage && config.outage(); }

  // Under `mu`: what the core queued goes out.
  void flush() {
    while (auto request = core.poll_stream_request()) stream_request(*request);
    while (auto t = core.poll_transmit()) send(*t);
  }
  void send(const Transmit& t) {
    if (t.via.is_udp()) {
      send_to(t.via.local, t.to, t.bytes);
    } else {
      write_stream(t.via.stream, t.bytes);
    }
  }

  // Streams (under `mu` unless said otherwise).
  Stream* stream_numbered(std::uint32_t number) {
    const auto it = std::find_if(streams.begin(), streams.end(), [&](const Stream& s) { return s.number == number; });
    return it == streams.end() ? nullptr : &*it;
  }
  // A message the stream cannot take (its queue is full: it has stopped moving) is lost, as
  // a datagram on a full socket is.
  void write_stream(std::uint32_t number, wire::Bytes bytes) {
    Stream* s = stream_numbered(number);
    if (s == nullptr || !s->connection || in_outage()) return;
    (void)s->connection->write(bytes);
  }
  // The open itself runs on the executor without the lock: a connection that fails at once
  // reports its end from inside `open`.
  void stream_request(const StreamRequest& request) {
    if (request.kind == StreamRequest::Kind::close) {
      close_stream(request.stream);
      return;
    }
    if (stream_numbered(request.stream) != nullptr) return;
    streams.push_back({request.stream, request.tls ? ServerTransport::tls : ServerTransport::tcp, {}, nullptr});
    asio::post(executor, [weak = weak_from_this(), request] {
      if (auto self = weak.lock()) self->open_stream(request);
    });
  }
  void close_stream(std::uint32_t number) {
    if (Stream* s = stream_numbered(number); s != nullptr && s->connection) s->connection->close();
    std::erase_if(streams, [&](const Stream& s) { return s.number == number; });
  }
  // On the executor.
  void open_stream(const StreamRequest& request);
  void stream_opened(std::uint32_t number, const Address& remote);
  void stream_message(std::uint32_t number, wire::Bytes message);
  void stream_ended(std::uint32_t number, const Error& why);
  // Under `mu`: how the selected pair's local relay reaches its server.
  std::optional<ServerTransport> relay_transport() {
    const auto via = core.selected_transport();
    if (!via) return std::nullopt;
    if (via->is_udp()) return ServerTransport::udp;
    const Stream* s = stream_numbered(via->stream);
    return s == nullptr ? std::nullopt : std::optional(s->transport);
  }

  void kick() {
    armed = TimePoint::min();
    wake.cancel();
  }

  Socket* selected_socket() {
    std::lock_guard lock(mu);
    const auto via = core.selected_transport();
    return via && via->is_udp() ? socket_for(via->local) : nullptr;
  }

  // On the executor. A socket's datagrams are taken by its receive task or, on the selected
  // socket, by the connection's reader, one at a time, each handed on before the next is
  // taken: whoever takes them, they keep the order they arrived in.
  struct Pulled {
    bool taken = false;               // false: nothing was waiting
    std::optional<wire::Bytes> data;  // application data, inside the buffer given
  };
  Pulled pull(Socket& s, std::span<std::uint8_t> into);
  std::optional<wire::Bytes> take(Socket& s, const Address& from, wire::Bytes datagram);
  std::vector<std::uint8_t> inbox = std::vector<std::uint8_t>(kMaxDatagram);  // the receive tasks'

  // The servers whose names are looked up: STUN and TURN over UDP. Those spoken to over a
  // stream come from `stream_servers`; the others are logged and left out.
  std::vector<ServerUri> usable_servers() const;
  std::vector<TurnServer> stream_servers() const;
  // One lookup per server name, all at once.
  void start_resolving(const std::vector<ServerUri>& names);
  void server_resolved(const ServerUri& uri, const Result<std::vector<Address>>& addresses);
  std::size_t names_pending = 0;  // under `mu`
  asio::awaitable<void> run();
  asio::awaitable<void> receive(Socket& socket);
  void deliver_events();
  // The selected pair's own address is no longer on any interface.
  bool selected_address_gone();
  void tell_moved(const std::string& reason);
  void close();
  asio::awaitable<Result<std::shared_ptr<Conn>>> connect(const Context& ctx, Role role, std::string ufrag,
                                                         std::string password);
};

namespace {

// The connection a dial or accept gives.
//
// A read takes what is already waiting on the selected pair's socket with a non-blocking
// receive of its own: no trip through the event loop, one system call per datagram. When
// nothing waits, the read waits, and where it waits decides who takes each socket's
// datagrams (`ReadWait`). Every datagram still goes through the core, which tells checks
// from data and counts the traffic. Data that a receive task took while nobody was
// reading waits in a queue, which reads empty first.
class UdpConn final : public Conn {
  using Socket = UdpAgent::Impl::Socket;

 public:
  explicit UdpConn(std::shared_ptr<UdpAgent::Impl> agent)
      : agent_(agent),
        executor_(agent->executor),
        reader_wake_(agent->executor),
        deadline_watch_(agent->executor) {}

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (closed_) co_return fail_with(ErrConnClosed);
      if (!queue_.empty()) co_return take_queued(buffer);
      if (deadline_ && Clock::now() >= *deadline_) co_return fail_with(ErrReadTimeout);
      auto agent = agent_.lock();
      if (!agent) co_return fail_with(ErrConnClosed);
      if (reads_since_yield_ >= kReadsBetweenYields) {
        reads_since_yield_ = 0;
        co_await asio::post(executor_, asio::use_awaitable);
        continue;
      }
      Socket* socket = agent->selected_socket();
      if (socket != nullptr) {
        if (auto n = read_waiting(*agent, *socket, buffer)) {
          ++reads_since_yield_;
          co_return *n;
        }
      }
      reads_since_yield_ = 0;
      auto n = co_await wait_for_datagram(*agent, socket, buffer);
      if (n) co_return *n;
    }
  }

  void set_read_deadline(std::optional<TimePoint> deadline) override {
    // The same deadline again leaves the timer queue alone.
    if (deadline == deadline_) return;
    deadline_ = deadline;
    deadline_watch_.expires_at(deadline.value_or(TimePoint::max()));  // ends the previous watch
    if (!deadline) return;
    deadline_watch_.async_wait([weak = weak_self_](boost::system::error_code ec) {
      auto self = weak.lock();
      if (self && !ec) self->wake_reader();
    });
  }

  Result<void> write(std::span<const std::uint8_t> datagram) override {
    if (closed_) return fail_with(ErrConnClosed);
    auto agent = agent_.lock();
    if (!agent) return fail_with(ErrConnClosed);
    std::lock_guard lock(agent->mu);
    auto route = agent->core.route(datagram, agent->scratch);
    if (!route) return fail_with(Error::with_cause(ErrConnClosed.message(), ErrConnClosed));
    if (route->via.is_udp()) {
      agent->send_to(route->via.local, route->to, route->bytes);
    } else {
      agent->write_stream(route->via.stream, route->bytes);
    }
    return {};
  }

  void close() override {
    if (auto agent = agent_.lock()) agent->close();
    shut();
  }

  CandidateType local_type() const override { return local_type_; }
  CandidateType remote_type() const override { return remote_type_; }

  // Agent side, on the executor: whether the read waits on `socket` itself, so that its
  // receive task must leave it alone.
  bool reads_itself(const Socket& socket) const { return wait_.kind == ReadWait::on_socket && wait_.socket == &socket; }

  // Agent side, on the executor: a receive task found `socket` readable and takes one
  // datagram off it for the reader. A read waiting with no socket of its own gets it in its
  // own buffer, uncopied; otherwise its data joins the queue.
  void take_for_reader(UdpAgent::Impl& agent, Socket& socket) {
    if (const auto area = hand_off_area(); !area.empty()) {
      if (auto pulled = agent.pull(socket, area); pulled.data) {
        set_wait({.kind = ReadWait::handed, .length = copy_out(*pulled.data, area)});
      }
      return;
    }
    if (auto pulled = agent.pull(socket, agent.inbox); pulled.data) enqueue(*pulled.data);
  }

  // Agent side, on the executor: data that came through a relay over a stream, valid for
  // this call only. Handed to a waiting read as a receive task hands a datagram.
  void take_data(wire::Bytes data) {
    if (const auto area = hand_off_area(); !area.empty()) {
      set_wait({.kind = ReadWait::handed, .length = copy_out(data, area)});
      return;
    }
    enqueue(data);
  }

  void set_types(CandidateType local, CandidateType remote) {
    local_type_ = local;
    remote_type_ = remote;
  }
  void shut() {
    closed_ = true;
    asio::post(executor_, [this, keep = weak_self_.lock()] {
      wake_reader();
      deadline_watch_.cancel();
    });
  }
  std::weak_ptr<UdpConn> weak_self_;

 private:
  // Where the one read waits, which says who takes each socket's datagrams: a socket's
  // receive task takes them, except while the read waits on that socket itself. Changed
  // only by `set_wait`, on the executor.
  struct ReadWait {
    enum Kind {
      none,       // no read waits: receive tasks queue the data they take
      on_wake,    // a read waits, with no socket selected, for a wake-up; a receive task
                  // may fill `buffer` when it holds any datagram
      handed,     // a receive task put a datagram of `length` bytes there: the read ends
      on_socket,  // a read waits on `socket`, whose receive task steps aside
    };
    Kind kind = none;
    Socket* socket = nullptr;
    std::span<std::uint8_t> buffer;
    std::size_t length = 0;
  };

  // The one place the wait changes. A receive task learns of a change through its side
  // effects: a socket the read comes to wait on has its receive task's watch cancelled,
  // and one it leaves has that task woken to take over again.
  void set_wait(ReadWait next) {
    if (wait_.kind == ReadWait::on_socket) wait_.socket->reader_gone.notify();
    wait_ = next;
    boost::system::error_code ignored;
    if (wait_.kind == ReadWait::on_socket) wait_.socket->socket.cancel(ignored);
    if (wait_.kind == ReadWait::handed) reader_wake_.notify();
  }

  // Ends the read's wait so that it looks again: at its deadline, for queued data, on close.
  // A read already handed its datagram is woken already.
  void wake_reader() {
    boost::system::error_code ignored;
    if (wait_.kind == ReadWait::on_wake) reader_wake_.notify();
    if (wait_.kind == ReadWait::on_socket) wait_.socket->socket.cancel(ignored);
  }

  // The waiting read's buffer, when a receive task may take a datagram straight into it:
  // not while data waits in the queue ahead of it, nor when it might cut a datagram short.
  std::span<std::uint8_t> hand_off_area() const {
    if (wait_.kind != ReadWait::on_wake || closed_ || !queue_.empty() || wait_.buffer.size() < kMaxUdpPayload) {
      return {};
    }
    return wait_.buffer;
  }

  void enqueue(wire::Bytes data) {
    if (closed_ || queue_.size() >= kMaxQueuedDatagrams) return;
    std::vector<std::uint8_t> slot;
    if (!spare_.empty()) {
      slot = std::move(spare_.back());
      spare_.pop_back();
    }
    slot.assign(data.begin(), data.end());
    queue_.push_back(std::move(slot));
    wake_reader();
  }

  // `data` may lie inside `out` already (received there; at an offset when relayed).
  static std::size_t copy_out(wire::Bytes data, std::span<std::uint8_t> out) {
    const auto n = std::min(out.size(), data.size());
    if (data.data() != out.data()) std::memmove(out.data(), data.data(), n);
    return n;
  }

  // Where a read receives: into the caller's buffer when it holds any datagram, so that
  // data needs no copy; a check received there is handled and overwritten. A smaller
  // buffer would cut checks and relayed datagrams short, so those go through our own.
  std::span<std::uint8_t> receive_area(std::span<std::uint8_t> buffer) {
    return buffer.size() >= kMaxUdpPayload ? buffer : std::span<std::uint8_t>(inbox_);
  }

  std::size_t take_queued(std::span<std::uint8_t> buffer) {
    auto& front = queue_.front();
    const auto n = copy_out(front, buffer);
    spare_.push_back(std::move(front));
    queue_.pop_front();
    return n;
  }

  // The first datagram of data already waiting on `socket`; checks met on the way are
  // handled.
  std::optional<std::size_t> read_waiting(UdpAgent::Impl& agent, Socket& socket, std::span<std::uint8_t> buffer) {
    for (int i = 0; i < kMaxPacketsPerRead; ++i) {
      auto pulled = agent.pull(socket, receive_area(buffer));
      if (!pulled.taken) return std::nullopt;
      if (pulled.data) return copy_out(*pulled.data, buffer);
    }
    return std::nullopt;
  }

  // Waits for the next datagram on `socket` (or, without a socket, for a wake-up) and gives
  // its data; nothing when it was a check or the wait was cut short (deadline, queued
  // data, close).
  asio::awaitable<std::optional<std::size_t>> wait_for_datagram(UdpAgent::Impl& agent, Socket* socket,
                                                                std::span<std::uint8_t> buffer) {
    if (socket == nullptr) {
      set_wait({.kind = ReadWait::on_wake, .buffer = buffer});
      co_await reader_wake_.wait();
      const auto got = wait_.kind == ReadWait::handed ? std::optional(wait_.length) : std::nullopt;
      set_wait({});
      co_return got;
    }
    set_wait({.kind = ReadWait::on_socket, .socket = socket});
    const auto area = receive_area(buffer);
    auto [ec, n] = co_await socket->socket.async_receive_from(asio::buffer(area.data(), area.size()), sender_, kAwait);
    set_wait({});
    if (ec) co_return std::nullopt;
    const auto data = agent.take(*socket, to_address(sender_), wire::Bytes(area.data(), n));
    if (!data) co_return std::nullopt;
    co_return copy_out(*data, buffer);
  }

  std::weak_ptr<UdpAgent::Impl> agent_;
  asio::any_io_executor executor_;
  Event reader_wake_;                  // for a read waiting `on_wake`
  asio::steady_timer deadline_watch_;  // armed only when the deadline changes
  std::atomic<bool> closed_{false};
  std::optional<TimePoint> deadline_;
  int reads_since_yield_ = 0;
  ReadWait wait_;
  udp::endpoint sender_;
  // The reader's own receive buffer: a receive task may take a datagram into its buffer
  // while the reader waits.
  std::vector<std::uint8_t> inbox_ = std::vector<std::uint8_t>(kMaxDatagram);
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  CandidateType local_type_ = CandidateType::host;
  CandidateType remote_type_ = CandidateType::host;
};

}  // namespace

namespace {

asio::awaitable<Result<std::vector<Address>>> system_resolve(asio::any_io_executor executor, std::string host,
                                                             std::uint16_t port) {
  udp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kAwait);
  if (ec) co_return fail_with(ec.message());
  std::vector<Address> out;
  for (const auto& entry : results) out.push_back(to_address(entry.endpoint()));
  co_return out;
}

// The first address of each family: a server reached over IPv4 and IPv6 alike is tried
// from a local address of each, whichever order the resolver gave.
std::vector<Address> one_per_family(const std::vector<Address>& addresses) {
  std::vector<Address> out;
  for (const auto& address : addresses) {
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const Address& a) { return a.ip.family == address.ip.family; });
    if (!seen) out.push_back(address);
  }
  return out;
}

// One server's name lookup. It holds the agent only weakly: a lookup that never ends must
// not keep a closed agent alive.
asio::awaitable<void> resolve_server(std::weak_ptr<UdpAgent::Impl> weak, Resolver resolve, ServerUri uri) {
  auto addresses = co_await resolve(uri.host, uri.port);
  if (auto agent = weak.lock()) agent->server_resolved(uri, addresses);
}

}  // namespace

std::vector<ServerUri> UdpAgent::Impl::usable_servers() const {
  std::vector<ServerUri> out;
  for (const auto& uri : config.servers) {
    const auto transport = uri.server_transport();
    if (transport == ServerTransport::udp) {
      out.push_back(uri);
    } else if (!uri.is_turn() || transport == ServerTransport::dtls) {
      // A STUN answer over TLS would name a TCP mapping; DTLS is not spoken.
      log.info("ice: server skipped, it is reached over " + std::string(to_string(transport)),
               {{"server", uri.text()}});
    }
  }
  return out;
}

std::vector<TurnServer> UdpAgent::Impl::stream_servers() const {
  std::vector<TurnServer> out;
  for (const auto& uri : config.servers) {
    const auto transport = uri.server_transport();
    if (!uri.is_turn() || (transport != ServerTransport::tcp && transport != ServerTransport::tls)) continue;
    const auto ip = net::IpAddress::parse(uri.host);
    out.push_back({ip ? Address{*ip, uri.port} : Address{{}, uri.port}, uri.username, uri.password, transport, uri.host});
  }
  return out;
}

void UdpAgent::Impl::open_stream(const StreamRequest& request) {
  if (closed) return;
  if (!proxy) proxy = config.proxy ? *config.proxy : net::system_proxy_config();
  StreamOptions options{.host = request.host_name, .port = request.server.port, .tls = request.tls,
                        .ca_file = config.ca_file};
  options.connect = [proxy = *proxy](Context ctx, std::string host, std::string port) {
    return net::dial_tcp_proxied(std::move(ctx), std::move(host), std::move(port), proxy);
  };
  if (log.enabled(Level::debug)) {
    const auto through = net::proxy_for(*proxy, net::ProxyScheme::https, options.host, std::to_string(options.port));
    const std::string via = through && *through ? "web proxy " + (*through)->name() : "direct";
    log.debug("ice: stream to TURN server", {{"server", std::string(request.tls ? "TLS " : "TCP ") +
                                                            net::join_host_port(options.host,
                                                                                std::to_string(options.port))},
                                             {"via", via}});
  }
  const std::uint32_t number = request.stream;
  auto weak = weak_from_this();
  auto connection = StreamConnection::open(
      executor, Context::background(), std::move(options),
      {.on_connected =
           [weak, number](const Address& remote) {
             if (auto self = weak.lock()) self->stream_opened(number, remote);
           },
       .on_message =
           [weak, number](wire::Bytes message) {
             if (auto self = weak.lock()) self->stream_message(number, message);
           },
       .on_end =
           [weak, number](const Error& why) {
             if (auto self = weak.lock()) self->stream_ended(number, why);
           }});
  std::lock_guard lock(mu);
  Stream* s = stream_numbered(number);
  // Given up on meanwhile, or ended already.
  if (s == nullptr || closed || connection->ended()) {
    connection->close();
    return;
  }
  s->connection = std::move(connection);
}

void UdpAgent::Impl::stream_opened(std::uint32_t number, const Address& remote) {
  {
    std::lock_guard lock(mu);
    Stream* s = stream_numbered(number);
    if (s == nullptr) return;
    s->remote = remote;
    core.handle_stream_event(Clock::now(), number, {StreamEvent::Kind::open, std::nullopt, remote});
    flush();
  }
  kick();
}

// As `take` for a datagram: the core sees every message, and the data of the selected
// pair goes to the connection's reader.
void UdpAgent::Impl::stream_message(std::uint32_t number, wire::Bytes message) {
  if (in_outage()) return;
  std::optional<wire::Bytes> data;
  bool attention = false;
  {
    std::lock_guard lock(mu);
    const Stream* s = stream_numbered(number);
    if (s == nullptr) return;
    const auto now = Clock::now();
    data = core.handle_datagram(now, TransportHandle::stream_of(number), s->remote, message);
    if (!data) {
      flush();
      attention = core.has_output() || core.next_deadline(now).value_or(TimePoint::max()) < armed;
    }
  }
  if (data) conn->take_data(*data);
  if (attention) kick();
}

void UdpAgent::Impl::stream_ended(std::uint32_t number, const Error& why) {
  {
    std::lock_guard lock(mu);
    if (stream_numbered(number) == nullptr) return;
    std::erase_if(streams, [&](const Stream& s) { return s.number == number; });
    core.handle_stream_event(Clock::now(), number, {StreamEvent::Kind::closed, why, {}});
    flush();
  }
  kick();
}

void UdpAgent::Impl::start_resolving(const std::vector<ServerUri>& names) {
  Resolver resolve = config.resolve;
  if (!resolve) {
    resolve = [ex = executor](std::string host, std::uint16_t port) {
      return system_resolve(ex, std::move(host), port);
    };
  }
  for (const auto& uri : names) {
    asio::co_spawn(executor, resolve_server(weak_from_this(), resolve, uri), asio::detached);
  }
}

void UdpAgent::Impl::server_resolved(const ServerUri& uri, const Result<std::vector<Address>>& addresses) {
  {
    std::lock_guard lock(mu);
    if (!addresses) {
      log.warn("ice: server name not resolved", {{"server", uri.text()}, {"err", addresses.error().message()}});
    } else {
      std::vector<Address> stun;
      std::vector<TurnServer> turn;
      for (const auto& address : one_per_family(*addresses)) {
        if (uri.is_turn()) {
          turn.push_back({address, uri.username, uri.password});
        } else {
          stun.push_back(address);
        }
      }
      core.add_servers(Clock::now(), stun, turn);
    }
    if (names_pending > 0 && --names_pending == 0) core.servers_complete();
    flush();
  }
  kick();
}

asio::awaitable<void> UdpAgent::Impl::run() {
  auto self = shared_from_this();
  const auto names = usable_servers();
  {
    std::lock_guard lock(mu);
    std::vector<Address> bases;
    for (auto& s : sockets) bases.push_back(s->base);
    if (!closed) {
      // Host candidates at once; the servers join as their names are answered.
      names_pending = names.size();
      core.add_servers(Clock::now(), {}, stream_servers());
      if (auto r = core.start_gathering(Clock::now(), bases, !names.empty()); !r) {
        log.warn("ice: gathering", {{"err", r.error().message()}});
      }
      flush();
    }
  }
  // Outside the lock: a lookup may answer at once.
  if (!closed) start_resolving(names);
  for (;;) {
    deliver_events();
    if (reported == ConnectionState::closed) break;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      if (auto d = core.next_deadline(now); d && *d <= now) {
        core.handle_timeout(now);
        flush();
        if (core.has_output()) continue;
      }
      if (core.has_output()) continue;
      armed = core.next_deadline(now).value_or(TimePoint::max());
    }
    wake.expires_at(armed);
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void UdpAgent::Impl::deliver_events() {
  for (;;) {
    std::optional<AgentEvent> event;
    std::optional<SelectedPair> pair;
    {
      std::lock_guard lock(mu);
      flush();
      event = core.poll_event();
      const bool pair_news = event && ((event->kind == AgentEvent::Kind::state &&
                                        event->state == ConnectionState::connected) ||
                                       event->kind == AgentEvent::Kind::path_changed);
      if (pair_news) pair = core.selected_pair();
      if (pair) conn->set_types(pair->local.type, pair->remote.type);
    }
    if (!event) break;
    switch (event->kind) {
      case AgentEvent::Kind::candidate:
        if (on_candidate) on_candidate(event->candidate);
        break;
      case AgentEvent::Kind::gathering_done:
        if (on_candidate) on_candidate(std::nullopt);
        break;
      case AgentEvent::Kind::state:
        reported = event->state;
        if (reported == ConnectionState::failed || reported == ConnectionState::closed) conn->shut();
        if (pair && !reported_pair) reported_pair = pair;
        if (reported == ConnectionState::disconnected) moved_told = false;
        if (on_state) on_state(event->state);
        for (auto* w : waiters) w->notify();
        if (reported == ConnectionState::disconnected && selected_address_gone()) {
          tell_moved("the local address of the path is gone");
        }
        break;
      case AgentEvent::Kind::moved:
        if (reported == ConnectionState::disconnected) tell_moved(event->reason);
        break;
      case AgentEvent::Kind::path_changed:
        if (!pair) break;
        if (on_path && reported_pair) on_path(*reported_pair, *pair);
        reported_pair = pair;
        break;
    }
  }
}

bool UdpAgent::Impl::selected_address_gone() {
  std::optional<TransportHandle> via;
  {
    std::lock_guard lock(mu);
    via = core.selected_transport();
  }
  if (!via || !via->is_udp()) return false;
  std::vector<net::IpAddress> up;
  if (config.interfaces) {
    up = config.interfaces();
  } else {
    for (const auto& i : net::interface_addresses()) up.push_back(i.ip);
  }
  return std::find(up.begin(), up.end(), via->local.ip) == up.end();
}

void UdpAgent::Impl::tell_moved(const std::string& reason) {
  if (std::exchange(moved_told, true)) return;
  log.debug("ice: this side moved under the lost path", {{"reason", reason}});
  if (on_moved) on_moved(reason);
}

// Waits until the socket is readable, then takes one datagram the same way the reader
// does: the task never holds a datagram that the reader could overtake. It stays out of the
// way while the reader waits on this socket.
asio::awaitable<void> UdpAgent::Impl::receive(Socket& s) {
  auto self = shared_from_this();
  for (;;) {
    if (closed) break;
    boost::system::error_code ec;
    if (conn->reads_itself(s)) {
      co_await s.reader_gone.wait();
      continue;
    }
    co_await s.socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (closed || ec == asio::error::bad_descriptor) break;
    // Cancelled: the reader has come to wait here.
    if (ec || conn->reads_itself(s)) continue;
    conn->take_for_reader(*this, s);
  }
}

UdpAgent::Impl::Pulled UdpAgent::Impl::pull(Socket& s, std::span<std::uint8_t> into) {
  udp::endpoint sender;
  boost::system::error_code ec;
  // The socket is non-blocking: this never waits.
  const auto n = s.socket.receive_from(asio::buffer(into.data(), into.size()), sender, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::bad_descriptor) return {};
  if (ec) return {true, std::nullopt};
  return {true, take(s, to_address(sender), wire::Bytes(into.data(), n))};
}

std::optional<wire::Bytes> UdpAgent::Impl::take(Socket& s, const Address& from, wire::Bytes datagram) {
  if (in_outage()) return std::nullopt;
  std::optional<wire::Bytes> data;
  bool attention = false;
  {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    data = core.handle_datagram(now, TransportHandle::udp(s.base), from, datagram);
    if (!data) {
      flush();
      const auto next = core.next_deadline(now).value_or(TimePoint::max());
      attention = core.has_output() || next < armed;
    }
  }
  if (attention) kick();
  return data;
}

void UdpAgent::Impl::close() {
  if (closed.exchange(true)) return;
  {
    std::lock_guard lock(mu);
    core.close(Clock::now());
    flush();  // the TURN releases go out before the sockets close
    for (auto& s : streams) {
      if (s.connection) s.connection->close();
    }
    streams.clear();
  }
  conn->shut();
  asio::post(executor, [self = shared_from_this()] {
    for (auto& s : self->sockets) {
      boost::system::error_code ignored;
      s->socket.close(ignored);
      s->reader_gone.notify();
    }
    if (!self->started) self->deliver_events();
    self->kick();
  });
}

asio::awaitable<Result<std::shared_ptr<Conn>>> UdpAgent::Impl::connect(const Context& ctx, Role role,
                                                                       std::string ufrag, std::string password) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu);
    if (auto r = core.start_checks(Clock::now(), role, std::move(ufrag), std::move(password)); !r) {
      co_return fail_with(r.error());
    }
    flush();
  }
  kick();
  Event waiter(executor);
  waiters.push_back(&waiter);
  ContextWatch watch(executor, ctx, [&waiter] { waiter.notify(); });
  Result<std::shared_ptr<Conn>> result = fail_with(ErrConnClosed);
  for (;;) {
    if (reported == ConnectionState::connected || reported == ConnectionState::completed) {
      result = std::shared_ptr<Conn>(conn);
      break;
    }
    if (reported == ConnectionState::failed) {
      result = fail_with("ice: no candidate pair worked");
      break;
    }
    if (reported == ConnectionState::closed || closed) break;
    if (auto err = ctx.err()) {
      result = fail_with(*err);
      break;
    }
    co_await waiter.wait();
  }
  std::erase(waiters, &waiter);
  co_return result;
}

// --- the handle --------------------------------------------------------------------------

UdpAgent::UdpAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpAgent::~UdpAgent() = default;

Result<std::shared_ptr<UdpAgent>> UdpAgent::create(asio::any_io_executor executor, UdpAgentConfig config) {
  auto core = Agent::create(config.core);
  if (!core) return fail_with(core.error());
  auto impl = std::make_unique<Impl>(executor, std::move(config), std::move(*core));
  auto agent = std::shared_ptr<UdpAgent>(new UdpAgent(std::move(impl)));
  auto conn = std::make_shared<UdpConn>(agent->impl_);
  conn->weak_self_ = conn;
  agent->impl_->conn = conn;
  return agent;
}

void UdpAgent::on_candidate(CandidateHandler handler) { impl_->on_candidate = std::move(handler); }
void UdpAgent::on_state(StateHandler handler) { impl_->on_state = std::move(handler); }
void UdpAgent::on_path(PathHandler handler) { impl_->on_path = std::move(handler); }
void UdpAgent::on_moved(MovedHandler handler) { impl_->on_moved = std::move(handler); }

Result<void> UdpAgent::gather() {
  auto& impl = *impl_;
  if (impl.closed) return fail_with("ice: agent closed");
  if (impl.started) return fail_with("ice: gathering already started");
  auto ips = impl.config.local_ips.empty() ? interface_addresses(impl.config.include_loopback) : impl.config.local_ips;
  for (const auto& ip : ips) {
    Address bind_at = ip;
    bind_at.port = 0;
    udp::socket socket(impl.executor);
    boost::system::error_code ec;
    const auto endpoint = to_endpoint(bind_at);
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) enlarge_buffers(socket);
    if (!ec) ignore_unreachable_reports(socket);
    // The reader's own receives must never wait.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      impl.log.debug("ice: address not usable", {{"ip", ip.ip.to_string()}, {"err", ec.message()}});
      continue;
    }
    const auto base = to_address(socket.local_endpoint());
    impl.sockets.push_back(std::make_unique<Impl::Socket>(
        Impl::Socket{base, std::move(socket), Event(impl.executor)}));
  }
  impl.started = true;
  for (auto& s : impl.sockets) asio::co_spawn(impl.executor, impl.receive(*s), asio::detached);
  asio::co_spawn(impl.executor, impl.run(), asio::detached);
  return {};
}

Credentials UdpAgent::local_credentials() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.local_credentials();
}

std::vector<Candidate> UdpAgent::local_candidates() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.local_candidates();
}

std::vector<std::string> UdpAgent::gather_errors() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.gather_errors();
}

Result<void> UdpAgent::add_remote_candidate(const Candidate& candidate) {
  std::lock_guard lock(impl_->mu);
  auto r = impl_->core.add_remote_candidate(Clock::now(), candidate);
  impl_->flush();
  // New pairs may move the next deadline.
  asio::post(impl_->executor, [self = impl_] { self->kick(); });
  return r;
}

asio::awaitable<Result<std::shared_ptr<Conn>>> UdpAgent::dial(const Context& ctx, std::string remote_ufrag,
                                                              std::string remote_password) {
  return impl_->connect(ctx, Role::controlling, std::move(remote_ufrag), std::move(remote_password));
}

asio::awaitable<Result<std::shared_ptr<Conn>>> UdpAgent::accept(const Context& ctx, std::string remote_ufrag,
                                                                std::string remote_password) {
  return impl_->connect(ctx, Role::controlled, std::move(remote_ufrag), std::move(remote_password));
}

std::optional<SelectedPair> UdpAgent::selected_pair() const {
  std::lock_guard lock(impl_->mu);
  auto pair = impl_->core.selected_pair();
  if (pair && pair->local.type == CandidateType::relay) pair->relay_transport = impl_->relay_transport();
  return pair;
}

std::optional<Duration> UdpAgent::round_trip() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.round_trip();
}

ConnectionState UdpAgent::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.state();
}

void UdpAgent::close() { impl_->close(); }

}  // namespace parlox::ice
