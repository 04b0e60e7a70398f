/*
 * Builds an ICE agent from a server list, waits while it gathers, feeds it the other side's
 * candidates and describes the pair it selected. The agent carries the state from step to step;
 * the functions here keep none. Entries of either incoming list beyond its bound are never parsed,
 * while a bad one within it fails the call. Running out of gathering time is no failure so long as
 * one candidate was found.
 */
#include "tunnel/ice.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <span>

#include "base/asio_context.hpp"
#include "ice/candidate.hpp"
#include "ice/uri.hpp"

namespace parlox::tunnel {

namespace asio = boost::asio;

namespace {

// One debug line for the tail of a list that was cut at `kept`.
void note_dropped(const Logger* log, std::string_view what, std::size_t total, std::size_t kept) {
  if (log == nullptr || total <= kept) return;
  log->debug(what, {{"dropped", total - kept}, {"kept", kept}});
}

}  // namespace

Result<std::shared_ptr<ice::UdpAgent>> new_agent(asio::any_io_executor executor,
                                                const std::vector<protocol::IceServer>& servers,
                                                ice::UdpAgentConfig base, const Logger* log) {
  // The loop below measures the limit by this list's size, so entries already in `base` would use
  // up places.
  base.servers.clear();
  std::size_t urls = 0;
  for (const auto& server : servers) urls += server.urls.size();
  note_dropped(log, "tunnel: ice server urls over the limit dropped", urls, kMaxIceServerUrls);
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      // Leaves only the inner loop, but later servers meet the same full list and add nothing. Of
      // three servers with three URLs each, eight URLs are parsed; a malformed ninth causes no
      // error.
      if (base.servers.size() == kMaxIceServerUrls) break;
      auto uri = ice::parse_server_uri(url);
      if (!uri) return fail_with(Error::with_cause("tunnel: ice server " + quote(url) + ": " + uri.error().message(),
                                                   uri.error()));
      uri->username = server.username;
      uri->password = server.credential;
      base.servers.push_back(std::move(*uri));
    }
  }
  return ice::UdpAgent::create(executor, std::move(base));
}

namespace {

// The gathering-done signal: fired from the agent's task, perhaps after Gather stopped
// waiting, so it lives as long as the handler that holds it.
struct GatherSignal {
  bool fired = false;
  // Points into the frame of the waiting `gather`, which must null it before that frame goes.
  asio::steady_timer* waiting = nullptr;
};

}  // namespace

asio::awaitable<Result<LocalDescription>> gather(const Context& ctx, ice::UdpAgent& agent, ice::Duration cap) {
  const auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<GatherSignal>();
  asio::steady_timer timer(executor);
  signal->waiting = &timer;
  agent.on_candidate([signal](const std::optional<ice::Candidate>& candidate) {
    // An empty optional marks the end of gathering. Single candidates are passed over, since the
    // whole list is read from the agent afterwards.
    if (candidate || signal->fired) return;
    signal->fired = true;
    if (signal->waiting != nullptr) signal->waiting->cancel();
  });
  if (auto r = agent.gather(); !r) {
    signal->waiting = nullptr;
    co_return fail_with(r.error());
  }
  {
    ContextWatch watch(executor, ctx, [&timer] { timer.cancel(); });
    timer.expires_after(cap);
    // Cancelling a timer nobody waits on yet wakes no one, so an end that came earlier must be
    // seen here, or the wait would last the full `cap`.
    if (!signal->fired && !ctx.done()) {
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // The agent still holds the handler and may call it once this timer is gone.
  signal->waiting = nullptr;

  LocalDescription out;
  const auto credentials = agent.local_credentials();
  out.ufrag = credentials.ufrag;
  out.pwd = credentials.password;
  for (const auto& c : agent.local_candidates()) out.candidates.push_back(ice::candidate_to_text(c));
  if (out.candidates.empty()) co_return fail_with("tunnel: no ICE candidates could be gathered");
  co_return out;
}

Result<void> add_remote(ice::UdpAgent& agent, const std::vector<std::string>& candidates, const Logger* log) {
  const std::size_t used = std::min(candidates.size(), kMaxRemoteCandidates);
  note_dropped(log, "tunnel: remote candidates over the limit dropped", candidates.size(), used);
  for (const auto& text : std::span(candidates).first(used)) {
    auto candidate = ice::parse_candidate(text);
    if (!candidate) {
      return fail_with(Error::with_cause("tunnel: remote candidate " + quote(text) + ": " +
                                             candidate.error().message(),
                                         candidate.error()));
    }
    // Candidates added before a failure stay with the agent.
    if (auto r = agent.add_remote_candidate(*candidate); !r) return r;
  }
  return {};
}

PathInfo path_of(const std::optional<ice::SelectedPair>& pair) {
  if (!pair) return {};
  // One relayed end is enough: a host candidate here with a relay candidate there is a relayed
  // path.
  const bool relayed = pair->local.type == ice::CandidateType::relay || pair->remote.type == ice::CandidateType::relay;
  return {std::string(relayed ? protocol::kPathRelay : protocol::kPathP2P),
          std::string(ice::candidate_type_name(pair->local.type)),
          std::string(ice::candidate_type_name(pair->remote.type)),
          pair->relay_transport ? std::string(ice::to_string(*pair->relay_transport)) : std::string()};
}

std::string shown_path(const PathInfo& path) {
  if (path.relay_transport.empty() || path.relay_transport == ice::to_string(ice::ServerTransport::udp)) {
    return path.path;
  }
  return path.path + " over " + path.relay_transport;
}

}  // namespace parlox::tunnel
