#include "lab/host_agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <atomic>

#include "tunnel/device.hpp"
#include "tunnel/ice.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/sides.hpp"
#include "tunnel/speed.hpp"

namespace parlox::lab {

namespace asio = boost::asio;

namespace {

// The `n`th tunnel's address from the first one's: 100.64.0.1, 100.64.1.1, 100.64.2.1, ...
// Every tunnel's stack lives in the one lwIP of this process, so no two may share an address,
// and a client that went away leaves its tunnel behind until its ICE agent fails.
asio::ip::address nth_address(const asio::ip::address& first, int n) {
  if (!first.is_v4()) return first;
  return asio::ip::address_v4(first.to_v4().to_uint() + (static_cast<uint32_t>(n) << 8));
}

}  // namespace

struct HostAgent::Tunnel {
  std::string id;
  asio::ip::address agent_address;
  asio::ip::address client_address;
  std::shared_ptr<ice::UdpAgent> agent;
  tunnel::KeyPair keys;
  std::unique_ptr<tunnel::Device> device;
  Context ctx = Context::with_cancel(Context::background());
  // Set by `cut_paths`; read by the agent's outage test on the executor's thread.
  std::shared_ptr<std::atomic<bool>> cut = std::make_shared<std::atomic<bool>>(false);
  // The agent's count of open tunnels, while this one is counted in it.
  std::shared_ptr<std::atomic<int>> open_count;

