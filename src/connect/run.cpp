#include "connect/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_context.hpp"
#include "base/udp_buffers.hpp"
#include "build_config.hpp"
#include "connect/path_reason.hpp"
#include "connect/signaling.hpp"
#include "tunnel/ice.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/renewable_side.hpp"
#include "tunnel/sides.hpp"
#include "tunnel/speed.hpp"

namespace parlox::connect {

namespace asio = boost::asio;

namespace {

constexpr int kListenCandidates = 9;

std::string pair_text(const tunnel::PathInfo& path) { return "(" + path.local + " \u2194 " + path.remote + ")"; }

std::string found_message(const tunnel::PathInfo& path) {
  if (path.path == protocol::kPathRelay) return "path found through the TURN relay " + pair_text(path);
  return "direct path found " + pair_text(path);
}

// A move of the path after the first selection: off the relay once a direct path opens,
// or after the peer to its new address.
std::string moved_message(const ice::SelectedPair& before, const ice::SelectedPair& after) {
  const auto from = tunnel::path_of(before);
  const auto to = tunnel::path_of(after);
  if (from.path == protocol::kPathRelay && to.path == protocol::kPathP2P) {
    return "direct path found, leaving the relay " + pair_text(to);
  }
  return "path moved " + pair_text(to);
}

// What the checks had to go on, once they have ended.
PathFacts path_facts(const ice::UdpAgent& agent, const Answer& answer) {
  return {agent.local_candidates(), parsed_candidates(answer.candidates), agent.gather_errors()};
}

Result<asio::ip::address> parse_tunnel_address(const std::string& text) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) return fail_with("tunnel: invalid tunnel address " + quote(text));
  return address;
}

// The speed-test responder on this side's tunnel address, port 9, until `ctx` ends.
void start_speed_test(const Context& ctx, netstack::Stack& net, const asio::ip::address& local, const Logger& log,
                      tunnel::SpeedTestOptions options) {
  tunnel::NetstackSide side(&net);
  auto listener = side.listen_tcp({local, tunnel::kSpeedTestPort});
  if (!listener) {
    log.warn("speed test listener failed", {{"err", listener.error().message()}});
    return;
  }
  std::shared_ptr<tunnel::StreamListener> shared = std::move(*listener);
  asio::co_spawn(net.executor(), tunnel::serve_speed_test(shared, std::move(options)), asio::detached);
  asio::co_spawn(
      net.executor(),
      [ctx, shared]() -> asio::awaitable<void> {
        co_await wait_done(ctx);
        shared->close();
      },
      asio::detached);
}

// What the signaling gave: the gathered agent with the host's candidates added, this
// side's keys, and the host's answer.
struct Negotiated {
  std::shared_ptr<ice::UdpAgent> agent;
  tunnel::KeyPair keys;
  Answer answer;
};

// Closes the agent on every way out unless it was handed on.
struct AgentCloser {
  std::shared_ptr<ice::UdpAgent> agent;
  ~AgentCloser() {
    if (agent) agent->close();
  }
};

