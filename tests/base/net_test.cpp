// The shared endpoint text: one split, one join, one parser, and the Asio bridge.
#include "base/net/asio_endpoint.hpp"
#include "base/net/endpoint.hpp"

#include <gtest/gtest.h>

namespace parlox::net {
namespace {

TEST(HostPort, SplitsOnTheOneColonOutsideBrackets) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view host, port;
  } cases[] = {
      {"192.0.2.1:3478", true, "192.0.2.1", "3478"},
      {"host.example:47989", true, "host.example", "47989"},
      {"[2001:db8::1]:443", true, "2001:db8::1", "443"},
      {"host:", true, "host", ""},  // the port is the caller's to read
      {"[::1]:", true, "::1", ""},
      {"host", false, "", ""},
      {"2001:db8::1", false, "", ""},     // an IPv6 address needs its brackets
      {"fd00::1:51820", false, "", ""},
      {"[2001:db8::1]", false, "", ""},   // no port after the brackets
      {"[::1]x:1", false, "", ""},
      {"[[::1]]:1", false, "", ""},
      {"host]:1", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto parts = split_host_port(c.text);
    ASSERT_EQ(parts.has_value(), c.ok) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
    EXPECT_EQ(join_host_port(parts->host, parts->port), c.text);
  }
}

TEST(Endpoint, ParsesOnlyWhatItWritesBack) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: parses, and writes back as `back`
    std::string_view back;
  } cases[] = {
      {"192.0.2.1:3478", "", "192.0.2.1:3478"},
      {"[2001:DB8:0:0::1]:65535", "", "[2001:db8::1]:65535"},
      {"[1.2.3.4]:1", "invalid endpoint", ""},
      {"1.2.3.4", "invalid endpoint", ""},
      {"fd00::1:51820", "invalid endpoint", ""},
      {"1.2.3.4:65536", "invalid endpoint port", ""},
      {"1.2.3.4:", "invalid endpoint port", ""},
      {"1.2.3.4:+1", "invalid endpoint port", ""},
      {"host:80", "invalid IP address", ""},
      // The address ends at a NUL for inet_pton: what follows must not be ignored.
      {std::string_view("[::\0\0002]:1", 9), "invalid IP address", ""},
  };
  for (const auto& c : cases) {
    const auto endpoint = Endpoint::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(endpoint) << c.text << ": " << endpoint.error().message();
      EXPECT_EQ(endpoint->to_string(), c.back);
    } else {
      ASSERT_FALSE(endpoint) << c.text;
      EXPECT_EQ(endpoint.error().message(), c.error) << c.text;
    }
  }
}

// A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d; both spellings are one peer.
TEST(AsioEndpoint, UnmapsV4MappedAddressesAndRoundTrips) {
  namespace ip = boost::asio::ip;
  const ip::udp::endpoint mapped(ip::make_address("::ffff:192.0.2.7"), 51820);
  EXPECT_EQ(from_asio(mapped), *Endpoint::parse("192.0.2.7:51820"));
  for (const auto* text : {"192.0.2.7:1", "[2001:db8::7]:2"}) {
    const auto endpoint = *Endpoint::parse(text);
    EXPECT_EQ(from_asio(to_asio(endpoint)), endpoint) << text;
  }
}

}  // namespace
}  // namespace parlox::net
