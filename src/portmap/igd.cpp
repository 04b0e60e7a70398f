/*
 * Turns a root description into the one service to call, builds the SOAP requests for it, and
 * reads their answers, without doing any I/O itself. A caller first gets a Service from
 * parse_description, passes it to a request builder, sends the resulting SoapCall to the service's
 * control URL, and hands the same SoapCall back with the HTTP status and body, so that errors can
 * name the action. Nothing is kept between calls.
 */
#include "portmap/igd.hpp"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace parlox::portmap::igd {
namespace {

constexpr std::string_view kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:";
constexpr std::string_view kWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:";

bool is_wan_connection(std::string_view type) { return type.starts_with(kWanIp) || type.starts_with(kWanPpp); }

// A service of the description: its type's version decides between two, WANIPConnection
// before WANPPPConnection.
int rank(std::string_view type) {
  // Version 2 ranks above the other WANIPConnection versions because it alone offers
  // AddAnyPortMapping; ":2" gives 3, ":1" gives 2.
  if (type == std::string(kWanIp) + "2") return 3;
  if (type.starts_with(kWanIp)) return 2;
  if (type.starts_with(kWanPpp)) return 1;
  return 0;
}

// The value goes in as it is, with no XML escaping, so callers must pass text free of markup; here
// that is numbers, an address and constants.
std::string element(std::string_view name, std::string_view value) {
  return "<" + std::string(name) + ">" + std::string(value) + "</" + std::string(name) + ">";
}

// `args` is XML already built by element(). The service type appears both in the quoted header
// value and as the body's namespace, and the two must agree.
SoapCall call(const Service& service, std::string action, const std::string& args) {
  SoapCall c;
  c.action = action;
  c.soap_action = "\"" + service.type + "#" + action + "\"";
  c.body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"" + service.type + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>\r\n";
  return c;
}

// AddPortMapping and AddAnyPortMapping take these same arguments, in this order.
std::string mapping_args(const PortMappingArgs& a) {
  return element("NewRemoteHost", "") + element("NewExternalPort", std::to_string(a.external_port)) +
         element("NewProtocol", "UDP") + element("NewInternalPort", std::to_string(a.internal_port)) +
         element("NewInternalClient", a.internal_client.to_string()) + element("NewEnabled", "1") +
         element("NewPortMappingDescription", kDescription) +
         element("NewLeaseDuration", std::to_string(a.lease_seconds));
}

// miniupnpc's name/value list, freed on every path.
struct Reply {
  NameValueParserData data{};
  explicit Reply(std::string_view body) { ParseNameValue(body.data(), static_cast<int>(body.size()), &data); }
  ~Reply() { ClearNameValueList(&data); }
  // A copy would point at the same list nodes, and the second destructor would free them again.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Null when the element is absent; otherwise the pointer is into the list and dies with this
  // Reply.
  const char* value(const char* name) { return GetValueFromNameValueList(&data, name); }
};

Result<void> check_answer(const SoapCall& c, int status, Reply& reply) {
  // The fault is looked for before the status, because SOAP faults arrive with HTTP 500 and the
  // status check would hide the router's code.
  if (const char* code = reply.value("errorCode")) {
    int number = 0;
    const auto end = code + std::strlen(code);
    // A code that doesn't parse becomes 0, but the answer still counts as a UpnpError.
    if (std::from_chars(code, end, number).ec != std::errc()) number = 0;
    const char* description = reply.value("errorDescription");
    return fail_with(Error::make<UpnpError>(c.action, number, quote(description ? description : "")));
  }
  if (status != 200) return fail_with("upnp: " + c.action + ": HTTP status " + std::to_string(status));
  return {};
}

}  // namespace

bool Service::has_add_any() const { return type == std::string(kWanIp) + "2"; }

Result<Service> parse_description(std::string_view xml, const ssdp::HttpUrl& description_url) {
  if (xml.size() > kMaxBody) return fail_with("upnp: description over " + std::to_string(kMaxBody) + " bytes");
  auto data = std::make_unique<IGDdatas>();
  // Elements missing from the XML then read as empty strings, which the checks on controlurl and
  // urlbase rely on.
  std::memset(data.get(), 0, sizeof *data);
  parserootdesc(xml.data(), static_cast<int>(xml.size()), data.get());
  const IGDdatas_service* best = nullptr;
  for (const auto* s : {&data->first, &data->second}) {
    // Only a strictly higher rank replaces the choice, so on a tie the first service stays. A PPP
    // service (1) followed by a WANIPConnection:1 (2) yields the second.
    if (is_wan_connection(s->servicetype) && s->controlurl[0] != '\0' && (!best || rank(s->servicetype) > rank(best->servicetype))) {
      best = s;
    }
  }
  if (best == nullptr) return fail_with("upnp: the description names no WAN connection service");
  auto base = description_url;
  if (data->urlbase[0] != '\0') {
    auto declared = ssdp::parse_http_url(data->urlbase);
    if (!declared) return fail_with("upnp: URLBase " + quote(data->urlbase) + ": " + declared.error().message());
    base = *declared;
  }
  auto control = ssdp::resolve(base, best->controlurl);
  if (!control) return fail_with("upnp: control URL " + quote(best->controlurl) + ": " + control.error().message());
  // Compared with the address the description came from, not with `base`, since URLBase is the
  // description's own claim. The port may differ.
  if (control->host != description_url.host) {
    return fail_with("upnp: control URL " + quote(ssdp::to_string(*control)) + " is not on the router " +
                     description_url.host.to_string());
  }
  return Service{best->servicetype, *control};
}

SoapCall get_external_ip_address(const Service& service) { return call(service, "GetExternalIPAddress", ""); }
SoapCall add_port_mapping(const Service& service, const PortMappingArgs& args) {
  return call(service, "AddPortMapping", mapping_args(args));
}
SoapCall add_any_port_mapping(const Service& service, const PortMappingArgs& args) {
  return call(service, "AddAnyPortMapping", mapping_args(args));
}
// Names the mapping by external port and protocol, so the protocol must match the one mapping_args
// sends.
SoapCall delete_port_mapping(const Service& service, std::uint16_t external_port) {
  return call(service, "DeletePortMapping",
              element("NewRemoteHost", "") + element("NewExternalPort", std::to_string(external_port)) +
                  element("NewProtocol", "UDP"));
}

Result<std::string> answer_value(const SoapCall& c, int status, std::string_view body, std::string_view name) {
  // Checked before parsing, which also keeps the size within the int the parser takes.
  if (body.size() > kMaxBody) return fail_with("upnp: " + c.action + ": answer over " + std::to_string(kMaxBody) + " bytes");
  Reply reply(body);
  if (auto r = check_answer(c, status, reply); !r) return fail_with(r.error());
  const char* value = reply.value(std::string(name).c_str());
  if (value == nullptr) return fail_with("upnp: " + c.action + ": no " + std::string(name) + " in the answer");
  // Copied into a string, as `reply` frees the list on return.
  return std::string(value);
}

Result<void> answer_ok(const SoapCall& c, int status, std::string_view body) {
  if (body.size() > kMaxBody) return fail_with("upnp: " + c.action + ": answer over " + std::to_string(kMaxBody) + " bytes");
  Reply reply(body);
  return check_answer(c, status, reply);
}

}  // namespace parlox::portmap::igd