// Steps up to the dial: servers, agent, candidates, keys, offer and answer. On failure the
// agent, if one was made, is closed.
asio::awaitable<Result<Negotiated>> negotiate(const Context& ctx, const Ticket& ticket, const Tuning& tuning,
                                              const Logger& log, const StateCallback& report,
                                              const StepCallback& waits) {
  const auto executor = co_await asio::this_coro::executor;
  report("fetching STUN/TURN servers");
  waits(Step::servers, kSignalingTimeout);
  auto servers = co_await ice_servers(ctx, ticket.api_url, ticket.token);
  if (!servers) co_return fail_with(failed_at(Step::servers, servers.error()));

  report("gathering network candidates");
  // The agent logs through the run's logger, so that --verbose shows the pairs, the
  // peer-reflexive candidates and why the checks failed.
  ice::UdpAgentConfig agent_config = tuning.agent;
  agent_config.core.log = log;
  auto made = tunnel::new_agent(executor, servers->ice_servers, std::move(agent_config), &log);
  if (!made) co_return fail_with(failed_at(Step::gather, made.error()));
  AgentCloser closer{std::move(*made)};

  waits(Step::gather, tuning.gather_limit);
  const Context gather_ctx = Context::with_timeout(ctx, tuning.gather_limit);
  auto local = co_await tunnel::gather(gather_ctx, *closer.agent);
  gather_ctx.cancel();
  if (!local) co_return fail_with(failed_at(Step::gather, local.error()));
  report("this side: " + describe(local->candidates));

  auto keys = tunnel::generate_key();
  if (!keys) co_return fail_with(failed_at(Step::offer, keys.error()));

  report("asking the host to answer");
  waits(Step::offer, tuning.offer_limit);
  Offer offer{.token = ticket.token,
              .wireguard_public_key = keys->public_base64(),
              .ice_ufrag = local->ufrag,
              .ice_pwd = local->pwd,
              .candidates = local->candidates,
              .client_version = build::kVersion};
  const Context offer_ctx = Context::with_timeout(ctx, tuning.offer_limit);
  auto answer = co_await send_offer(offer_ctx, ticket.api_url, std::move(offer));
  offer_ctx.cancel();
  if (!answer) co_return fail_with(failed_at(Step::offer, answer.error()));
  // A port list that cannot be forwarded fails the run before anything is dialed.
  if (auto ports = tunnel::check_ports(answer->ports); !ports) {
    co_return fail_with(failed_at(Step::offer, ports.error()));
  }
  if (auto added = tunnel::add_remote(*closer.agent, answer->candidates, &log); !added) {
    co_return fail_with(failed_at(Step::offer, added.error()));
  }
  report("host side: " + describe(answer->candidates));
  co_return Negotiated{std::exchange(closer.agent, nullptr), std::move(*keys), std::move(*answer)};
}

// One tunnel of a session: its agent and device, and what the host's answer named.
struct Tunnel {
  Tunnel() = default;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel() { close(); }

  std::uint64_t generation = 0;
  std::shared_ptr<ice::UdpAgent> agent;
  std::shared_ptr<tunnel::Device> device;
  Answer answer;
  asio::ip::address local_ip;  // this side's tunnel address
  asio::ip::address agent_ip;  // the host agent's
  tunnel::PathInfo path;       // as first found
  PathExplanation path_reason;  // why that path is relayed; none when direct
  // This tunnel's share of the session: its speed-test listener closes with it.
  Context ctx = Context::background();

  // The forwarders' way into this tunnel. A dial that holds it keeps the device (closed,
  // perhaps) alive until it returns.
  std::shared_ptr<tunnel::Side> dial_side() const {
    struct Through {
      std::shared_ptr<tunnel::Device> device;
      tunnel::NetstackSide side;
    };
    auto through = std::make_shared<Through>(Through{device, tunnel::NetstackSide(device->net.get())});
    return std::shared_ptr<tunnel::Side>(through, &through->side);
  }
  // Its speed-test listener, device and agent; a second call does nothing more.
  void close() {
    ctx.cancel();
    if (device) device->close();
    if (agent) agent->close();
  }
};

}  // namespace

// Shared by the session and the tasks that watch and renew its tunnel. Everything here runs
// on the loop's thread.
struct Session::State : std::enable_shared_from_this<Session::State> {
  State(asio::any_io_executor executor, Options& options)
      : executor(executor),
        log(options.log ? *options.log : Logger()),
        report(options.on_state ? std::move(options.on_state) : [](const std::string&) {}),
        tuning(std::move(options.tuning)),
        ticket{std::move(options.api_url), std::move(options.token)},
        renew_ticket(std::move(options.renew_ticket)),
        on_speed_test(std::move(options.on_speed_test)),
        waits(options.on_step ? std::move(options.on_step) : [](Step, std::chrono::nanoseconds) {}),
        on_path(std::move(options.on_path)),
        renew_timer(executor) {
    // What each socket of the session asks of the kernel and gets: where a stream loses
    // datagrams at a full buffer, this says how large the buffer was.
    if (log.enabled(Level::debug)) {
      buffer_reporting.emplace([logger = log](const BufferSizes& sizes) {
        logger.debug("udp socket buffers",
                     {{"socket", sizes.socket}, {"asked", sizes.asked}, {"receive", sizes.receive}, {"send", sizes.send}});
      });
    }
  }

