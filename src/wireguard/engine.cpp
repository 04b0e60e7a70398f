#include "wireguard/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/event.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/uapi.hpp"

namespace parlox::wireguard {

namespace asio = boost::asio;

const Error ErrNetClosed("use of closed network connection");

namespace {

// A receive function that fails this many times in a row is given up on, with a pause
// growing by this step between tries.
constexpr int kMaxReceiveFailures = 10;
constexpr auto kReceiveRetryStep = std::chrono::milliseconds(20);
constexpr auto kLoadWindow = std::chrono::seconds(1);
// The largest datagram a receive function is offered.
constexpr std::size_t kMaxDatagram = 65535;

enum class State { down, up, closed };

std::string_view to_string(State s) {
  switch (s) {
    case State::down: return "down";
    case State::up: return "up";
    case State::closed: return "closed";
  }
  return "?";
}

}  // namespace

struct Engine::Impl final : Sink, std::enable_shared_from_this<Impl> {
  Impl(const asio::any_io_executor& ex, net::PacketDevice& p, std::shared_ptr<Bind> b, DeviceLogger l, EngineOptions o)
      : executor(ex),
        packets(&p),
        bind(std::move(b)),
        logger(std::move(l)),
        load_threshold(o.handshakes_per_second_before_load),
        core(with_log(std::move(o.settings), logger)),
        closing(Context::with_cancel(Context::background())),
        timer(ex),
        tasks_done(ex),
        inbound(kMaxDatagram) {
    core.stop();
  }

  static DeviceSettings with_log(DeviceSettings s, const DeviceLogger& logger) {
    s.debug_log = logger.debug;
    return s;
  }

  void debug(std::string_view message) const {
    if (logger.debug) logger.debug(message);
  }
  void error(std::string_view message) const {
    if (logger.error) logger.error(message);
  }

  void set_state(State next) {
    if (next == state) return;
    debug("device: " + std::string(to_string(state)) + " -> " + std::string(to_string(next)));
    state = next;
  }

  // Sink: the core's output.
  void send_datagram(const Endpoint& to, Bytes datagram) override {
    if (state != State::up) return;
    const Bytes one[1] = {datagram};
    auto sent = bind->send(one, BindEndpoint(to));
    if (!sent && !is(sent.error(), ErrNetClosed)) error("failed to send datagram to " + to.to_string() + ": " + sent.error().message());
  }
  void deliver_packet(Bytes packet) override {
    std::copy(packet.begin(), packet.end(), inbound.begin());
    inbound_size = packet.size();
  }

  void flush_inbound() {
    if (inbound_size == 0) return;
    const Bytes packet(inbound.data(), inbound_size);
    inbound_size = 0;
    if (auto written = packets->write(packet); !written && state == State::up) {
      error("failed to write packet to the tunnel: " + written.error().message());
    }
  }

  void note_handshake(TimePoint now) {
    if (now - load_window_start >= kLoadWindow) {
      load_window_start = now;
      handshakes_in_window = 0;
    }
    if (++handshakes_in_window > load_threshold) under_load_until = now + kLoadWindow;
    core.set_under_load(now < under_load_until);
  }

  void handle_datagram(Bytes datagram, const BindEndpoint& from) {
    const TimePoint now = Clock::now();
    const auto type = message_type(datagram);
    if (type == MessageType::initiation || type == MessageType::response) note_handshake(now);
    core.receive(datagram, from.destination(), now, *this);
    flush_inbound();
    reschedule();
  }

  void handle_outbound(Bytes packet) {
    if (state != State::up) return;
    core.send(packet, Clock::now(), *this);
    reschedule();
  }

