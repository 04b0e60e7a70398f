/*
 * Runs UPnP port mapping as coroutines around one cached service. map discovers the gateway by
 * SSDP, fetches its description, asks for the external address and then requests the mapping;
 * renew and remove use the service that map found and fail when there is none. SOAP requests go
 * through call, which dereferences service_, so it must be set first. When mapping or renewal
 * fails, service_ is cleared. Calls on one client must therefore not overlap: a failing one would
 * empty the service that another reads after resuming.
 */
#include "portmap/upnp_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <charconv>
#include <set>

#include "base/asio_context.hpp"
#include "base/http.hpp"
#include "base/net/asio_endpoint.hpp"

namespace parlox::portmap {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so that a
// cancelled receive is an ordinary result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Result<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses an empty text, trailing characters, 0 and anything above 65535, so the cast below
  // cannot cut the value.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return fail_with("upnp: port " + quote(text) + " in the answer");
  }
  return static_cast<std::uint16_t>(value);
}

// The code of a UPnP error, or 0 for any other failure, such as one of the transport; 0 matches
// none of the cases in add that try again.
int upnp_code(const Error& error) {
  const auto* e = as<igd::UpnpError>(error);
  return e ? e->code() : 0;
}

// The next external port to try after a conflict: the ports above, staying clear of the
// well-known ones.
std::uint16_t next_port(std::uint16_t port) { return port >= 65535 ? 1024 : static_cast<std::uint16_t>(port + 1); }

}  // namespace

UpnpClient::UpnpClient(asio::any_io_executor executor, UpnpClientConfig config)
    : executor_(std::move(executor)), config_(std::move(config)) {}