  // Servers, gathering, offer, dial and WireGuard: a tunnel ready to carry the forwarders.
  // Its agent's reports count once it is the tunnel in use (`generation`).
  asio::awaitable<Result<std::unique_ptr<Tunnel>>> open_tunnel(const Context& ctx, const Ticket& with,
                                                              std::uint64_t generation, const StateCallback& steps,
                                                              const StepCallback& step_waits);
  // Makes `next` the tunnel in use: the forwarders dial through it, its device's end ends
  // the session, and the tunnel before it (if any) closes.
  void install(std::unique_ptr<Tunnel> next);
  void serve_speed_test() const {
    start_speed_test(current->ctx, *current->device->net, current->local_ip, log, {.on_count = on_speed_test});
  }
  void agent_state(std::uint64_t generation, ice::ConnectionState state);
  void report_path(PathChange change, const std::string& message) const {
    if (on_path) on_path(change, message);
    else report(message);
  }
  void agent_moved(std::uint64_t generation, const std::string& reason);
  // How long a lost path gets to come back before the tunnel is replaced.
  std::chrono::nanoseconds renewal_wait() const;
  void schedule_renewal();
  void start_renewal();
  asio::awaitable<void> renew();
  asio::awaitable<Result<std::unique_ptr<Tunnel>>> renewed_tunnel(const Context& ctx);
  void close();

  asio::any_io_executor executor;
  Logger log;
  StateCallback report;
  Tuning tuning;
  Ticket ticket;  // the one the tunnel in use was opened with
  TicketSource renew_ticket;
  std::function<void(const tunnel::SpeedTestSeen&)> on_speed_test;
  StepCallback waits;
  PathCallback on_path;

  // The tunnel's life: made from the root, so the caller's context ending after the run
  // does not end it.
  Context session_ctx = Context::with_cancel(Context::background());
  Context done = Context::with_cancel(session_ctx);
  std::shared_ptr<tunnel::RenewableSide> tunnel_side;
  std::unique_ptr<Tunnel> current;       // null until the first tunnel is up
  std::uint64_t current_generation = 0;  // the tunnel whose reports count: in use, or the first being made
  std::uint64_t generations = 0;
  Context::Registration device_closed;
  std::shared_ptr<tunnel::TrafficCounters> counters = std::make_shared<tunnel::TrafficCounters>();
  std::chrono::steady_clock::time_point up_since;
  std::uint64_t path_losses = 0;  // "path lost" reports so far

  bool path_lost = false;
  std::chrono::steady_clock::time_point lost_since;
  bool renewing = false;
  bool renewal_refused = false;  // the service will not open another tunnel with the ticket
  std::optional<PathExplanation> renewal_found_no_path;  // the latest renewal's checks found none
  asio::steady_timer renew_timer;
  std::optional<Context> attempt;  // the renewal under way
  std::optional<BufferReporting> buffer_reporting;
};