  void reschedule() {
    const auto deadline = core.next_deadline();
    if (!deadline || *deadline >= armed) return;
    armed = *deadline;
    timer.expires_at(*deadline);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->armed = TimePoint::max();
      if (self->state != State::up) return;
      self->core.tick(Clock::now(), *self);
      self->reschedule();
    });
  }

  void stop_timer() {
    armed = TimePoint::max();
    timer.cancel();
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<Impl> self, ReceiveFunc receive, std::uint64_t generation) {
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    const MutableBytes buffers[1] = {MutableBytes(buffer)};
    std::size_t sizes[1] = {0};
    BindEndpoint endpoints[1];
    int failures = 0;
    while (self->state == State::up && self->generation == generation) {
      auto got = co_await receive(buffers, sizes, endpoints);
      if (self->state != State::up || self->generation != generation) break;
      if (!got) {
        if (is(got.error(), ErrNetClosed)) break;
        self->error("failed to receive datagram: " + got.error().message());
        if (++failures >= kMaxReceiveFailures) {
          self->error("receive failed " + std::to_string(failures) + " times in a row, giving up");
          break;
        }
        asio::steady_timer pause(self->executor, kReceiveRetryStep * failures);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      failures = 0;
      for (std::size_t i = 0; i < *got && i < 1; ++i) self->handle_datagram(Bytes(buffer.data(), sizes[i]), endpoints[i]);
    }
    if (--self->receive_tasks == 0) self->tasks_done.notify();
  }

  asio::awaitable<void> wait_for_receive_tasks() {
    while (receive_tasks > 0) co_await tasks_done.wait();
  }

  asio::any_io_executor executor;
  net::PacketDevice* packets;
  std::shared_ptr<Bind> bind;
  DeviceLogger logger;
  std::size_t load_threshold;
  Device core;
  Context closing;
  asio::steady_timer timer;
  TimePoint armed = TimePoint::max();
  Event tasks_done;  // the last receive task has ended
  int receive_tasks = 0;
  std::uint64_t generation = 0;
  State state = State::down;
  std::uint16_t port = 0;
  // The one packet a datagram may carry, held until the core is done with the datagram.
  std::vector<std::uint8_t> inbound;
  std::size_t inbound_size = 0;
  TimePoint load_window_start{};
  std::size_t handshakes_in_window = 0;
  TimePoint under_load_until{};
};

Engine::Engine(const asio::any_io_executor& executor, net::PacketDevice& packets, std::shared_ptr<Bind> bind,
               DeviceLogger logger, EngineOptions options)
    : impl_(std::make_shared<Impl>(executor, packets, std::move(bind), std::move(logger), std::move(options))) {
  packets.set_reader([impl = impl_.get()](Bytes packet) { impl->handle_outbound(packet); });
}

Engine::~Engine() { close(); }

Device& Engine::core() { return impl_->core; }
std::uint16_t Engine::port() const { return impl_->port; }
bool Engine::closed() const { return impl_->state == State::closed; }
Context Engine::closing_signal() const { return impl_->closing; }

Result<> Engine::ipc_set(std::string_view text) {
  Impl& d = *impl_;
  if (d.state == State::closed) return fail_with("device closed");
  auto op = parse_set(text);
  if (!op) return fail_with(op.error());
  // Endpoints are the transport's to read.
  for (PeerChange& change : op->peers) {
    if (!change.endpoint) continue;
    auto parsed = d.bind->parse_endpoint(change.endpoint->to_string());
    if (!parsed) return fail_with(parsed.error());
    change.endpoint = parsed->destination();
  }
  // A firewall mark (fwmark) is read and checked but not applied: no bind here marks its
  // packets.
  apply_set(d.core, *op, Clock::now(), d);
  d.reschedule();
  return {};
}

asio::awaitable<Result<>> Engine::up() {
  const std::shared_ptr<Impl> d = impl_;
  if (d->state == State::closed) co_return fail_with("device closed");
  if (d->state == State::up) co_return Result<>{};
  // A bring-up closes the transport first; its receive tasks must be gone before it opens.
  (void)d->bind->close();
  co_await d->wait_for_receive_tasks();
  if (d->state != State::down) co_return fail_with("device closed while coming up");
  auto opened = d->bind->open(d->core.listen_port().value_or(0));
  if (!opened) co_return fail_with(opened.error());
  d->port = opened->port;
  d->set_state(State::up);
  const std::uint64_t generation = ++d->generation;
  for (ReceiveFunc& receive : opened->receivers) {
    ++d->receive_tasks;
    asio::co_spawn(d->executor, Impl::receive_loop(d, std::move(receive), generation), asio::detached);
  }
  d->core.start(Clock::now(), *d);
  d->reschedule();
  co_return Result<>{};
}

asio::awaitable<Result<>> Engine::down() {
  const std::shared_ptr<Impl> d = impl_;
  if (d->state != State::up) co_return Result<>{};
  d->set_state(State::down);
  ++d->generation;
  d->stop_timer();
  d->core.stop();
  (void)d->bind->close();
  co_await d->wait_for_receive_tasks();
  co_return Result<>{};
}

void Engine::close() {
  Impl& d = *impl_;
  if (d.state == State::closed) return;
  d.set_state(State::closed);
  ++d.generation;
  d.stop_timer();
  d.core.stop();
  d.packets->set_reader(nullptr);
  d.packets->close();
  (void)d.bind->close();
  d.closing.cancel();
}

}  // namespace parlox::wireguard
