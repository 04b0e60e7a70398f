#include "wireguard/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/event.hpp"
#include "base/handler_memory.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/transport.hpp"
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
// Datagrams a receive function is offered at once, whatever larger batch a bind asks for,
// and datagrams sealed before they go to the bind in one send.
constexpr std::size_t kMaxBatch = 64;
// Room in a send batch for a data message of a packet up to this size (the tunnel's MTU
// and then some); a larger one is sealed apart and sent alone.
constexpr std::size_t kBatchedPacket = 1500;
constexpr std::size_t kSendSlot = kTransportHeaderSize + kBatchedPacket + kPaddingMultiple + kAeadTagSize;

enum class State { down, up, closed };

// Datagrams sealed and waiting to go to the bind together, in slots allocated once: the
// core seals a data message straight into the next free slot (Sink::datagram_room), and
// other messages are copied into one. Destinations are kept per datagram, so a flush sends
// each run to one destination with one call.
class SendBatch {
 public:
  SendBatch() : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxBatch * kSendSlot)) {}

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kMaxBatch; }
  MutableBytes room() { return full() ? MutableBytes{} : MutableBytes(slot(count_), kSendSlot); }
  // False when full or too long for a slot.
  bool add(const Endpoint& to, Bytes datagram) {
    if (full() || datagram.size() > kSendSlot) return false;
    std::uint8_t* at = slot(count_);
    if (datagram.data() != at && !datagram.empty()) std::memmove(at, datagram.data(), datagram.size());
    datagrams_[count_] = Bytes(at, datagram.size());
    destinations_[count_] = to;
    ++count_;
    return true;
  }
  // Calls `send(to, datagrams)` for each run of one destination, in order, then empties.
  template <class F>
  void drain(F&& send) {
    for (std::size_t first = 0; first < count_;) {
      std::size_t end = first + 1;
      while (end < count_ && destinations_[end] == destinations_[first]) ++end;
      send(destinations_[first], std::span<const Bytes>(datagrams_.data() + first, end - first));
      first = end;
    }
    count_ = 0;
  }
  void clear() { count_ = 0; }

 private:
  std::uint8_t* slot(std::size_t i) { return storage_.get() + i * kSendSlot; }

  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<Bytes, kMaxBatch> datagrams_{};
  std::array<Endpoint, kMaxBatch> destinations_{};
  std::size_t count_ = 0;
};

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
        tasks_done(ex) {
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

  // Sink: the core's output. A datagram goes to the bind at once when nothing is waiting
  // to go before it, so a lone one (a controller's input, a handshake) is not held; what
  // follows it in the same turn of the loop gathers in the send batch, which goes once the
  // turn's work is done: from a flush posted behind what the loop has queued, at the end of
  // a batch received, or as soon as it is full.
  void send_datagram(const Endpoint& to, Bytes datagram) override {
    if (state != State::up) return;
    if (!receiving && !flush_posted) {
      const Bytes one[1] = {datagram};
      send_to_bind(to, one);
      post_flush();
      return;
    }
    if (!outbound.add(to, datagram)) {
      flush_outbound();
      if (!outbound.add(to, datagram)) {
        // Too long for a slot: alone, after those before it.
        const Bytes one[1] = {datagram};
        send_to_bind(to, one);
        return;
      }
    }
    if (outbound.full()) flush_outbound();
    if (!receiving) post_flush();
  }
  MutableBytes datagram_room() override { return state == State::up ? outbound.room() : MutableBytes{}; }
  // Opened in place inside the batch's receive buffers, which stay untouched until every
  // packet of the batch is in the stack.
  void deliver_packet(Bytes packet) override {
    if (inbound_count < inbound.size()) inbound[inbound_count++] = packet;
  }

  void send_to_bind(const Endpoint& to, std::span<const Bytes> datagrams) {
    auto sent = bind->send(datagrams, BindEndpoint(to));
    if (!sent && !is(sent.error(), ErrNetClosed)) {
      error("failed to send datagram to " + to.to_string() + ": " + sent.error().message());
    }
  }
  void flush_outbound() {
    if (state != State::up) {
      outbound.clear();
      return;
    }
    outbound.drain([this](const Endpoint& to, std::span<const Bytes> run) { send_to_bind(to, run); });
  }
  void post_flush() {
    if (flush_posted) return;
    flush_posted = true;
    // The flush keeps the engine alive until it has run: its memory is the engine's.
    asio::post(executor, in_memory(post_memory, [self = shared_from_this()] {
      self->flush_posted = false;
      self->flush_outbound();
    }));
  }

  void flush_inbound() {
    const std::size_t n = std::exchange(inbound_count, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto written = packets->write(inbound[i]); !written && state == State::up) {
        error("failed to write packet to the tunnel: " + written.error().message());
      }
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

  // A batch received: every datagram through the core first, then their packets into the
  // stack (so that the stack, answering at once, never re-enters the core in the middle of
  // a datagram), then what the core had to send.
  void handle_batch(std::span<const MutableBytes> buffers, std::span<const std::size_t> sizes,
                    std::span<const BindEndpoint> from, std::size_t count) {
    const TimePoint now = Clock::now();
    receiving = true;
    for (std::size_t i = 0; i < count && state == State::up; ++i) {
      const MutableBytes datagram = buffers[i].first(std::min(sizes[i], buffers[i].size()));
      const auto type = message_type(datagram);
      if (type == MessageType::initiation || type == MessageType::response) note_handshake(now);
      core.receive_in_place(datagram, from[i].destination(), now, *this);
    }
    receiving = false;
    // What the core answered, then what the stack does with the packets; the stack's own
    // answers (TCP's acknowledgements) follow from a flush it posts.
    flush_outbound();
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
  // Down or closed: what was sealed for the old sessions is not sent.
  void stop_sending() {
    stop_timer();
    outbound.clear();
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<Impl> self, ReceiveFunc receive, std::uint64_t generation) {
    // Never zero-filled: a buffer's pages cost memory once a datagram has used them.
    const std::size_t batch = std::clamp<std::size_t>(self->bind->batch_size(), 1, kMaxBatch);
    auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(batch * kMaxDatagram);
    std::vector<MutableBytes> buffers(batch);
    for (std::size_t i = 0; i < batch; ++i) buffers[i] = MutableBytes(storage.get() + i * kMaxDatagram, kMaxDatagram);
    std::vector<std::size_t> sizes(batch, 0);
    std::vector<BindEndpoint> endpoints(batch);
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
      self->handle_batch(buffers, sizes, endpoints, std::min(*got, batch));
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
  // The packets of the batch being received, held until the core is done with all of it.
  std::array<Bytes, kMaxBatch> inbound{};
  std::size_t inbound_count = 0;
  SendBatch outbound;
  // A flush is posted: datagrams sent meanwhile gather for it. Its operation is kept in
  // `post_memory` (one at a time), so posting it never allocates.
  bool flush_posted = false;
  HandlerMemory post_memory;
  // A received batch is going through the core: what it sends waits for its end.
  bool receiving = false;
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
  d->flush_outbound();
  d->set_state(State::down);
  ++d->generation;
  d->stop_sending();
  d->core.stop();
  (void)d->bind->close();
  co_await d->wait_for_receive_tasks();
  co_return Result<>{};
}

void Engine::close() {
  Impl& d = *impl_;
  if (d.state == State::closed) return;
  // What was sealed before the close still goes, as it would have without the batch.
  d.flush_outbound();
  d.set_state(State::closed);
  ++d.generation;
  d.stop_sending();
  d.core.stop();
  d.packets->set_reader(nullptr);
  d.packets->close();
  (void)d.bind->close();
  d.closing.cancel();
}

}  // namespace parlox::wireguard