asio::awaitable<Result<std::unique_ptr<Tunnel>>> Session::State::open_tunnel(const Context& ctx, const Ticket& with,
                                                                             std::uint64_t generation,
                                                                             const StateCallback& steps,
                                                                             const StepCallback& step_waits) {
  auto negotiated = co_await negotiate(ctx, with, tuning, log, steps, step_waits);
  if (!negotiated) co_return fail_with(negotiated.error());
  AgentCloser closer{negotiated->agent};
  ice::UdpAgent& agent = *closer.agent;
  const Answer& answer = negotiated->answer;
  steps("trying every pair: direct first, then through the TURN relay");

  const std::weak_ptr<State> weak = weak_from_this();
  agent.on_state([weak, generation](ice::ConnectionState state) {
    if (const auto self = weak.lock()) self->agent_state(generation, state);
  });
  agent.on_path([weak, generation](const ice::SelectedPair& before, const ice::SelectedPair& after) {
    const auto self = weak.lock();
    if (self && self->current_generation == generation) {
      self->report_path(PathChange::moved, moved_message(before, after));
    }
  });
  agent.on_moved([weak, generation](const std::string& reason) {
    if (const auto self = weak.lock()) self->agent_moved(generation, reason);
  });

  step_waits(Step::dial, tuning.dial_limit);
  const Context dial_ctx = Context::with_timeout(ctx, tuning.dial_limit);
  auto conn = co_await agent.dial(dial_ctx, answer.ice_ufrag, answer.ice_pwd);
  dial_ctx.cancel();
  if (!conn) {
    if (auto ended = ctx.err()) co_return fail_with(failed_at(Step::dial, *ended));
    log.warn("ice failed", {{"err", conn.error().message()}});
    co_return fail_with(failed_at(Step::dial, Error::make<NoPathError>(std::string(kNoPathMessage),
                                                                        explain_no_path(path_facts(agent, answer)))));
  }
  const tunnel::PathInfo path = tunnel::path_of(agent.selected_pair());
  steps(found_message(path));
  const PathExplanation path_reason =
      path.path == protocol::kPathRelay ? explain_relay(path_facts(agent, answer)) : PathExplanation{};

  steps("starting WireGuard over it");
  auto local_ip = parse_tunnel_address(answer.client_address);
  if (!local_ip) co_return fail_with(failed_at(Step::wireguard, local_ip.error()));
  auto agent_ip = parse_tunnel_address(answer.agent_address);
  if (!agent_ip) co_return fail_with(failed_at(Step::wireguard, agent_ip.error()));
  auto device = co_await tunnel::up(executor, *conn, answer.wireguard_public_key, *local_ip, *agent_ip,
                                    std::move(negotiated->keys), &log, tuning.engine);
  if (!device) co_return fail_with(failed_at(Step::wireguard, device.error()));

  auto made = std::make_unique<Tunnel>();
  made->generation = generation;
  made->device = std::move(*device);
  made->agent = std::exchange(closer.agent, nullptr);
  made->answer = answer;
  made->local_ip = *local_ip;
  made->agent_ip = *agent_ip;
  made->path = path;
  made->path_reason = path_reason;
  made->ctx = Context::with_cancel(session_ctx);
  co_return made;
}

void Session::State::install(std::unique_ptr<Tunnel> next) {
  device_closed.reset();
  auto before = std::exchange(current, std::move(next));
  current_generation = current->generation;
  path_lost = false;
  device_closed = current->device->wait().on_done([done = done] { done.cancel(); });
  tunnel_side->attach(current->dial_side(), current->agent_ip);
  if (before) before->close();
}

// Reports the path's loss and recovery, renews the tunnel when the path stays lost, and
// ends the session once the tunnel in use gives up. The agents of tunnels not (or no
// longer) in use are not listened to.
void Session::State::agent_state(std::uint64_t generation, ice::ConnectionState state) {
  if (generation != current_generation) return;
  switch (state) {
    case ice::ConnectionState::connected:
      if (!std::exchange(path_lost, false)) break;
      // Back by itself: a new tunnel would only cost the connections through this one.
      renew_timer.cancel();
      if (attempt) attempt->cancel();
      report_path(PathChange::recovered, "path recovered");
      break;
    case ice::ConnectionState::disconnected:
      if (!std::exchange(path_lost, true)) lost_since = std::chrono::steady_clock::now();
      ++path_losses;
      report_path(PathChange::lost, "path lost, trying to recover");
      if (current) schedule_renewal();
      break;
    case ice::ConnectionState::failed:
    case ice::ConnectionState::closed:
      session_ctx.cancel();
      break;
    case ice::ConnectionState::new_:
    case ice::ConnectionState::checking:
    case ice::ConnectionState::completed:
      break;
  }
}

