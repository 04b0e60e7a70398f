// The network check on the event loop: the interfaces and gateways from the system, the port
// mappers at the gateway, and the servers' probes on UDP sockets and streams of their own.
#include "connect/netcheck.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <map>

#include "base/asio_context.hpp"
#include "base/dial.hpp"
#include "base/event.hpp"
#include "base/net/asio_endpoint.hpp"
#include "base/net/gateway.hpp"
#include "base/net/interfaces.hpp"
#include "base/udp_buffers.hpp"
#include "connect/signaling.hpp"
#include "connect/steps.hpp"
#include "ice/stream_connection.hpp"
#include "portmap/port_mapper.hpp"
#include "tunnel/ice.hpp"

namespace parlox::connect::netcheck {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
constexpr std::size_t kMaxDatagram = 65536;
// SSDP's port: the search goes to the gateway itself there.
constexpr std::uint16_t kSsdpPort = 1900;

bool link_local_v6(const net::IpAddress& ip) {
  return ip.family == net::Family::v6 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// --- port mapping ---------------------------------------------------------------------------

// A way's answer, from the words the mapper gives when it has no mapping ("PCP: no answer").
Answer answer_of_why(std::string_view why) {
  const auto colon = why.find(": ");
  const std::string_view reason = colon == std::string_view::npos ? why : why.substr(colon + 2);
  const bool silent = reason.starts_with("no answer") || reason.find("no router answered") != std::string_view::npos ||
                      reason == "not asked";
  return silent ? Answer::no_answer : Answer::refused;
}

asio::awaitable<PortMappingCheck> ask_one_way(portmap::Protocol protocol, net::Endpoint base, net::IpAddress gateway,
                                              const Options& options) {
  const auto executor = co_await asio::this_coro::executor;
  portmap::PortMapperConfig config{.base = base,
                                   .gateway = gateway,
                                   .pcp = protocol == portmap::Protocol::pcp,
                                   .natpmp = protocol == portmap::Protocol::natpmp,
                                   .upnp = protocol == portmap::Protocol::upnp,
                                   .timing = options.port_mapping,
                                   .ssdp_to = {gateway, kSsdpPort},
                                   .log = options.log};
  const auto mapper = portmap::PortMapper::start(executor, std::move(config));
  co_await mapper->wait_answered(Context::with_timeout(Context::background(), options.port_mapping_limit));
  PortMappingCheck out{.protocol = protocol};
  if (const auto mapping = mapper->mapping()) {
    out.answer = Answer::answered;
    out.external = mapping->external;
  } else {
    out.why = mapper->why_none();
    out.answer = answer_of_why(out.why);
  }
  co_await mapper->close();
  co_return out;
}

// --- servers --------------------------------------------------------------------------------

// One probe and what carries it: a UDP socket shared with the other probes of its family, or
// a stream of its own.
struct Running {
  explicit Running(ProbeConfig config) : core(std::move(config)) {}
  ServerProbe core;
  std::vector<std::size_t> checks;  // the checks (URLs) it answers for
  udp::socket* socket = nullptr;
  std::shared_ptr<ice::StreamConnection> stream;
  ice::StreamOptions stream_options;
  std::optional<ice::Address> remote;  // a stream's far end, once connected
};

class ServerRun : public std::enable_shared_from_this<ServerRun> {
 public:
  ServerRun(asio::any_io_executor executor, const Options& options)
      : executor_(executor), options_(options), wake_(executor), v4_(executor), v6_(executor) {}

  // A UDP probe for `address`, or the one already there (a STUN and a TURN URL of one
  // server share it: one socket, one 5-tuple, one allocation at most). False when this PC
  // has no UDP socket of the address's family.
  bool add_udp(std::size_t check, const ice::ServerUri& uri, const net::Endpoint& address) {
    const auto found = udp_probes_.find(address);
    if (found != udp_probes_.end()) {
      Running& running = *probes_[found->second];
      running.checks.push_back(check);
      if (uri.is_turn() && !running.core.config().allocate) {
        // The allocation is asked with the TURN URL's credentials.
        auto config = running.core.config();
        config.allocate = true;
        config.username = uri.username;
        config.password = uri.password;
        running.core = ServerProbe(std::move(config));
      }
      return true;
    }
    udp::socket* socket = socket_for(address.ip.family);
    if (socket == nullptr) return false;
    auto running = std::make_unique<Running>(probe_config(uri, address));
    running->checks.push_back(check);
    running->socket = socket;
    udp_probes_.emplace(address, probes_.size());
    probes_.push_back(std::move(running));
    return true;
  }

  void add_stream(std::size_t check, const ice::ServerUri& uri) {
    auto running = std::make_unique<Running>(probe_config(uri, {}));
    running->checks.push_back(check);
    running->stream_options = ice::StreamOptions{
        .host = uri.host, .port = uri.port, .tls = uri.server_transport() == ice::ServerTransport::tls};
    running->stream_options.ca_file = options_.ca_file;
    running->stream_options.connect = [proxy = proxy_config()](Context ctx, std::string host, std::string port) {
      return net::dial_tcp_proxied(std::move(ctx), std::move(host), std::move(port), proxy);
    };
    probes_.push_back(std::move(running));
  }

  // Every probe to its end, or until `limited` ends.
  asio::awaitable<void> run(const Context& limited, std::vector<ServerCheck>& checks) {
    const auto keep = shared_from_this();
    ContextWatch watch(executor_, limited, [this] { wake_.cancel(); });
    for (auto* s : {&v4_, &v6_}) {
      if (s->is_open()) asio::co_spawn(executor_, receive(*s), asio::detached);
    }
    for (std::size_t i = 0; i < probes_.size(); ++i) {
      if (probes_[i]->socket != nullptr) {
        probes_[i]->core.start(ice::Clock::now());
        continue;
      }
      probes_[i]->core.connecting(ice::Clock::now());
      open_stream(limited, i);
    }
    for (;;) {
      flush();
      const auto now = ice::Clock::now();
      std::optional<ice::TimePoint> next;
      bool all_done = true;
      for (auto& p : probes_) {
        if (p->core.finished()) continue;
        all_done = false;
        if (auto d = p->core.next_deadline(); d && *d <= now) {
          p->core.handle_timeout(now);
          next = now;
        } else if (d && (!next || *d < *next)) {
          next = d;
        }
      }
      if (all_done || limited.done()) break;
      if (next && *next <= now) continue;
      wake_.expires_at(next.value_or(ice::TimePoint::max()));
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    for (auto& p : probes_) {
      p->core.give_up();
      if (p->stream) p->stream->close();
    }
    flush_udp_only();
    boost::system::error_code ignored;
    v4_.close(ignored);
    v6_.close(ignored);
    for (auto& p : probes_) {
      for (const auto check : p->checks) {
        checks[check].result = p->core.result();
        // A STUN URL of a TURN server's address shares its probe, not its allocation.
        if (!checks[check].turn) {
          auto& result = checks[check].result;
          result.relay = Answer::not_asked;
          result.relayed.reset();
          if (result.binding == Answer::answered) result.detail.clear();
        }
        if (p->socket != nullptr) checks[check].address = p->core.config().server;
        else if (p->remote) checks[check].address = *p->remote;
      }
    }
  }

 private:
  ProbeConfig probe_config(const ice::ServerUri& uri, const net::Endpoint& address) const {
    return ProbeConfig{.server = address,
                       .transport = uri.server_transport(),
                       .allocate = uri.is_turn(),
                       .username = uri.username,
                       .password = uri.password,
                       .timing = options_.probe,
                       .log = options_.log};
  }

  // The family's socket, bound to any address and port: the system picks the way out as
  // it would for a tunnel. Null when the family cannot be used here.
  udp::socket* socket_for(net::Family family) {
    udp::socket& s = family == net::Family::v4 ? v4_ : v6_;
    if (!s.is_open()) {
      boost::system::error_code ec;
      const auto protocol = family == net::Family::v4 ? udp::v4() : udp::v6();
      s.open(protocol, ec);
      if (!ec && family == net::Family::v6) s.set_option(asio::ip::v6_only(true), ec);
      if (!ec) s.bind(udp::endpoint(protocol, 0), ec);
      if (!ec) s.non_blocking(true, ec);
      if (!ec) ignore_unreachable_reports(s);
      if (ec) {
        options_.log.debug("netcheck: no UDP socket", {{"err", ec.message()}});
        s.close(ec);
        return nullptr;
      }
    }
    return &s;
  }

  void open_stream(const Context& ctx, std::size_t index) {
    const std::weak_ptr<ServerRun> weak = weak_from_this();
    const auto with = [weak, index](auto&& act) {
      if (const auto self = weak.lock()) {
        act(*self->probes_[index]);
        self->wake_.cancel();
      }
    };
    probes_[index]->stream = ice::StreamConnection::open(
        executor_, ctx, probes_[index]->stream_options,
        {.on_connected =
             [with](const ice::Address& remote) {
               with([&](Running& p) {
                 p.remote = remote;
                 p.core.start(ice::Clock::now());
               });
             },
         .on_message =
             [with](ice::wire::Bytes message) {
               with([&](Running& p) { (void)p.core.handle(ice::Clock::now(), message); });
             },
         .on_end =
             [with](const Error& why) {
               with([&](Running& p) { p.core.connection_lost(ice::Clock::now(), why); });
             }});
  }

  asio::awaitable<void> receive(udp::socket& socket) {
    const auto keep = shared_from_this();
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    for (;;) {
      udp::endpoint sender;
      boost::system::error_code ec;
      const auto n = co_await socket.async_receive_from(asio::buffer(buffer), sender,
                                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket.is_open()) break;
      if (ec) continue;  // an ICMP report of an earlier send
      const auto from = net::from_asio(sender);
      const auto found = udp_probes_.find(from);
      // Only the servers asked are listened to.
      if (found == udp_probes_.end()) continue;
      (void)probes_[found->second]->core.handle(ice::Clock::now(), ice::wire::Bytes(buffer.data(), n));
      wake_.cancel();
    }
  }

  void flush() {
    for (auto& p : probes_) {
      while (auto bytes = p->core.poll_transmit()) send(*p, *bytes);
    }
  }
  // At the end only what goes without waiting: the releases over UDP.
  void flush_udp_only() {
    for (auto& p : probes_) {
      while (auto bytes = p->core.poll_transmit()) {
        if (p->socket != nullptr) send(*p, *bytes);
      }
    }
  }
  void send(Running& p, const std::vector<std::uint8_t>& bytes) {
    if (p.stream) {
      (void)p.stream->write(bytes);
      return;
    }
    if (p.socket == nullptr || !p.socket->is_open()) return;
    boost::system::error_code ec;
    (void)p.socket->send_to(asio::buffer(bytes), net::to_asio<udp>(p.core.config().server), 0, ec);
  }

  // Read once, at the first stream: every stream probe goes the way a tunnel's would.
  const net::ProxyConfig& proxy_config() {
    if (!proxy_) proxy_ = options_.proxy ? *options_.proxy : net::system_proxy_config();
    return *proxy_;
  }

  asio::any_io_executor executor_;
  const Options& options_;
  std::optional<net::ProxyConfig> proxy_;
  asio::steady_timer wake_;
  udp::socket v4_;
  udp::socket v6_;
  std::vector<std::unique_ptr<Running>> probes_;
  std::map<net::Endpoint, std::size_t> udp_probes_;
};

// The addresses of `host`: the first IPv4 one where this PC has IPv4, else the first IPv6
// one where it has IPv6.
asio::awaitable<Result<net::Endpoint>> resolve(const Context& ctx, const std::string& host, std::uint16_t port,
                                               const LocalNetwork& local) {
  const auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  ContextWatch watch(executor, ctx, [&resolver] { resolver.cancel(); });
  boost::system::error_code ec;
  const auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
  if (auto ended = ctx.err()) co_return fail_with(*ended);
  if (ec) co_return fail_with("no address for " + host + ": " + ec.message());
  std::optional<net::Endpoint> v4, v6;
  for (const auto& entry : results) {
    const auto address = net::from_asio(entry.endpoint());
    auto& slot = address.ip.family == net::Family::v4 ? v4 : v6;
    if (!slot) slot = address;
  }
  // A server named on loopback (a test's) is reached whatever the interfaces say.
  if (v4 && (!local.ipv4.empty() || v4->ip.bytes[0] == 127)) co_return *v4;
  if (v6) co_return *v6;
  if (v4) co_return *v4;
  co_return fail_with("no address for " + host);
}

}  // namespace

LocalNetwork local_network() {
  LocalNetwork out;
  for (const auto& i : net::interface_addresses()) {
    if (i.loopback || link_local_v6(i.ip)) continue;
    auto& list = i.ip.family == net::Family::v4 ? out.ipv4 : out.ipv6;
    if (std::find(list.begin(), list.end(), i.ip) == list.end()) list.push_back(i.ip);
  }
  // The gateway of the first address whose interface has a default route: the one router
  // that may be asked for a mapping.
  for (const auto& ip : out.ipv4) {
    if (const auto gateway = net::default_gateway(ip)) {
      out.gateway_v4 = gateway->ip;
      out.mapping_base = ip;
      break;
    }
  }
  for (const auto& ip : out.ipv6) {
    if (const auto gateway = net::default_gateway(ip)) {
      out.gateway_v6 = gateway->ip;
      break;
    }
  }
  return out;
}

asio::awaitable<std::vector<PortMappingCheck>> check_port_mapping(const LocalNetwork& local, const Options& options) {
  std::vector<PortMappingCheck> out;
  if (!local.gateway_v4 || !local.mapping_base) co_return out;
  const auto executor = co_await asio::this_coro::executor;
  // The socket whose port is asked for; it is held until every mapping of it is deleted.
  udp::socket base(executor);
  boost::system::error_code ec;
  base.open(udp::v4(), ec);
  if (!ec) base.bind(udp::endpoint(net::to_asio(*local.mapping_base), 0), ec);
  if (ec) co_return out;
  const net::Endpoint at = net::from_asio(base.local_endpoint(ec));
  // The three ways at once, each on its own, so that each one's answer is known.
  const std::array protocols{portmap::Protocol::pcp, portmap::Protocol::natpmp, portmap::Protocol::upnp};
  out.resize(protocols.size());
  std::size_t pending = protocols.size();
  Event all_done(executor);
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    asio::co_spawn(executor, ask_one_way(protocols[i], at, *local.gateway_v4, options),
                   [&out, &pending, &all_done, i](std::exception_ptr, PortMappingCheck check) {
                     out[i] = std::move(check);
                     if (--pending == 0) all_done.notify();
                   });
  }
  while (pending > 0) co_await all_done.wait();
  co_return out;
}

asio::awaitable<Result<ServersReport>> check_servers(Context ctx, std::string api_url, std::string token,
                                                     const LocalNetwork& local, const Options& options) {
  auto reply = co_await ice_servers(ctx, api_url, token);
  // As the run's first step fails, so that the reason is the same.
  if (!reply) co_return fail_with(failed_at(Step::servers, reply.error()));
  const auto executor = co_await asio::this_coro::executor;
  ServersReport report{.host_name = reply->host_name};
  const Context limited = Context::with_timeout(ctx, options.servers_limit);
  const auto run = std::make_shared<ServerRun>(executor, options);
  for (const auto& server : reply->ice_servers) {
    for (const auto& url : server.urls) {
      // As the run's agent, the first few URLs only: a hostile list must not make this PC
      // send to thousands of addresses.
      if (report.servers.size() == tunnel::kMaxIceServerUrls) break;
      const std::size_t index = report.servers.size();
      report.servers.push_back(ServerCheck{.url = url});
      ServerCheck& check = report.servers.back();
      auto uri = ice::parse_server_uri(url);
      if (!uri) {
        check.result.detail = "not a STUN or TURN URL: " + uri.error().message();
        continue;
      }
      uri->username = server.username;
      uri->password = server.credential;
      check.url = uri->text();
      check.transport = uri->server_transport();
      check.turn = uri->is_turn();
      if (check.transport == ice::ServerTransport::dtls) {
        check.result.detail = "DTLS is not spoken";
        continue;
      }
      if (check.transport != ice::ServerTransport::udp) {
        run->add_stream(index, *uri);
        continue;
      }
      auto address = co_await resolve(limited, uri->host, uri->port, local);
      if (!address) {
        check.result.binding = Answer::unreachable;
        check.result.detail = address.error().message();
        continue;
      }
      if (!run->add_udp(index, *uri, *address)) {
        check.result.binding = Answer::unreachable;
        const bool v4 = address->ip.family == net::Family::v4;
        check.result.detail = std::string("no UDP socket for ") + (v4 ? "IPv4" : "IPv6");
      }
    }
  }
  co_await run->run(limited, report.servers);
  report.mapping = mapping_of(report.servers);
  co_return report;
}

}  // namespace parlox::connect::netcheck