  // Forwarders, device and agent; the client's ICE then fails.
  void end() {
    ctx.cancel();
    if (device) device->close();
    if (agent) agent->close();
    if (const auto count = std::exchange(open_count, nullptr)) --*count;
  }
};

HostAgent::HostAgent(asio::any_io_executor executor, HostAgentOptions options, const Logger& log)
    : executor_(std::move(executor)), options_(std::move(options)), log_(log) {}

HostAgent::~HostAgent() { close(); }

asio::awaitable<Result<connect::Answer>> HostAgent::answer(connect::Offer offer, std::string tunnel_id) {
  auto tunnel = std::make_shared<Tunnel>();
  ice::UdpAgentConfig agent_config = options_.agent;
  agent_config.outage = [cut = tunnel->cut, outage = options_.agent.outage] { return *cut || (outage && outage()); };
  auto agent = tunnel::new_agent(executor_, options_.ice_servers, std::move(agent_config), &log_);
  if (!agent) co_return fail_with(agent.error());
  tunnel->id = std::move(tunnel_id);
  tunnel->agent = std::move(*agent);
  {
    std::lock_guard lock(mu_);
    tunnel->agent_address = nth_address(options_.agent_address, answered_);
    tunnel->client_address = nth_address(options_.client_address, answered_);
    ++answered_;
    tunnels_.push_back(tunnel);
  }
  const Context gather_ctx = Context::with_timeout(tunnel->ctx, std::chrono::seconds(10));
  auto local = co_await tunnel::gather(gather_ctx, *tunnel->agent);
  if (!local) co_return fail_with(local.error());
  if (auto added = tunnel::add_remote(*tunnel->agent, offer.candidates, &log_); !added) {
    co_return fail_with(added.error());
  }
  auto keys = tunnel::generate_key();
  if (!keys) co_return fail_with(keys.error());
  tunnel->keys = *keys;
  // The agent belongs to the tunnel: a strong reference here would keep both alive for good.
  // Once its ICE connection has failed the client has gone: the tunnel ends whole, or its
  // WireGuard would go on trying to reach that client, and saying so, for good. It ends
  // from the loop, not from inside the agent's own report.
  tunnel->agent->on_state([weak = std::weak_ptr<Tunnel>(tunnel), executor = executor_,
                           log = &log_](ice::ConnectionState state) {
    const auto tunnel = weak.lock();
    if (!tunnel) return;
    if (state != ice::ConnectionState::failed && state != ice::ConnectionState::closed) return;
    if (state == ice::ConnectionState::failed && !tunnel->ctx.done()) {
      log->info("host agent: the client has gone; closing its tunnel", {{"tunnel", tunnel->id}});
    }
    tunnel->ctx.cancel();
    asio::post(executor, [weak] {
      if (const auto gone = weak.lock()) gone->end();
    });
  });

  connect::Answer answer{.tunnel_id = tunnel->id,
                         .wireguard_public_key = keys->public_base64(),
                         .ice_ufrag = local->ufrag,
                         .ice_pwd = local->pwd,
                         .candidates = local->candidates,
                         .agent_address = tunnel->agent_address.to_string(),
                         .client_address = tunnel->client_address.to_string(),
                         .ports = options_.ports};
  asio::co_spawn(executor_, serve(tunnel, offer.wireguard_public_key, offer.ice_ufrag, offer.ice_pwd), asio::detached);
  co_return answer;
}

asio::awaitable<void> HostAgent::serve(std::shared_ptr<Tunnel> tunnel, std::string client_key,
                                       std::string client_ufrag, std::string client_pwd) {
  auto conn = co_await tunnel->agent->accept(tunnel->ctx, client_ufrag, client_pwd);
  if (!conn) {
    log_.warn("host agent: ice failed", {{"tunnel", tunnel->id}, {"err", conn.error().message()}});
    tunnel->agent->close();
    co_return;
  }
  // The far end of every forwarded port: the stack listens, this machine's sockets dial.
  // The listeners open before WireGuard takes a packet: the client may connect as soon as
  // its handshake is answered.
  const std::vector<protocol::MoonlightPort>& announced =
      options_.ports.empty() ? protocol::default_ports() : options_.ports;
  const std::vector<protocol::MoonlightPort>& ports =
      options_.opened_ports.empty() ? announced : options_.opened_ports;
  bool forwarding_failed = false;
  const auto open_forwarders = [&](netstack::Stack& net) {
    auto listen_side = std::make_shared<tunnel::NetstackSide>(&net);
    auto dial_side = std::make_shared<tunnel::OsSide>(executor_);
    if (auto forwarded = tunnel::forward(tunnel->ctx, listen_side, dial_side, tunnel->agent_address, options_.target,
                                         ports, log_, options_.forward);
        !forwarded) {
      log_.error("host agent: forwarding failed", {{"tunnel", tunnel->id}, {"err", forwarded.error().message()}});
      forwarding_failed = true;
    }
  };
  auto device = co_await tunnel::up(executor_, *conn, client_key, tunnel->agent_address, tunnel->client_address,
                                    tunnel->keys, &log_, options_.engine, open_forwarders);
  if (!device) {
    log_.warn("host agent: wireguard failed", {{"tunnel", tunnel->id}, {"err", device.error().message()}});
    tunnel->agent->close();
    co_return;
  }
  tunnel->device = std::move(*device);
  if (forwarding_failed) {
    tunnel->end();  // a tunnel whose ports lead nowhere must not look up to its client
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    ++up_;
  }
  ++*open_;
  tunnel->open_count = open_;
  log_.info("host agent: tunnel up", {{"tunnel", tunnel->id}});
  if (options_.speed_test_echoes > 0 || options_.speed_test_bytes > 0) co_await speed_test(tunnel);
}

asio::awaitable<void> HostAgent::speed_test(std::shared_ptr<Tunnel> tunnel) {
  tunnel::NetstackSide side(tunnel->device->net.get());
  const tunnel::Endpoint responder{tunnel->client_address, tunnel::kSpeedTestPort};
  const Context dial_ctx = Context::with_timeout(tunnel->ctx, std::chrono::seconds(10));
  auto conn = co_await side.dial_tcp(dial_ctx, responder);
  if (!conn) {
    log_.warn("host agent: speed test dial failed", {{"err", conn.error().message()}});
    co_return;
  }
  auto result = co_await tunnel::speed_test_requester(**conn, options_.speed_test_echoes, options_.speed_test_bytes);
  if (!result) {
    log_.warn("host agent: speed test failed", {{"err", result.error().message()}});
    co_return;
  }
  SpeedTestReport report;
  report.counted = result->counted;
  if (!result->round_trips.empty()) {
    std::chrono::nanoseconds total{};
    for (const auto rt : result->round_trips) total += rt;
    report.round_trip_ms = std::chrono::duration<double, std::milli>(total).count() /
                           static_cast<double>(result->round_trips.size());
  }
  const double seconds = std::chrono::duration<double>(result->count_took).count();
  if (seconds > 0) report.throughput_mbit_s = static_cast<double>(result->counted) * 8 / seconds / 1e6;
  {
    std::lock_guard lock(mu_);
    last_speed_test_ = report;
  }
  log_.info("host agent: speed test", {{"rtt_ms", report.round_trip_ms},
                                       {"mbit_s", report.throughput_mbit_s},
                                       {"bytes", static_cast<int64_t>(report.counted)}});
}

void HostAgent::cut_paths() {
  std::lock_guard lock(mu_);
  for (const auto& tunnel : tunnels_) *tunnel->cut = true;
}

int HostAgent::tunnels_open() const { return open_->load(); }

int HostAgent::tunnels_up() const {
  std::lock_guard lock(mu_);
  return up_;
}

std::optional<SpeedTestReport> HostAgent::last_speed_test() const {
  std::lock_guard lock(mu_);
  return last_speed_test_;
}

void HostAgent::close() {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    std::lock_guard lock(mu_);
    tunnels.swap(tunnels_);
  }
  for (const auto& tunnel : tunnels) tunnel->end();
}

}  // namespace parlox::lab
