/*
 * Both signaling routes decode their body, check the ticket when a service stands behind them, and
 * answer a refusal as a problem body. An accepted offer is recorded, then runs as a coroutine on
 * an event loop, where the host agent in this process or a request to a remote one yields the
 * answer; the server's thread blocks on a future meanwhile. The loop is this object's own, with
 * its own thread, unless the options lend an executor. Teardown closes the routes first, then the
 * agent, then the loop.
 */
#include "lab/tunnels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace parlox::lab {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

Reply problem(int status, const std::string& title, const std::string& detail) {
  const boost::json::object body{{"status", status}, {"title", title}, {"detail", detail}};
  return Reply::json(status, boost::json::serialize(body));
}

}  // namespace

Tunnels::Tunnels(HttpServer& server, TunnelsOptions options, const Logger& log)
    : Tunnels(server, nullptr, std::move(options), log) {}

Tunnels::Tunnels(HttpServer& server, Service& service, TunnelsOptions options, const Logger& log)
    : Tunnels(server, &service, std::move(options), log) {}

Tunnels::Tunnels(HttpServer& server, Service* service, TunnelsOptions options, const Logger& log)
    : service_(service), options_(std::move(options)), log_(log) {
  server.route("POST", "/tunnels/ice-servers",
               routes_.wrap([this](const RecordedRequest& request) { return ice_servers(request); }));
  server.route("POST", "/tunnels", routes_.wrap([this](const RecordedRequest& request) { return answer(request); }));
  if (!options_.remote_host_url.empty()) {
    // Only the forwarding of offers runs here.
    thread_ = std::thread([this] {
      // Without the work guard `run` would return as soon as the loop had nothing to do, and later
      // offers would wait forever.
      auto work = asio::make_work_guard(loop_);
      loop_.run();
    });
    return;
  }
  // A copy, because it is moved into the agent while `ice_servers` goes on reading
  // `options_.host`.
  HostAgentOptions host = options_.host;
  if (options_.relay_only) {
    host.agent.core.gather_host = false;
    host.agent.core.gather_srflx = false;
  }
  // The agent's loop reads the deadline while another thread may set it, hence an atomic tick
  // count instead of a time point.
  host.agent.outage = [this] { return Clock::now().time_since_epoch().count() < dark_until_.load(); };
  if (options_.executor) {
    host_ = std::make_unique<HostAgent>(*options_.executor, std::move(host), log_);
  } else {
    host_ = std::make_unique<HostAgent>(loop_.get_executor(), std::move(host), log_);
    // Started only once `host_` is set: the routes are already registered, and an offer that comes
    // early waits in the loop until then.
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(loop_);
      loop_.run();
    });
  }
}

Tunnels::~Tunnels() {
  routes_.close();  // the handlers answer from this object and post to its loop
  // Only a lent executor leaves the thread unstarted, and that path has made `host_`, so it needs
  // no null check.
  if (!thread_.joinable()) {
    host_->close();  // the owner's loop is not running now
    return;
  }
  // The agent's tunnels end on the loop they run on; then the loop stops.
  if (host_) asio::post(loop_, [this] { host_->close(); });
  // The work guard keeps `run` going, so only this stop lets the join below return.
  asio::post(loop_, [this] { loop_.stop(); });
  thread_.join();
  host_.reset();
}

void Tunnels::blackout(std::chrono::milliseconds length) {
  // With nanosecond ticks, 6 s asked for at clock time 100 s stores 106000000000. A new call
  // replaces the deadline and does not add to it, so a shorter one can end a blackout early.
  dark_until_ = (Clock::now() + length).time_since_epoch().count();
  log_.info("lab: blackout", {{"ms", static_cast<int64_t>(length.count())}});
}

std::vector<connect::Offer> Tunnels::offers() const {
  std::lock_guard lock(mu_);
  return offers_;
}

std::optional<Reply> Tunnels::refuse(const std::string& ticket) const {
  if (service_ == nullptr) return std::nullopt;
  switch (service_->ticket_state(ticket)) {
    case TicketState::open: return std::nullopt;
    case TicketState::ended: return problem(410, "Gone", "the session of this tunnel token has ended");
    case TicketState::unknown: break;
  }
  return problem(401, "Unauthorized", "the tunnel token is not valid");
}

Reply Tunnels::ice_servers(const RecordedRequest& request) const {
  connect::IceServersRequest asked;
  if (!json::decode(request.body, asked)) return problem(400, "Bad Request", "the body is not an ICE-servers request");
  if (auto refused = refuse(asked.token)) return *refused;
  const connect::IceServersResponse reply{.host_name = options_.host_name,
                                          .better_path = options_.better_path,
                                          .ice_servers = options_.host.ice_servers,
                                          .ports = options_.host.ports};
  return Reply::json(200, json::encode(reply));
}

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended.
// The remote limit also bounds how long `answer` blocks.
asio::awaitable<Result<connect::Answer>> Tunnels::answer_from_host(connect::Offer offer, std::string tunnel_id) {
  if (options_.remote_host_url.empty()) co_return co_await host_->answer(std::move(offer), std::move(tunnel_id));
  // The host names its own tunnel; the client keeps whatever the answer says.
  co_return co_await connect::send_offer(Context::with_timeout(Context::background(), kRemoteHostLimit),
                                         options_.remote_host_url, std::move(offer));
}

Reply Tunnels::answer(const RecordedRequest& request) {
  connect::Offer offer;
  if (!json::decode(request.body, offer)) return problem(400, "Bad Request", "the body is not an offer");
  if (auto refused = refuse(offer.token)) return *refused;
  std::string tunnel_id;
  {
    // Appending and numbering under one lock keeps the ids unique: the first accepted offer is
    // "tunnel-1". The lock is gone before the wait below, so `offers` stays usable meanwhile.
    std::lock_guard lock(mu_);
    offers_.push_back(offer);
    tunnel_id = "tunnel-" + std::to_string(offers_.size());
  }
  // The offer is already recorded, but the host is never asked and opens no tunnel for it.
  if (options_.never_answer) {
    Reply hang;
    hang.hang = true;
    return hang;
  }
  // The loop must run on another thread than this one, or `get` would wait forever. An exception
  // thrown in the coroutine comes out here.
  auto answered = asio::co_spawn(options_.executor.value_or(loop_.get_executor()), answer_from_host(offer, tunnel_id),
                                 asio::use_future)
                      .get();
  if (!answered) return problem(502, "Bad Gateway", "the host could not answer: " + answered.error().message());
  // The host has answered properly by now; only the client's copy is spoiled, with names under the
  // reserved "invalid" domain.
  if (options_.bad_addresses) {
    answered->agent_address = "agent.invalid";
    answered->client_address = "client.invalid";
  }
  log_.info("lab: answered an offer", {{"tunnel", tunnel_id}, {"candidates", static_cast<int64_t>(answered->candidates.size())}});
  Reply reply = Reply::json(200, json::encode(*answered));
  reply.delay = options_.answer_delay;
  return reply;
}

}  // namespace parlox::lab