asio::awaitable<Result<igd::Service>> UpnpClient::find_router() {
  // A router already found is reused without any network traffic.
  if (service_) co_return *service_;
  udp::socket socket(executor_);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port; the answers come back to it.
  const auto local = net::to_asio<udp>(net::Endpoint{config_.local, 0});
  socket.open(local.protocol(), ec);
  // From here each step runs only while ec is clear, so the first failure is the one reported
  // below.
  if (!ec) socket.bind(local, ec);
  // A send never waits on the loop.
  if (!ec) socket.non_blocking(true, ec);
  // "TTL ... SHOULD default to 2" (UDA 1.1 §1.1.2), out of the base's own interface.
  if (!ec) socket.set_option(asio::ip::multicast::hops(2), ec);
  // Binding alone does not decide where multicast leaves; on a machine with several interfaces
  // this picks the one that holds the local address. The option takes an IPv4 address.
  if (!ec && config_.local.family == net::Family::v4) {
    socket.set_option(asio::ip::multicast::outbound_interface(net::to_asio(config_.local).to_v4()), ec);
  }
  if (ec) co_return fail_with("upnp: discovery socket: " + ec.message());

  const auto to = net::to_asio<udp>(config_.ssdp_to);
  // Both versions are searched for at once, so a router that knows only version 1 costs no extra
  // wait.
  const std::array searches{ssdp::m_search(ssdp::kIgd2), ssdp::m_search(ssdp::kIgd1)};
  auto send_searches = [&] {
    for (const auto& s : searches) socket.send_to(asio::buffer(s), to, 0, ec);
  };
  send_searches();
  const auto started = Clock::now();
  bool resent = false;
  bool heard = false;
  std::set<std::string> tried;
  std::string why = "no router answered discovery";
  // One byte more than parse_answer accepts: a longer datagram, cut to 2049 bytes, is still seen
  // as too long and not read as a complete answer.
  std::array<char, ssdp::kMaxAnswer + 1> buffer{};
  for (;;) {
    const auto now = Clock::now();
    // Checked only between receives, so a description fetch begun in time may finish after
    // discovery_wait and still count.
    if (now >= started + config_.timing.discovery_wait) break;
    // With the default timing the first wait ends at 250 ms and the later ones at 1 s, both
    // measured from the first send. The min keeps a resend_after longer than discovery_wait from
    // stretching the search.
    const auto until = resent ? started + config_.timing.discovery_wait
                              : std::min(started + config_.timing.resend_after, started + config_.timing.discovery_wait);
    const auto ctx = Context::with_deadline(Context::background(), until);
    // At the deadline the cancel makes the pending receive complete with an error, which is how
    // silence reaches the loop.
    ContextWatch watch(executor_, ctx, [&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    udp::endpoint sender;
    auto [rec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kAwait);
    if (rec) {
      // The search is repeated once at most, and not when the gateway has already answered.
      // Setting resent in either case moves the next deadline to the end of discovery_wait.
      if (!resent && !heard) send_searches();
      resent = true;
      continue;
    }
    const auto from = net::from_asio(sender.address());
    if (from != config_.gateway) {
      config_.log.debug("upnp: discovery answer not from the gateway", {{"from", from.to_string()}});
      continue;
    }
    // Reported once per search, before the answer is parsed: even an answer that cannot be used
    // shows that the gateway responds.
    if (!heard && config_.on_router_seen) config_.on_router_seen();
    heard = true;
    auto answer = ssdp::parse_answer(std::string_view(buffer.data(), n));
    auto location = answer ? ssdp::location_on(*answer, from) : Result<ssdp::HttpUrl>(fail_with(answer.error()));
    if (!location) {
      why = location.error().message();
      config_.log.debug("upnp: discovery answer not taken", {{"why", why}});
      continue;
    }
    // Two searches and a resend can bring the same location several times; each URL is fetched
    // once per search, even if that fetch failed.
    if (!tried.insert(ssdp::to_string(*location)).second) continue;
    auto service = co_await describe(*location);
    if (!service) {
      why = service.error().message();
      config_.log.debug("upnp: description not taken", {{"why", why}});
      continue;
    }
    config_.log.debug("upnp: router found", {{"service", service->type}, {"control", ssdp::to_string(service->control)}});
    service_ = *service;
    co_return *service;
  }
  // The last reason recorded is the one returned, with the prefix added only where it is not there
  // yet.
  co_return fail_with(why.starts_with("upnp: ") ? why : "upnp: " + why);
}

asio::awaitable<Result<igd::Service>> UpnpClient::describe(const ssdp::HttpUrl& location) {
  http::Options options{.timeout = config_.timing.http_timeout, .body_limit = igd::kMaxBody, .follow_redirects = false};
  // Named, not temporaries in the co_await's expression: g++ 12 mishandles those.
  const auto ctx = Context::background();
  http::Request request{.url = ssdp::to_string(location)};
  auto response = co_await http::send_once(ctx, std::move(request), options);
  if (!response) co_return fail_with(Error::wrap("description", response.error()));
  if (response->status != 200) co_return fail_with("description: HTTP status " + std::to_string(response->status));
  // A cut-off body is refused before parsing, since its missing end could hold the service that is
  // sought.
  if (response->truncated) co_return fail_with("description over " + std::to_string(igd::kMaxBody) + " bytes");
  if (response->body_error) co_return fail_with(Error::wrap("description", *response->body_error));
  // The location goes along as the base for the URLs inside the description.
  auto service = igd::parse_description(response->body, location);
  if (!service) co_return fail_with(service.error());
  co_return *service;
}

// Posts one SOAP action to the control URL. With a value_name it returns that value from the
// answer; with an empty one it only checks for success and returns an empty string.
asio::awaitable<Result<std::string>> UpnpClient::call(const igd::SoapCall& call, std::string_view value_name) {
  http::Options options{.timeout = config_.timing.http_timeout, .body_limit = igd::kMaxBody, .follow_redirects = false};
  http::Request request{
      .method = "POST",
      .url = ssdp::to_string(service_->control),
      .headers = {{"SOAPAction", call.soap_action}, {"Content-Type", "text/xml; charset=\"utf-8\""}},
      .body = call.body,
  };
  const auto ctx = Context::background();
  auto response = co_await http::send_once(ctx, std::move(request), options);
  if (!response) co_return fail_with(Error::wrap("upnp: " + call.action, response.error()));
  if (response->truncated) {
    co_return fail_with("upnp: " + call.action + ": answer over " + std::to_string(igd::kMaxBody) + " bytes");
  }
  if (value_name.empty()) {
    // The HTTP status is not judged here but passed on with the body, because a UPnP error arrives
    // as a SOAP fault under status 500 and its code decides what add does next.
    auto ok = igd::answer_ok(call, response->status, response->body);
    if (!ok) co_return fail_with(ok.error());
    co_return std::string();
  }
  co_return igd::answer_value(call, response->status, response->body, value_name);
}

asio::awaitable<Result<net::IpAddress>> UpnpClient::external_ip() {
  const auto ask = igd::get_external_ip_address(*service_);
  auto text = co_await call(ask, "NewExternalIPAddress");
  if (!text) co_return fail_with(text.error());
  auto ip = net::IpAddress::parse(*text);
  if (!ip || ip->family != net::Family::v4) co_return fail_with("upnp: external address " + quote(*text));
  co_return *ip;
}

asio::awaitable<Result<UpnpGrant>> UpnpClient::add(igd::PortMappingArgs args) {
  // Asked first, so that a router without a usable external address fails before any mapping is
  // made.
  auto ip = co_await external_ip();
  if (!ip) co_return fail_with(ip.error());
  if (service_->has_add_any()) {
    const auto ask = igd::add_any_port_mapping(*service_, args);
    auto port = co_await call(ask, "NewReservedPort");
    if (port) {
      auto number = port_of(*port);
      // The router may reserve another port than the one suggested, so the grant carries the port
      // from the answer.
      if (!number) co_return fail_with(number.error());
      co_return UpnpGrant{{*ip, *number}, args.lease_seconds};
    }
    // A v2 service that does not know the action after all: AddPortMapping then.
    if (upnp_code(port.error()) != igd::kInvalidAction) co_return fail_with(port.error());
  }
  Error last("upnp: AddPortMapping: no answer");
  // With conflict_retries at 3 this makes at most five calls, shared between changes of port and
  // the single switch to a permanent lease.
  for (int attempt = 0; attempt <= config_.timing.conflict_retries + 1; ++attempt) {
    const auto ask = igd::add_port_mapping(*service_, args);
    auto added = co_await call(ask, "");
    if (added) co_return UpnpGrant{{*ip, args.external_port}, args.lease_seconds};
    last = added.error();
    const int code = upnp_code(last);
    // The test for a non-zero lease allows the switch once; the same error for a permanent lease
    // ends the loop.
    if (code == igd::kOnlyPermanentLeasesSupported && args.lease_seconds != 0) {
      // IGD v1 routers that keep only permanent mappings; ours is deleted at close.
      args.lease_seconds = 0;
    } else if (code == igd::kConflictInMappingEntry) {
      args.external_port = next_port(args.external_port);
    } else {
      break;
    }
  }
  co_return fail_with(last);
}

asio::awaitable<Result<UpnpGrant>> UpnpClient::map(std::uint16_t internal_port, std::uint16_t suggested,
                                                   std::uint32_t lease_seconds, const std::function<bool()>& still_wanted) {
  auto service = co_await find_router();
  if (!service) co_return fail_with(service.error());
  // Asked after discovery, which may have taken seconds. The function is held by reference across
  // that wait, so the caller must keep it alive until map completes. The router stays known when
  // the answer is no.
  if (still_wanted && !still_wanted()) co_return fail_with("upnp: no longer wanted");
  const igd::PortMappingArgs args{.external_port = suggested,
                                  .internal_port = internal_port,
                                  .internal_client = config_.local,
                                  .lease_seconds = lease_seconds};
  auto grant = co_await add(args);
  if (!grant) service_.reset();
  co_return grant;
}

asio::awaitable<Result<UpnpGrant>> UpnpClient::renew(std::uint16_t internal_port, std::uint16_t external_port,
                                                     std::uint32_t lease_seconds) {
  if (!service_) co_return fail_with("upnp: the router is no longer known");
  // Asked again on every renewal, since the external address may have changed; the grant carries
  // the new one.
  auto ip = co_await external_ip();
  if (!ip) {
    service_.reset();
    co_return fail_with(ip.error());
  }
  // Uses AddPortMapping on version 2 services too, because AddAnyPortMapping could hand out a
  // different port.
  const auto ask = igd::add_port_mapping(*service_, {.external_port = external_port,
                                                     .internal_port = internal_port,
                                                     .internal_client = config_.local,
                                                     .lease_seconds = lease_seconds});
  auto added = co_await call(ask, "");
  if (!added) {
    service_.reset();
    co_return fail_with(added.error());
  }
  co_return UpnpGrant{{*ip, external_port}, lease_seconds};
}

asio::awaitable<Result<void>> UpnpClient::remove(std::uint16_t external_port) {
  if (!service_) co_return fail_with("upnp: the router is no longer known");
  const auto ask = igd::delete_port_mapping(*service_, external_port);
  auto removed = co_await call(ask, "");
  // A failed delete leaves service_ in place, unlike a failed renewal.
  if (!removed) co_return fail_with(removed.error());
  co_return Result<void>{};
}

}  // namespace parlox::portmap