// This side moved under the lost path: waiting cannot bring it back.
void Session::State::agent_moved(std::uint64_t generation, const std::string& reason) {
  if (generation != current_generation || !path_lost) return;
  log.debug("the path cannot come back as it was; reconnecting now", {{"reason", reason}});
  renew_timer.cancel();
  start_renewal();
}

std::chrono::nanoseconds Session::State::renewal_wait() const {
  const bool tcp = counters->tcp_connections.load(std::memory_order_relaxed) > 0;
  return tcp ? tuning.renew_after_with_tcp : tuning.renew_after;
}

void Session::State::schedule_renewal() {
  if (renewing || renewal_refused) return;
  renew_timer.expires_after(renewal_wait());
  renew_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    const auto self = weak.lock();
    if (!ec && self) self->start_renewal();
  });
}

void Session::State::start_renewal() {
  if (!path_lost || renewing || renewal_refused || session_ctx.done()) return;
  renewing = true;  // before the task runs: a second call in between starts nothing
  asio::co_spawn(executor, renew(), asio::detached);
}

// Opens new tunnels until one is up, the old path comes back, the service refuses the
// ticket, or the session ends (the old tunnel giving up ends it, as without renewal).
asio::awaitable<void> Session::State::renew() {
  const auto keep = shared_from_this();
  renewing = true;
  if (!path_lost || session_ctx.done()) {  // back, or over, before this task ran
    renewing = false;
    co_return;
  }
  report_path(PathChange::reconnecting, "path lost, reconnecting");
  while (path_lost && !session_ctx.done()) {
    const Context this_attempt = Context::with_cancel(session_ctx);
    attempt = this_attempt;
    auto made = co_await renewed_tunnel(this_attempt);
    attempt.reset();
    if (session_ctx.done()) break;
    renewal_found_no_path.reset();
    if (!made) {
      if (const auto* no_path = made.error().as<NoPathError>()) renewal_found_no_path = no_path->why;
    }
    if (made) {
      install(std::move(*made));
      serve_speed_test();
      report_path(PathChange::reconnected, "reconnected over " + current->path.path + " " + pair_text(current->path));
      break;
    }
    if (!path_lost) break;  // back by itself; the attempt was called off
    if (made.error().as<RefusedError>() != nullptr) {
      renewal_refused = true;
      log.warn("the service refused a new tunnel; waiting for the path to recover",
                {{"err", made.error().message()}});
      break;
    }
    log.warn("reconnecting failed", {{"err", made.error().message()}});
    co_await sleep_for(session_ctx, tuning.renew_retry_pause);
  }
  renewing = false;
}

asio::awaitable<Result<std::unique_ptr<Tunnel>>> Session::State::renewed_tunnel(const Context& ctx) {
  Ticket with = ticket;
  if (renew_ticket) {
    auto got = co_await renew_ticket(ctx);
    if (!got) co_return fail_with(got.error());
    with = std::move(*got);
  }
  // The user sees the renewal begin and end; its steps go to the debug log.
  const StateCallback steps = [this](const std::string& step) { log.debug("reconnecting", {{"step", step}}); };
  auto made = co_await open_tunnel(ctx, with, ++generations, steps, [](Step, std::chrono::nanoseconds) {});
  if (made) ticket = std::move(with);
  co_return made;
}

void Session::State::close() {
  session_ctx.cancel();
  renew_timer.cancel();
  device_closed.reset();
  if (tunnel_side) tunnel_side->close();
  if (current) current->close();
}

std::vector<asio::ip::address> listen_candidates(const std::optional<asio::ip::address>& listen_ip) {
  if (listen_ip) return {*listen_ip};
  std::vector<asio::ip::address> out;
  for (int i = 1; i <= kListenCandidates; ++i) {
    out.push_back(asio::ip::make_address_v4(asio::ip::address_v4::uint_type{0x7F000000u + i}));
  }
  return out;
}

