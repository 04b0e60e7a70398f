// SSDP discovery of an Internet Gateway Device (UPnP Device Architecture 1.1 §1.3): the
// M-SEARCH a client multicasts, and the unicast answers that name a device's description.
//
// An answer is outside input from the LAN: it is read only from the gateway, and its
// LOCATION only when it names that same address (`location_on`); a device description
// elsewhere is never fetched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/net/endpoint.hpp"

namespace parlox::portmap::ssdp {

// "239.255.255.250:1900"
inline const net::Endpoint kMulticast = net::Endpoint::v4({239, 255, 255, 250}, 1900);
constexpr std::string_view kIgd2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
constexpr std::string_view kIgd1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// Answers longer than this are not SSDP answers a router sends.
constexpr std::size_t kMaxAnswer = 2048;

// The request for devices of type `search_target`, answered within `wait_seconds`.
std::string m_search(std::string_view search_target, int wait_seconds = 1);

struct Answer {
  std::string location;  // the description's URL
  std::string search_target;
};
// "HTTP/1.1 200 OK" with LOCATION and ST headers (names in any case).
Result<Answer> parse_answer(std::string_view datagram);

// An http URL with a literal address: the only kind a router's description and control
// URLs may be.
struct HttpUrl {
  net::IpAddress host;
  std::uint16_t port = 80;
  std::string target;  // path and query, "/" when empty
};
Result<HttpUrl> parse_http_url(std::string_view text);
// `relative` read against the URL `base` (an absolute URL stays as it is).
Result<HttpUrl> resolve(const HttpUrl& base, std::string_view relative);
std::string to_string(const HttpUrl& url);

// The answer's location, when it lies on `sender` itself.
Result<HttpUrl> location_on(const Answer& answer, const net::IpAddress& sender);

}  // namespace parlox::portmap::ssdp
