// The UPnP IGD client on the event loop: finds the gateway's Internet Gateway Device by SSDP,
// reads its description and calls its WAN connection service.
//
// Nothing here blocks: SSDP is a UDP socket on the loop and the description and the SOAP
// calls go through the HTTP client, each bounded in size (igd::kMaxBody) and in time
// (`UpnpTiming::http_timeout`), without following redirects. SSDP answers are read only
// from the gateway, the description only on the address that answered, the control URL
// only on that address too (ssdp.hpp, igd.hpp). The router found is kept for the calls that
// follow, and forgotten when one fails, so that the next map looks for it afresh.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/net/endpoint.hpp"
#include "portmap/igd.hpp"
#include "portmap/mapper.hpp"
#include "portmap/ssdp.hpp"
#include "portmap/time.hpp"

namespace parlox::portmap {

struct UpnpTiming {
  // How long discovery waits for the gateway's answer; M-SEARCH goes out again after
  // resend_after when none came.
  Duration discovery_wait = seconds(1);
  Duration resend_after = milliseconds(250);
  // One description fetch or one SOAP call, whole.
  Duration http_timeout = seconds(2);
  // Other external ports tried when the one asked for is taken (ConflictInMappingEntry).
  int conflict_retries = 3;
};

struct UpnpClientConfig {
  net::IpAddress local;    // where SSDP leaves from, and the mapping's internal client
  net::IpAddress gateway;  // the only router that is listened to
  net::Endpoint ssdp_to = ssdp::kMulticast;
  UpnpTiming timing;
  Logger log{Level::warning};
  // Called when the gateway answers discovery.
  std::function<void()> on_router_seen;
};

class UpnpClient {
 public:
  UpnpClient(boost::asio::any_io_executor executor, UpnpClientConfig config);

  // Finds the router when none is known, then maps UDP `internal_port` (AddAnyPortMapping
  // on IGD v2, AddPortMapping otherwise), asking for `suggested` first. `still_wanted` is
  // asked before the mapping is made: false ends the call with an error and nothing mapped.
  boost::asio::awaitable<Result<UpnpGrant>> map(std::uint16_t internal_port, std::uint16_t suggested,
                                                std::uint32_t lease_seconds, const std::function<bool()>& still_wanted);
  // AddPortMapping again for the external port held.
  boost::asio::awaitable<Result<UpnpGrant>> renew(std::uint16_t internal_port, std::uint16_t external_port,
                                                  std::uint32_t lease_seconds);
  boost::asio::awaitable<Result<void>> remove(std::uint16_t external_port);

 private:
  boost::asio::awaitable<Result<igd::Service>> find_router();
  boost::asio::awaitable<Result<igd::Service>> describe(const ssdp::HttpUrl& location);
  boost::asio::awaitable<Result<std::string>> call(const igd::SoapCall& call, std::string_view value_name);
  boost::asio::awaitable<Result<net::IpAddress>> external_ip();
  boost::asio::awaitable<Result<UpnpGrant>> add(igd::PortMappingArgs args);

  boost::asio::any_io_executor executor_;
  UpnpClientConfig config_;
  std::optional<igd::Service> service_;
};

}  // namespace parlox::portmap
