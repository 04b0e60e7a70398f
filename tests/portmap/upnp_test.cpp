// SSDP answers and UPnP IGD descriptions and SOAP answers, as a router on the LAN might send
// them, honest or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portmap/igd.hpp"
#include "portmap/ssdp.hpp"

namespace parlox::portmap {
namespace {

// The address the answers are taken to have come from. location_on gets it with each answer, and a
// location is accepted only when its host is this address.
const auto kRouter = net::IpAddress::v4({10, 0, 1, 1});

// The text is compared whole, so the header order, the CRLF line ends and the empty line that
// closes the request are all fixed. The search target passed in appears only in the ST line.
TEST(Ssdp, MSearch) {
  EXPECT_EQ(ssdp::m_search(ssdp::kIgd1),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(Ssdp, AnswersAndTheirLocation) {
  struct Case {
    std::string name;
    std::string datagram;
    std::string location;  // empty: refused
  };
  const std::vector<Case> cases{
      {"miniupnpd's form",
       "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
       "USN: uuid:x::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: r\r\n"
       "LOCATION: http://10.0.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://10.0.1.1:5000/rootDesc.xml"},
      {"header names in any case", "HTTP/1.1 200 OK\r\nLocation:  http://10.0.1.1/desc \r\nst: x\r\n\r\n",
       "http://10.0.1.1:80/desc"},
      {"not a 200 answer", "HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.1.1/\r\n\r\n", ""},
      {"a NOTIFY", "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.1.1/\r\n\r\n", ""},
      {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", ""},
      {"oversized", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.1.1/\r\nX: " + std::string(3000, 'a') + "\r\n\r\n", ""},
      {"pointing elsewhere", "HTTP/1.1 200 OK\r\nLOCATION: http://203.0.113.9:5000/rootDesc.xml\r\n\r\n", ""},
      {"a host name", "HTTP/1.1 200 OK\r\nLOCATION: http://router.lan:5000/rootDesc.xml\r\n\r\n", ""},
      {"user information", "HTTP/1.1 200 OK\r\nLOCATION: http://x@10.0.1.1:5000/\r\n\r\n", ""},
      {"https", "HTTP/1.1 200 OK\r\nLOCATION: https://10.0.1.1/\r\n\r\n", ""},
      {"a bad port", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.1.1:99999/\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ssdp::parse_answer(c.datagram);
    // Either step may refuse: parse_answer on the datagram's form, location_on on the URL or its
    // host. An error from the first is carried into the second's result type, so a refused row
    // passes whichever step turned it down.
    auto url = answer ? ssdp::location_on(*answer, kRouter) : Result<ssdp::HttpUrl>(fail_with(answer.error()));
    if (c.location.empty()) {
      EXPECT_FALSE(url);
    } else {
      // This must be a fatal check because the next line dereferences url. It leaves the whole
      // test, so rows after a failing one are not run.
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(ssdp::to_string(*url), c.location);
    }
  }
}

// The base has a directory in its path so that the two relative forms differ. A leading slash
// replaces the whole path, giving "/ctl/IPConn". Without it only the last segment, "rootDesc.xml",
// is replaced, giving "/dev/ctl/IPConn". An absolute URL takes nothing from the base, neither host
// nor port.
TEST(Ssdp, RelativeUrls) {
  const auto base = ssdp::parse_http_url("http://10.0.1.1:5000/dev/rootDesc.xml").value();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/ctl/IPConn", "http://10.0.1.1:5000/ctl/IPConn"},
      {"ctl/IPConn", "http://10.0.1.1:5000/dev/ctl/IPConn"},
      {"http://10.0.1.1:49000/upnp/control", "http://10.0.1.1:49000/upnp/control"},
      {"http://203.0.113.9/ctl", "http://203.0.113.9:80/ctl"},  // resolved; the caller refuses the host
  };
  for (const auto& [relative, expected] : cases) {
    auto url = ssdp::resolve(base, relative);
    ASSERT_TRUE(url) << relative;
    EXPECT_EQ(ssdp::to_string(*url), expected);
  }
  // In a general URL reference two leading slashes introduce a new host. That form is refused here
  // and not read as a path, and an empty reference is an error and not another name for the base.
  EXPECT_FALSE(ssdp::resolve(base, "//203.0.113.9/ctl"));
  EXPECT_FALSE(ssdp::resolve(base, ""));
}

// Nests three devices and puts the given services in the innermost one, so the parser has to
// descend through both device lists. The middle device carries a WANCommonInterfaceConfig service
// in every description, which must not be taken for a connection. The arguments are inserted
// unescaped, so they have to be well-formed XML already; an empty url_base leaves the element out.
std::string description(const std::string& services, const std::string& url_base = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (url_base.empty() ? "" : "<URLBase>" + url_base + "</URLBase>") +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
         "<controlURL>/ctl/CmnIfCfg</controlURL></service></serviceList><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
         services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

TEST(Igd, Descriptions) {
  const auto at = ssdp::parse_http_url("http://10.0.1.1:5000/rootDesc.xml").value();
  struct Case {
    std::string name;
    std::string xml;
    std::string type;     // empty: refused
    std::string control;
  };
  // Two of the refused rows depend on length. Cutting at 300 bytes ends the text inside the
  // WANCommonInterfaceConfig type, before any connection is named. The oversized row adds 70000
  // spaces to an otherwise acceptable description, so nothing but its size can be the cause.
  const std::vector<Case> cases{
      {"IGD v1", description(service("WANIPConnection:1", "/ctl/IPConn")),
       "urn:schemas-upnp-org:service:WANIPConnection:1", "http://10.0.1.1:5000/ctl/IPConn"},
      {"IGD v2 before PPP", description(service("WANPPPConnection:1", "/ppp") + service("WANIPConnection:2", "/ip2")),
       "urn:schemas-upnp-org:service:WANIPConnection:2", "http://10.0.1.1:5000/ip2"},
      {"PPP only", description(service("WANPPPConnection:1", "/ppp")), "urn:schemas-upnp-org:service:WANPPPConnection:1",
       "http://10.0.1.1:5000/ppp"},
      {"URLBase on the router", description(service("WANIPConnection:1", "ctl"), "http://10.0.1.1:49000/igd/"),
       "urn:schemas-upnp-org:service:WANIPConnection:1", "http://10.0.1.1:49000/igd/ctl"},
      {"URLBase elsewhere", description(service("WANIPConnection:1", "ctl"), "http://203.0.113.9/"), "", ""},
      {"control URL elsewhere", description(service("WANIPConnection:1", "http://203.0.113.9:5000/ctl")), "", ""},
      {"no WAN connection", description(service("Layer3Forwarding:1", "/l3f")), "", ""},
      {"cut short", description(service("WANIPConnection:1", "/ctl/IPConn")).substr(0, 300), "", ""},
      {"not XML", std::string(5000, '<'), "", ""},
      {"oversized", description(service("WANIPConnection:1", "/ctl") + std::string(70000, ' ')), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = igd::parse_description(c.xml, at);
    // A refused row has no service to compare, so the loop goes on before s is dereferenced.
    if (c.type.empty()) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->type, c.type);
    EXPECT_EQ(ssdp::to_string(s->control), c.control);
  }
}

TEST(Igd, SoapCallsAndAnswers) {
  const igd::Service v2{"urn:schemas-upnp-org:service:WANIPConnection:2",
                        ssdp::parse_http_url("http://10.0.1.1:5000/ctl/IPConn").value()};
  // No protocol is given here, yet the body below must say UDP.
  const auto call = igd::add_any_port_mapping(
      v2, {.external_port = 40000, .internal_port = 40000, .internal_client = net::IpAddress::v4({10, 0, 1, 2}),
           .lease_seconds = 7200});
  // The double quotes are part of the header value: service type, "#", then the action name, all
  // inside them.
  EXPECT_EQ(call.soap_action, "\"urn:schemas-upnp-org:service:WANIPConnection:2#AddAnyPortMapping\"");
  // The body is checked piece by piece, which leaves the order of the arguments open.
  for (const auto* part : {"<NewExternalPort>40000</NewExternalPort>", "<NewProtocol>UDP</NewProtocol>",
                           "<NewInternalClient>10.0.1.2</NewInternalClient>", "<NewLeaseDuration>7200</NewLeaseDuration>",
                           "<u:AddAnyPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"}) {
    EXPECT_NE(call.body.find(part), std::string::npos) << part;
  }
  const std::string envelope_start =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
  const std::string ok = envelope_start +
                         "<u:AddAnyPortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"
                         "<NewReservedPort>40002</NewReservedPort></u:AddAnyPortMappingResponse></s:Body></s:Envelope>";
  // The request asked for external port 40000 and the router reserved 40002. The value comes from
  // the answer, so a caller has to use that and not the port it requested.
  auto port = igd::answer_value(call, 200, ok, "NewReservedPort");
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, "40002");

  const std::string fault = envelope_start +
                            "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
                            "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail>"
                            "</s:Fault></s:Body></s:Envelope>";
  // A fault arrives with status 500 and a body that is still read. The error keeps its type, so a
  // caller can find the UpnpError with as and compare its code, 718 here, without parsing the
  // message.
  auto refused = igd::answer_value(call, 500, fault, "NewReservedPort");
  ASSERT_FALSE(refused);
  ASSERT_NE(as<igd::UpnpError>(refused.error()), nullptr);
  EXPECT_EQ(as<igd::UpnpError>(refused.error())->code(), igd::kConflictInMappingEntry);
  EXPECT_EQ(refused.error().message(), "upnp: AddAnyPortMapping: 718 \"ConflictInMappingEntry\"");

  // With no fault to read, the HTTP status is all that is left to report.
  EXPECT_EQ(igd::answer_value(call, 500, "", "NewReservedPort").error().message(),
            "upnp: AddAnyPortMapping: HTTP status 500");
  // A 200 answer with a well-formed envelope still fails when the requested element is missing.
  EXPECT_FALSE(igd::answer_value(call, 200, envelope_start + "</s:Body></s:Envelope>", "NewReservedPort"));
  EXPECT_FALSE(igd::answer_ok(call, 200, std::string(igd::kMaxBody + 1, 'x')));
  EXPECT_TRUE(igd::answer_ok(call, 200, ok));
}

}  // namespace
}  // namespace parlox::portmap
