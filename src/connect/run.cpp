#include "connect/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_context.hpp"
#include "build_config.hpp"
#include "connect/signaling.hpp"
#include "tunnel/ice.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/sides.hpp"
#include "tunnel/speed.hpp"

namespace parlox::connect {
namespace {

namespace asio = boost::asio;

constexpr int kListenCandidates = 9;

// Reports the path's loss and recovery, and ends the session once ICE gives up. Called by
// the agent one state at a time, during the dial and for as long as the tunnel lives.
// Each "path lost" report also counts into `losses`.
ice::UdpAgent::StateHandler state_handler(Context session_ctx, StateCallback on_state,
                                          std::shared_ptr<std::atomic<std::uint64_t>> losses) {
  auto path_lost = std::make_shared<std::atomic<bool>>(false);
  return [session_ctx = std::move(session_ctx), on_state = std::move(on_state), path_lost,
          losses = std::move(losses)](ice::ConnectionState state) {
    switch (state) {
      case ice::ConnectionState::connected:
        if (path_lost->exchange(false)) on_state("path recovered");
        break;
      case ice::ConnectionState::disconnected:
        path_lost->store(true);
        losses->fetch_add(1, std::memory_order_relaxed);
        on_state("path lost, trying to recover");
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
  };
}

std::string pair_text(const tunnel::PathInfo& path) { return "(" + path.local + " \u2194 " + path.remote + ")"; }

std::string found_message(const tunnel::PathInfo& path) {
  if (path.path == protocol::kPathRelay) return "path found through the TURN relay " + pair_text(path);
  return "direct path found " + pair_text(path);
}

// Reports the path's moves after the first selection: off the relay once a direct path
// opens, or after the peer to its new address.
ice::UdpAgent::PathHandler path_handler(StateCallback on_state) {
  return [on_state = std::move(on_state)](const ice::SelectedPair& before, const ice::SelectedPair& after) {
    const auto from = tunnel::path_of(before);
    const auto to = tunnel::path_of(after);
    if (from.path == protocol::kPathRelay && to.path == protocol::kPathP2P) {
      on_state("direct path found, leaving the relay " + pair_text(to));
    } else {
      on_state("path moved " + pair_text(to));
    }
  };
}

Result<asio::ip::address> parse_tunnel_address(const std::string& text) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) return fail_with("tunnel: invalid tunnel address " + quote(text));
  return address;
}

// The speed-test responder on this side's tunnel address, port 9, until the session ends.
void start_speed_test(const Context& session_ctx, netstack::Stack& net, const asio::ip::address& local,
                      const Logger& log, tunnel::SpeedTestOptions options) {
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
      [session_ctx, shared]() -> asio::awaitable<void> {
        co_await wait_done(session_ctx);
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
asio::awaitable<Result<Negotiated>> negotiate(const Context& ctx, const Options& options, const Logger& log,
                                              const StateCallback& report) {
  const auto executor = co_await asio::this_coro::executor;
  report("fetching STUN/TURN servers");
  auto servers = co_await ice_servers(ctx, options.api_url, options.token);
  if (!servers) co_return fail_with(servers.error());

  report("gathering network candidates");
  // The agent logs through the run's logger, so that --verbose shows the pairs, the
  // peer-reflexive candidates and why the checks failed.
  ice::UdpAgentConfig agent_config = options.tuning.agent;
  agent_config.core.log = log;
  auto made = tunnel::new_agent(executor, servers->ice_servers, std::move(agent_config), &log);
  if (!made) co_return fail_with(made.error());
  AgentCloser closer{std::move(*made)};

  const Context gather_ctx = Context::with_timeout(ctx, options.tuning.gather_limit);
  auto local = co_await tunnel::gather(gather_ctx, *closer.agent);
  gather_ctx.cancel();
  if (!local) co_return fail_with(local.error());
  report("this side: " + describe(local->candidates));

  auto keys = tunnel::generate_key();
  if (!keys) co_return fail_with(keys.error());

  report("asking the host to answer");
  Offer offer{.token = options.token,
              .wireguard_public_key = keys->public_base64(),
              .ice_ufrag = local->ufrag,
              .ice_pwd = local->pwd,
              .candidates = local->candidates,
              .client_version = build::kVersion};
  auto answer = co_await send_offer(ctx, options.api_url, std::move(offer));
  if (!answer) co_return fail_with(answer.error());
  // A port list that cannot be forwarded fails the run before anything is dialed.
  if (auto ports = tunnel::check_ports(answer->ports); !ports) co_return fail_with(ports.error());
  if (auto added = tunnel::add_remote(*closer.agent, answer->candidates, &log); !added) {
    co_return fail_with(added.error());
  }
  report("host side: " + describe(answer->candidates));
  co_return Negotiated{std::exchange(closer.agent, nullptr), std::move(*keys), std::move(*answer)};
}

}  // namespace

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

void Session::close() {
  session_ctx_.cancel();
  device_closed_.reset();
  if (device_) device_->close();
  if (agent_) agent_->close();
}

Figures Session::figures() const {
  const auto now = std::chrono::steady_clock::now();
  Figures out;
  out.path = tunnel::path_of(agent_->selected_pair());
  out.up = now - up_since_;
  out.round_trip = agent_->round_trip();
  if (const auto handshake = device_->last_handshake()) out.since_handshake = now - *handshake;
  out.traffic = counters_->snapshot();
  out.path_losses = path_losses_->load(std::memory_order_relaxed);
  return out;
}

asio::awaitable<Result<std::unique_ptr<Session>>> run(Context ctx, Options options) {
  const Logger default_log;
  const Logger& log = options.log ? *options.log : default_log;
  const StateCallback report = options.on_state ? options.on_state : [](const std::string&) {};
  const auto executor = co_await asio::this_coro::executor;

  auto negotiated = co_await negotiate(ctx, options, log, report);
  if (!negotiated) co_return fail_with(negotiated.error());
  AgentCloser closer{negotiated->agent};
  ice::UdpAgent* agent = closer.agent.get();
  const Answer& answer = negotiated->answer;
  report("trying every pair: direct first, then through the TURN relay");

  // The tunnel's life: made from the root, so the caller's context ending after the run
  // does not end it.
  const Context session_ctx = Context::with_cancel(Context::background());
  auto path_losses = std::make_shared<std::atomic<std::uint64_t>>(0);
  agent->on_state(state_handler(session_ctx, report, path_losses));
  agent->on_path(path_handler(report));
  const auto fail_session = [&](Error error) {
    session_ctx.cancel();
    return fail_with(std::move(error));
  };

  const Context dial_ctx = Context::with_timeout(ctx, options.tuning.dial_limit);
  auto conn = co_await agent->dial(dial_ctx, answer.ice_ufrag, answer.ice_pwd);
  dial_ctx.cancel();
  if (!conn) {
    if (auto ended = ctx.err()) co_return fail_session(*ended);
    log.warn("ice failed", {{"err", conn.error().message()}});
    co_return fail_session(Error(std::string(kNoPathMessage)));
  }

  const tunnel::PathInfo path = tunnel::path_of(agent->selected_pair());
  report(found_message(path));

  report("starting WireGuard over it");
  auto local_ip = parse_tunnel_address(answer.client_address);
  if (!local_ip) co_return fail_session(local_ip.error());
  auto agent_ip = parse_tunnel_address(answer.agent_address);
  if (!agent_ip) co_return fail_session(agent_ip.error());
  auto device = co_await tunnel::up(executor, *conn, answer.wireguard_public_key, *local_ip, *agent_ip,
                                    std::move(negotiated->keys), &log, options.tuning.engine);
  if (!device) co_return fail_session(device.error());

  report("opening Moonlight's ports on this PC");
  const std::vector<protocol::MoonlightPort> ports =
      answer.ports.empty() ? protocol::default_ports() : answer.ports;
  auto listen_side = std::make_shared<tunnel::OsSide>(executor);
  auto dial_side = std::make_shared<tunnel::NetstackSide>((*device)->net.get());
  tunnel::ForwardOptions forward_options = options.tuning.forward;
  auto counters = std::make_shared<tunnel::TrafficCounters>();
  forward_options.counters = counters;
  std::optional<asio::ip::address> listening;
  std::optional<Error> last_error;
  for (const auto& candidate : listen_candidates(options.listen_ip)) {
    // A child of the session: once the session ends, so does this attempt's forwarding.
    const Context attempt = Context::with_cancel(session_ctx);
    auto forwarded = tunnel::forward(attempt, listen_side, dial_side, candidate, *agent_ip, ports, log,
                                     forward_options);
    if (forwarded) {
      listening = candidate;
      break;
    }
    attempt.cancel();
    last_error = forwarded.error();
  }
  if (!listening) {
    (*device)->close();
    co_return fail_session(Error::with_cause(last_error->message() + std::string(kSunshineHint), *last_error));
  }

  start_speed_test(session_ctx, *(*device)->net, *local_ip, log, {.on_count = options.on_speed_test});

  std::unique_ptr<Session> session(new Session());
  session->tunnel_id = answer.tunnel_id;
  session->path = path.path;
  session->local = path.local;
  session->remote = path.remote;
  session->listen_ip = *listening;
  session->ports = ports;
  session->session_ctx_ = session_ctx;
  session->done_ = Context::with_cancel(session_ctx);
  session->device_closed_ = (*device)->wait().on_done([done = session->done_] { done.cancel(); });
  session->device_ = std::move(*device);
  session->agent_ = std::exchange(closer.agent, nullptr);
  session->up_since_ = std::chrono::steady_clock::now();
  session->counters_ = std::move(counters);
  session->path_losses_ = std::move(path_losses);
  co_return session;
}

}  // namespace parlox::connect