Session::~Session() { close(); }

std::string Session::address() const {
  const int port = protocol::port_for(ports, protocol::kMoonlightHttpPurpose);
  if (port != 0 && port != protocol::kMoonlightHttpPort) {
    return tunnel::to_string(tunnel::Endpoint{listen_ip, static_cast<std::uint16_t>(port)});
  }
  return listen_ip.to_string();
}

void Session::close() { state_->close(); }

const Context& Session::done() const { return state_->done; }

Figures Session::figures() const {
  const State& s = *state_;
  const auto now = std::chrono::steady_clock::now();
  Figures out;
  out.path = tunnel::path_of(s.current->agent->selected_pair());
  out.up = now - s.up_since;
  out.round_trip = s.current->agent->round_trip();
  if (const auto handshake = s.current->device->last_handshake()) out.since_handshake = now - *handshake;
  out.traffic = s.counters->snapshot();
  out.path_losses = s.path_losses;
  if (s.path_lost) {
    out.path_state = s.renewing ? PathState::reconnecting : PathState::lost;
    out.lost_for = now - s.lost_since;
    // The last check answered before the loss says nothing of the path now.
    out.round_trip.reset();
  }
  return out;
}

bool Session::service_refused() const { return state_->renewal_refused; }

std::optional<PathExplanation> Session::renewal_found_no_path() const { return state_->renewal_found_no_path; }

asio::awaitable<Result<std::unique_ptr<Session>>> run(Context ctx, Options options) {
  const auto executor = co_await asio::this_coro::executor;
  const std::optional<asio::ip::address> listen_ip = options.listen_ip;
  const auto state = std::make_shared<Session::State>(executor, options);
  const Logger& log = state->log;
  const StateCallback& report = state->report;

  auto first = co_await state->open_tunnel(ctx, state->ticket, state->current_generation, report, state->waits);
  if (!first) {
    state->session_ctx.cancel();
    co_return fail_with(first.error());
  }
  const Answer answer = (*first)->answer;
  const asio::ip::address agent_ip = (*first)->agent_ip;
  const tunnel::PathInfo path = (*first)->path;
  state->tunnel_side = std::make_shared<tunnel::RenewableSide>(executor);
  state->install(std::move(*first));

  report("opening Moonlight's ports on this PC");
  const std::vector<protocol::MoonlightPort> ports =
      answer.ports.empty() ? protocol::default_ports() : answer.ports;
  auto listen_side = std::make_shared<tunnel::OsSide>(executor);
  tunnel::ForwardOptions forward_options = state->tuning.forward;
  forward_options.counters = state->counters;
  std::optional<asio::ip::address> listening;
  std::optional<Error> last_error;
  for (const auto& candidate : listen_candidates(listen_ip)) {
    // A child of the session: once the session ends, so does this attempt's forwarding.
    // The listeners outlive the tunnel they were opened over when it is renewed.
    const Context attempt = Context::with_cancel(state->session_ctx);
    auto forwarded = tunnel::forward(attempt, listen_side, state->tunnel_side, candidate, agent_ip, ports, log,
                                     forward_options);
    if (forwarded) {
      listening = candidate;
      break;
    }
    attempt.cancel();
    last_error = forwarded.error();
  }
  if (!listening) {
    state->close();
    co_return fail_with(failed_at(
        Step::forward, Error::with_cause(last_error->message() + std::string(kSunshineHint), *last_error)));
  }

  state->serve_speed_test();

  std::unique_ptr<Session> session(new Session(state));
  session->tunnel_id = answer.tunnel_id;
  session->path = path.path;
  session->local = path.local;
  session->remote = path.remote;
  session->path_reason = state->current->path_reason;
  session->listen_ip = *listening;
  session->ports = ports;
  state->up_since = std::chrono::steady_clock::now();
  co_return session;
}

}  // namespace parlox::connect
