// The lab service's signaling routes and the host behind them: "/tunnels/ice-servers" names
// the STUN/TURN servers and the host, "/tunnels" hands the client's offer to a lab host agent
// and answers with its half of the tunnel. Both take only tickets the service issued for a
// session that has not stopped.
//
// The host agent runs on an event loop of its own thread; the routes wait for its answer on
// the server's thread. The knobs below stage what a real host or network may do wrong.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "connect/signaling.hpp"
#include "lab/host_agent.hpp"
#include "lab/http_server.hpp"
#include "lab/service.hpp"

namespace parlox::lab {

struct TunnelsOptions {
  // The host agent's options; its ICE servers are also what "/tunnels/ice-servers" names.
  HostAgentOptions host;
  std::string host_name = "Den PC";
  std::string better_path;  // the ICE-servers answer's "better_path"
  // The host offers only relay candidates, through its ICE servers' TURN relay.
  bool relay_only = false;
  // The answer to "/tunnels" comes this late, or never.
  std::chrono::milliseconds answer_delay{0};
  bool never_answer = false;
  // The answer's tunnel addresses are not IP addresses.
  bool bad_addresses = false;
  // The host agent runs on this executor's loop instead of a thread of its own: the
  // userspace stacks of one process share one lwIP, so a client in the same process must
  // share the loop too. The loop's owner runs it whenever an offer may come.
  std::optional<boost::asio::any_io_executor> executor;
  // The host agent is a program of its own (parlox-lab-host), perhaps behind a NAT of its
  // own: offers go to its "/tunnels" at this URL, and no host agent runs here.
  std::string remote_host_url;
};

// How long the service waits for a remote host's answer: within the client's own limit on
// the offer request.
inline constexpr std::chrono::seconds kRemoteHostLimit{30};

class Tunnels {
 public:
  Tunnels(HttpServer& server, Service& service, TunnelsOptions options, const Logger& log);
  // The routes of a host agent that a service in front of it reaches: that service checked
  // the tickets already.
  Tunnels(HttpServer& server, TunnelsOptions options, const Logger& log);
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;
  ~Tunnels();

  // Drops every packet of the host's ICE agents, both ways, for `length` from now.
  void blackout(std::chrono::milliseconds length);
  // The offers received, in order.
  std::vector<connect::Offer> offers() const;
  // Null when the host agent is remote.
  HostAgent& host() { return *host_; }

 private:
  Tunnels(HttpServer& server, Service* service, TunnelsOptions options, const Logger& log);
  Reply ice_servers(const RecordedRequest& request) const;
  Reply answer(const RecordedRequest& request);
  boost::asio::awaitable<Result<connect::Answer>> answer_from_host(connect::Offer offer, std::string tunnel_id);
  // A problem answer when the ticket does not let its bearer signal; nullopt when it does.
  std::optional<Reply> refuse(const std::string& ticket) const;

  RouteGuard routes_;
  Service* service_;  // null: tickets are not checked here
  TunnelsOptions options_;
  const Logger& log_;
  std::atomic<std::chrono::steady_clock::rep> dark_until_{0};
  boost::asio::io_context loop_;
  std::unique_ptr<HostAgent> host_;
  std::thread thread_;  // runs `loop_` unless the options named an executor
  mutable std::mutex mu_;
  std::vector<connect::Offer> offers_;
};

}  // namespace parlox::lab
