/*
 * Tries Moonlight's ports by really opening them, and turns a refusal into an error that names the
 * holder where it can. The check walks the candidate addresses and is content with the first on
 * which every port opens; when none will do, it reports what the first address refused. The text
 * of that refusal comes from the error code and from the lookup, which asks the running tunnels
 * before it asks the system. Each trial socket closes before the next one opens, so the check
 * itself holds no port when the forwarders come to open theirs.
 */
#include "cli/port_check.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/dial.hpp"
#include "base/net/asio_endpoint.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "cli/control.hpp"
#include "cli/output.hpp"
#include "connect/run.hpp"
#include "tunnel/sides.hpp"

namespace parlox::cli {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Goes out only when the user named the address: with auto, the other addresses have been tried
// already.
constexpr std::string_view kUseAnotherAddress = ": use --listen auto or another address";

// Keeps the raw error code, so that the holder is looked up once, for the one refusal that is
// reported, and not for each address tried.
struct Refused {
  protocol::MoonlightPort port;
  asio::ip::address ip;
  error_code ec;
};

// A listener on `at` as the forwarders open theirs (tunnel/os_side.cpp): a TCP port that
// an earlier run left in TIME_WAIT may be taken, one that a listener holds may not.
error_code try_open(const asio::any_io_executor& executor, const protocol::MoonlightPort& port,
                    const asio::ip::address& ip) {
  // Each step runs only while this is clear, so it ends up holding the first failure.
  error_code ec;
  const auto number = static_cast<std::uint16_t>(port.port);
  if (port.protocol == "tcp") {
    asio::ip::tcp::acceptor acceptor(executor);
    const asio::ip::tcp::endpoint at(ip, number);
    acceptor.open(at.protocol(), ec);
#ifdef _WIN32
    // Set before the bind, which is where it takes effect. On Windows, address reuse would let the
    // bind succeed on a port that another program holds.
    if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(at, ec);
    // Part of the test: with address reuse on, a bind can pass and the conflict show only here.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }
  // UDP has no listening state, so the bind alone decides.
  asio::ip::udp::socket socket(executor);
  const asio::ip::udp::endpoint at(ip, number);
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  return ec;
}

// Stops at the first port that will not open; nothing returned means that all of them did.
std::optional<Refused> first_refused(const asio::any_io_executor& executor, const asio::ip::address& ip,
                                     const std::vector<protocol::MoonlightPort>& ports) {
  for (const auto& port : ports) {
    if (const error_code ec = try_open(executor, port, ip)) return Refused{port, ip, ec};
  }
  return std::nullopt;
}

// Windows answers a port held for exclusive use with "access denied".
bool in_use(const error_code& ec) {
#ifdef _WIN32
  if (ec == asio::error::access_denied) return true;
#endif
  return ec == asio::error::address_in_use;
}

std::string endpoint_text(const Refused& r) {
  return tunnel::to_string(tunnel::Endpoint{r.ip, static_cast<std::uint16_t>(r.port.port)});
}

// "listen tcp 127.0.0.1:47984: bind: address already in use", as the forwarder says it.
std::string bind_failure(const Refused& r) {
  return "listen " + r.port.protocol + " " + endpoint_text(r) + ": bind: " + net::lower_first(r.ec.message());
}

// Three outcomes: an error other than "in use", such as an address that is not this PC's, is given
// as it is, without a lookup; a port in use by an unknown holder gets the Sunshine hint; a known
// holder is named in place of the bind error.
std::string refusal_text(const Refused& r, const HolderLookup& lookup, bool suggest_address) {
  if (!in_use(r.ec)) return bind_failure(r);
  // An empty `lookup` counts as one that found nothing.
  const auto holder = lookup ? lookup(r.port, r.ip) : std::nullopt;
  if (!holder) return bind_failure(r) + std::string(connect::kSunshineHint);
  const std::string text = endpoint_text(r) + " (" + r.port.protocol + ") is in use by " + text::for_terminal(*holder);
  return suggest_address ? text + std::string(kUseAnotherAddress) : text;
}

// The IP of an address given to Moonlight: "127.0.0.1", or "127.0.0.1:48989" when the
// host's HTTP port is not the usual one.
std::optional<asio::ip::address> listen_ip_of(const std::string& shown) {
  error_code ec;
  const auto ip = asio::ip::make_address(shown, ec);
  if (!ec) return ip;
  const auto endpoint = net::Endpoint::parse(shown);
  if (!endpoint) return std::nullopt;
  return net::to_asio(endpoint->ip);
}

}  // namespace

// Asks the tunnels first, because they can name their host; the system knows only a program and
// its pid.
std::optional<std::string> who_holds(const protocol::MoonlightPort& port, const asio::ip::address& ip) {
  for (const auto& endpoint : control::endpoints()) {
    const auto reply = control::ask(endpoint, "status");
    Event tunnel;
    // An empty listen address means a tunnel still being set up.
    if (!reply || !json::decode(*reply, tunnel) || tunnel.listen.empty()) continue;
    // Compares addresses only, not ports. Text that gives no address never equals `ip`, so it is
    // passed over too.
    if (listen_ip_of(tunnel.listen) != ip) continue;
    const std::string host = tunnel.host_name.empty() ? tunnel.host_id : tunnel.host_name;
    return "another parlox (" + (host.empty() ? std::string() : "the tunnel to " + host + ", ") + "pid " +
           std::to_string(endpoint.pid) + ")";
  }
  const auto holder = sys::port_holder(port.protocol, net::from_asio(ip), static_cast<std::uint16_t>(port.port));
  if (!holder) return std::nullopt;
  // A parlox that the loop above did not match still gets its usual wording, without a host.
  const bool parlox = holder->name == "parlox" || holder->name == "parlox.exe";
  return (parlox ? std::string("another parlox") : holder->name) + " (pid " + std::to_string(holder->pid) + ")";
}

Result<> check_listen_ports(const asio::any_io_executor& executor, const std::optional<asio::ip::address>& listen_ip,
                            const std::vector<protocol::MoonlightPort>& ports, const HolderLookup& lookup) {
  std::optional<Refused> first;
  for (const auto& candidate : connect::listen_candidates(listen_ip)) {
    const auto refused = first_refused(executor, candidate, ports);
    if (!refused) return {};
    if (!first) first = refused;
  }
  // Reached once every candidate was refused, so `first` is set as long as there was a candidate
  // at all.
  std::string message = refusal_text(*first, lookup, listen_ip.has_value());
  if (!listen_ip) message = "none of 127.0.0.1…127.0.0.9 has Moonlight's ports free: " + message;
  // The forward step is what makes `reason_of` answer ports_unavailable for this error.
  return fail_with(connect::failed_at(connect::Step::forward, Error(message)));
}

}  // namespace parlox::cli
