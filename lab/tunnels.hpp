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
};

class Tunnels {
 public:
  Tunnels(HttpServer& server, Service& service, TunnelsOptions options, const Logger& log);
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;
  ~Tunnels();

  // Drops every packet of the host's ICE agents, both ways, for `length` from now.
  void blackout(std::chrono::milliseconds length);
  // The offers received, in order.
  std::vector<connect::Offer> offers() const;
  HostAgent& host() { return *host_; }

 private:
  Reply ice_servers(const RecordedRequest& request) const;
  Reply answer(const RecordedRequest& request);
  // A problem answer when the ticket does not let its bearer signal; nullopt when it does.
  std::optional<Reply> refuse(const std::string& ticket) const;

  RouteGuard routes_;
  Service& service_;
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
