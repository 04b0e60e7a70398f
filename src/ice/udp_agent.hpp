// The ICE agent on real UDP sockets: the Asio side of `Agent`.
//
// One socket per local address; one receive task per socket; one agent task that arms a
// timer for the core's next deadline, sends what the core queues and calls the candidate
// and state handlers, one call at a time and in the order the core reported. Once a pair
// is selected, the connection's reader takes datagrams off that pair's socket itself, and
// hands every one to the core just as the receive task does; at any moment either the
// reader or the socket's receive task waits on a socket, never both.
//
// Lifecycle: `create`, `gather` (returns at once; candidates arrive through the handler,
// then one call without a candidate), `add_remote_candidate`, `dial` (controlling) or
// `accept` (controlled), and `close` exactly once at the end (a second close is harmless).
// The agent's tasks hold it alive until it is closed.
//
// Transports: the core's UDP transmits go out on the socket bound at their base. A stream
// that a candidate source asks for (a TURN server over TCP or TLS) is a `StreamConnection`
// to the URL's host, through the web proxy that applies to it (CONNECT) or directly; what
// the core writes on it goes out framed, every whole message it brings goes to the core,
// and its end is reported to the source. A TLS server's certificate is checked against the
// system's roots (and `ca_file`) and the URL's host name or IP address.
//
// Threads: the agent's tasks, its handlers and the connection's reader run on the
// executor's one thread, and `on_candidate`, `on_state`, `gather`, `dial`, `accept` and
// the connection's `read` and `set_read_deadline` are called there. Any thread may call
// `Conn::write`, `Conn::close`, `close`, `add_remote_candidate` and the getters: they
// reach the core under the agent's one mutex, and whatever else they start is posted to
// the executor. The product calls everything from the executor's thread; the mutex is
// what lets a second thread write (as a test's does).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/proxy.hpp"
#include "ice/agent.hpp"
#include "ice/conn.hpp"
#include "ice/uri.hpp"

namespace parlox::ice {

// Looks up a server's name: its addresses, in the resolver's order. It may take long or
// never end; the agent does not wait for it beyond the gathering limit.
using Resolver = std::function<boost::asio::awaitable<Result<std::vector<Address>>>(std::string host,
                                                                                  std::uint16_t port)>;

struct UdpAgentConfig {
  // STUN and TURN servers. STUN over UDP; TURN over UDP, TCP or TLS (DTLS, and STUN over
  // TLS, are skipped with a log line). The names of UDP servers are looked up at once and
  // all together; each server's work starts as its name is answered. A TCP or TLS
  // server's name is the stream's to resolve (or the web proxy's).
  std::vector<ServerUri> servers;
  // Roots to trust for TURN servers over TLS besides the system's (which the usual
  // SSL_CERT_FILE setting names on POSIX systems), as the HTTP client takes them.
  std::string ca_file;
  // The web proxies that TURN servers over TCP and TLS are reached through; null: the
  // system's settings, read when the first stream opens.
  std::shared_ptr<const net::ProxyConfig> proxy;
  // Empty: the system's resolver on the agent's executor.
  Resolver resolve;
  // Candidate types, timings, random source and logger of the core; its server lists are
  // filled from `servers`.
  AgentConfig core;
  // The local addresses to use; empty means every up interface's addresses (IPv4 first),
  // leaving out loopback unless `include_loopback` and IPv6 link-local addresses always.
  std::vector<Address> local_ips;
  bool include_loopback = false;
  // The IP addresses of the up interfaces now; empty: the system's. Asked when the path is
  // lost, to tell whether the selected pair's own address is gone.
  std::function<std::vector<net::IpAddress>()> interfaces;
  // A staged outage: while it answers true, every datagram the agent sends is dropped and
  // every one it receives is thrown away unread, as on a path that went dark. The lab's
  // blackouts use it; empty in the product.
  std::function<bool()> outage;
};

class UdpAgent {
 public:
  using CandidateHandler = std::function<void(const std::optional<Candidate>&)>;
  using StateHandler = std::function<void(ConnectionState)>;
  // The selected pair moved after the first selection: from `before` to `after`.
  using PathHandler = std::function<void(const SelectedPair& before, const SelectedPair& after)>;
  // While the path is lost: this side moved (its address is gone, a server sees another
  // mapping of it, the relay that carried it is gone), so the path cannot come back as it
  // was. Once per loss.
  using MovedHandler = std::function<void(const std::string& reason)>;

  static Result<std::shared_ptr<UdpAgent>> create(boost::asio::any_io_executor executor, UdpAgentConfig config);
  ~UdpAgent();

  void on_candidate(CandidateHandler handler);
  void on_state(StateHandler handler);
  void on_path(PathHandler handler);
  void on_moved(MovedHandler handler);

  Result<void> gather();
  Credentials local_credentials() const;
  std::vector<Candidate> local_candidates() const;
  // Errors met while gathering (unreachable or refusing servers), for diagnostics.
  std::vector<std::string> gather_errors() const;
  Result<void> add_remote_candidate(const Candidate& candidate);

  // Run the checks in the controlling (dial) or controlled (accept) role until a pair is
  // selected; fail when the checks fail, the agent closes or `ctx` ends (its error).
  boost::asio::awaitable<Result<std::shared_ptr<Conn>>> dial(const Context& ctx, std::string remote_ufrag,
                                                             std::string remote_password);
  boost::asio::awaitable<Result<std::shared_ptr<Conn>>> accept(const Context& ctx, std::string remote_ufrag,
                                                               std::string remote_password);

  // With the transport of the local relay when the local candidate is relayed.
  std::optional<SelectedPair> selected_pair() const;
  // The core's latest round trip on the selected pair.
  std::optional<Duration> round_trip() const;
  ConnectionState state() const;
  void close();

  struct Impl;

 private:
  explicit UdpAgent(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox::ice
