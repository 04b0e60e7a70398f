// UPnP IGD's messages: the root description that names a router's WAN connection service,
// and the SOAP calls on that service (WANIPConnection v2 and v1, WANPPPConnection v1) with
// their answers.
//
// The XML is read by miniupnpc's parsers (its root description parser and its name/value
// reply parser); the HTTP that carries it is the adapter's, bounded in size and time. A
// control URL is taken only on the router's own address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/net/endpoint.hpp"
#include "portmap/ssdp.hpp"

namespace parlox::portmap::igd {

// A description or a SOAP answer longer than this is refused: a router's are a few KiB.
constexpr std::size_t kMaxBody = 64 * 1024;
// What our mappings are called in the router's list.
constexpr std::string_view kDescription = "parlox";

struct Service {
  std::string type;  // "urn:schemas-upnp-org:service:WANIPConnection:2", ...
  ssdp::HttpUrl control;
  // AddAnyPortMapping is WANIPConnection:2's.
  bool has_add_any() const;
};

// The WAN connection service of a root description fetched from `description_url`: its
// control URL read against the description's URLBase, or else the description's own URL.
// Fails when the description names none, or names a control URL on another address.
Result<Service> parse_description(std::string_view xml, const ssdp::HttpUrl& description_url);

struct SoapCall {
  std::string action;       // "AddPortMapping"
  std::string soap_action;  // the SOAPAction header's value, quoted
  std::string body;
};

struct PortMappingArgs {
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
  net::IpAddress internal_client;
  std::uint32_t lease_seconds = 0;  // 0: permanent
};

SoapCall get_external_ip_address(const Service& service);
SoapCall add_port_mapping(const Service& service, const PortMappingArgs& args);
SoapCall add_any_port_mapping(const Service& service, const PortMappingArgs& args);
SoapCall delete_port_mapping(const Service& service, std::uint16_t external_port);

// A router's refusal: the UPnP error code and description of a SOAP fault.
class UpnpError : public Error::Node {
 public:
  UpnpError(std::string action, int code, std::string description)
      : Node("upnp: " + action + ": " + std::to_string(code) + " " + description), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};
// The codes the client acts on.
constexpr int kInvalidAction = 401;
constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;

// The value of the element `name` in the answer to `call`: fails with a `UpnpError` for a
// SOAP fault, and plainly for any other status or an answer without the element.
Result<std::string> answer_value(const SoapCall& call, int status, std::string_view body, std::string_view name);
// The same for an answer with no value of interest (AddPortMapping, DeletePortMapping).
Result<void> answer_ok(const SoapCall& call, int status, std::string_view body);

}  // namespace parlox::portmap::igd
