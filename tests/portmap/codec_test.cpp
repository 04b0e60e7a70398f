// The PCP (RFC 6887) and NAT-PMP (RFC 6886) messages against the RFCs' layouts, byte by
// byte, and the epoch rules that tell a restarted router.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "portmap/epoch.hpp"
#include "portmap/natpmp.hpp"
#include "portmap/pcp.hpp"

namespace parlox::portmap {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const pcp::Nonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes kNonceBytes(kNonce.begin(), kNonce.end());
// ::ffff:a.b.c.d
Bytes mapped4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// RFC 6887 §7.1 (request header) and §11.1 (MAP payload).
TEST(Pcp, MapRequestLayout) {
  struct Case {
    std::string name;
    pcp::MapRequest request;
    Bytes bytes;
  };
  const auto v6_client = net::IpAddress::parse("2001:db8::5").value();
  const Bytes v6_client_bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const std::vector<Case> cases{
      {"IPv4 mapping, no preference",
       {.lifetime = 7200,
        .client = net::IpAddress::v4({10, 0, 1, 2}),
        .nonce = kNonce,
        .internal_port = 40000,
        .suggested_external_port = 40000,
        .suggested_external = pcp::any_address(net::Family::v4)},
       cat({{2, 1, 0, 0, 0x00, 0x00, 0x1c, 0x20}, mapped4(10, 0, 1, 2), kNonceBytes, {17, 0, 0, 0, 0x9c, 0x40, 0x9c, 0x40},
            mapped4(0, 0, 0, 0)})},
      {"delete: lifetime 0",
       {.lifetime = 0,
        .client = net::IpAddress::v4({10, 0, 1, 2}),
        .nonce = kNonce,
        .internal_port = 40000,
        .suggested_external = pcp::any_address(net::Family::v4)},
       cat({{2, 1, 0, 0, 0, 0, 0, 0}, mapped4(10, 0, 1, 2), kNonceBytes, {17, 0, 0, 0, 0x9c, 0x40, 0, 0},
            mapped4(0, 0, 0, 0)})},
      {"IPv6 pinhole: the client's own address, :: for any",
       {.lifetime = 600,
        .client = v6_client,
        .nonce = kNonce,
        .internal_port = 5000,
        .suggested_external_port = 5000,
        .suggested_external = pcp::any_address(net::Family::v6)},
       cat({{2, 1, 0, 0, 0, 0, 0x02, 0x58}, v6_client_bytes, kNonceBytes, {17, 0, 0, 0, 0x13, 0x88, 0x13, 0x88},
            Bytes(16, 0)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.emit(), c.bytes);
    EXPECT_EQ(c.request.emit().size(), pcp::kHeaderSize + pcp::kMapPayloadSize);
    auto back = pcp::MapRequest::parse(c.bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.request);
  }
}

// RFC 6887 §7.2 (response header), §11.1 (MAP payload), §14.1 (ANNOUNCE).
TEST(Pcp, ResponseLayout) {
  const Bytes header_ok{2, 0x81, 0, 0, 0, 0, 0x1c, 0x20, 0, 0, 0x30, 0x39};
  const Bytes reserved(12, 0);
  const Bytes map_payload = cat({kNonceBytes, {17, 0, 0, 0, 0x9c, 0x40, 0x9c, 0x41}, mapped4(11, 11, 0, 1)});
  struct Case {
    std::string name;
    Bytes bytes;
    pcp::Response response;
  };
  const std::vector<Case> cases{
      {"granted",
       cat({header_ok, reserved, map_payload}),
       {pcp::Opcode::map, pcp::ResultCode::success, 7200, 12345,
        pcp::MapAnswer{kNonce, 17, 40000, net::Endpoint::v4({11, 11, 0, 1}, 40001)}}},
      {"refused: the payload comes back as asked",
       cat({{2, 0x81, 0, 2, 0, 0, 0x00, 0x1e, 0, 0, 0x30, 0x39}, reserved, map_payload}),
       {pcp::Opcode::map, pcp::ResultCode::not_authorized, 30, 12345,
        pcp::MapAnswer{kNonce, 17, 40000, net::Endpoint::v4({11, 11, 0, 1}, 40001)}}},
      {"ANNOUNCE after a restart: a header alone",
       cat({{2, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, reserved}),
       {pcp::Opcode::announce, pcp::ResultCode::success, 0, 3, std::nullopt}},
      {"options after the payload are skipped",
       cat({header_ok, reserved, map_payload, {0x80, 0, 0, 0}}),
       {pcp::Opcode::map, pcp::ResultCode::success, 7200, 12345,
        pcp::MapAnswer{kNonce, 17, 40000, net::Endpoint::v4({11, 11, 0, 1}, 40001)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = pcp::Response::parse(c.bytes);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.response);
  }
  // What the test router sends is what the client reads.
  EXPECT_EQ(cases[0].response.emit(), cases[0].bytes);
}

TEST(Pcp, MalformedResponsesAreRefused) {
  const Bytes good = cat({{2, 0x81, 0, 0, 0, 0, 0x1c, 0x20, 0, 0, 0, 1}, Bytes(12, 0), kNonceBytes,
                          {17, 0, 0, 0, 0x9c, 0x40, 0x9c, 0x40}, mapped4(11, 11, 0, 1)});
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const std::vector<std::pair<std::string, Bytes>> cases{
      {"shorter than a header", Bytes(good.begin(), good.begin() + 20)},
      {"MAP answer without its payload", Bytes(good.begin(), good.begin() + 24 + 32)},
      {"not a multiple of four", with([](Bytes& b) { b.push_back(0); })},
      {"over 1100 bytes", with([](Bytes& b) { b.resize(1104, 0); })},
      {"version 1", with([](Bytes& b) { b[0] = 1; })},
      {"a request (R bit clear)", with([](Bytes& b) { b[1] = 0x01; })},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(pcp::Response::parse(bytes));
  }
  EXPECT_TRUE(pcp::Response::parse(good));
}

TEST(Pcp, ResultCodes) {
  struct Case {
    std::uint8_t code;
    std::string name;
    bool transient;
  };
  const std::vector<Case> cases{
      {0, "SUCCESS", false},          {1, "UNSUPP_VERSION", false},        {2, "NOT_AUTHORIZED", false},
      {3, "MALFORMED_REQUEST", false}, {4, "UNSUPP_OPCODE", false},        {5, "UNSUPP_OPTION", false},
      {6, "MALFORMED_OPTION", false},  {7, "NETWORK_FAILURE", true},       {8, "NO_RESOURCES", true},
      {9, "UNSUPP_PROTOCOL", false},   {10, "USER_EX_QUOTA", true},        {11, "CANNOT_PROVIDE_EXTERNAL", true},
      {12, "ADDRESS_MISMATCH", false}, {13, "EXCESSIVE_REMOTE_PEERS", false}, {99, "result 99", false},
  };
  for (const auto& c : cases) {
    const auto code = static_cast<pcp::ResultCode>(c.code);
    EXPECT_EQ(pcp::to_string(code), c.name);
    EXPECT_EQ(pcp::is_transient(code), c.transient) << c.name;
  }
}

TEST(Pcp, AddressFields) {
  const auto v4 = net::IpAddress::v4({198, 51, 100, 7});
  const auto field = pcp::to_field(v4);
  EXPECT_EQ(Bytes(field.begin(), field.end()), mapped4(198, 51, 100, 7));
  EXPECT_EQ(pcp::from_field(field), v4);
  const auto v6 = net::IpAddress::parse("2001:db8::1").value();
  EXPECT_EQ(pcp::from_field(pcp::to_field(v6)), v6);
}

// RFC 6886 §3.2 (external address), §3.3 (mapping), §3.4 (deletion).
TEST(NatPmp, RequestLayout) {
  EXPECT_EQ(natpmp::external_address_request(), (Bytes{0, 0}));
  struct Case {
    std::string name;
    natpmp::MapRequest request;
    Bytes bytes;
  };
  const std::vector<Case> cases{
      {"UDP mapping", {natpmp::Opcode::map_udp, 40000, 40000, 7200}, {0, 1, 0, 0, 0x9c, 0x40, 0x9c, 0x40, 0, 0, 0x1c, 0x20}},
      {"delete: lifetime 0, no suggested port", {natpmp::Opcode::map_udp, 40000, 0, 0}, {0, 1, 0, 0, 0x9c, 0x40, 0, 0, 0, 0, 0, 0}},
      {"TCP mapping", {natpmp::Opcode::map_tcp, 80, 8080, 3600}, {0, 2, 0, 0, 0, 80, 0x1f, 0x90, 0, 0, 0x0e, 0x10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.emit(), c.bytes);
    auto back = natpmp::MapRequest::parse(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.request);
  }
}

TEST(NatPmp, ResponseLayout) {
  struct Case {
    std::string name;
    Bytes bytes;
    natpmp::Response response;
  };
  const std::vector<Case> cases{
      {"external address",
       {0, 128, 0, 0, 0, 0, 0x01, 0x00, 11, 11, 0, 1},
       {.opcode = natpmp::Opcode::external_address, .seconds_since_start = 256,
        .external_ip = net::IpAddress::v4({11, 11, 0, 1})}},
      {"UDP mapping",
       {0, 129, 0, 0, 0, 0, 0, 9, 0x9c, 0x40, 0x9c, 0x41, 0, 0, 0x1c, 0x20},
       {.opcode = natpmp::Opcode::map_udp, .seconds_since_start = 9, .internal_port = 40000, .external_port = 40001,
        .lifetime = 7200}},
      {"refused, in 8 bytes",
       {0, 129, 0, 2, 0, 0, 0, 9},
       {.opcode = natpmp::Opcode::map_udp, .result = natpmp::ResultCode::not_authorized, .seconds_since_start = 9}},
      {"a PCP request answered by a NAT-PMP gateway",
       {0, 129, 0, 1, 0, 0, 0, 9},
       {.opcode = natpmp::Opcode::map_udp, .result = natpmp::ResultCode::unsupported_version, .seconds_since_start = 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = natpmp::Response::parse(c.bytes);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.response);
    EXPECT_EQ(c.response.emit(), c.bytes);
  }
  const std::vector<std::pair<std::string, Bytes>> bad{
      {"7 bytes", {0, 129, 0, 0, 0, 0, 0}},
      {"version 2", {2, 129, 0, 0, 0, 0, 0, 9, 0x9c, 0x40, 0x9c, 0x41, 0, 0, 0x1c, 0x20}},
      {"a request", {0, 1, 0, 0, 0x9c, 0x40, 0x9c, 0x40, 0, 0, 0x1c, 0x20}},
      {"success cut short", {0, 129, 0, 0, 0, 0, 0, 9, 0x9c, 0x40, 0x9c, 0x41}},
      {"unknown opcode", {0, 131, 0, 0, 0, 0, 0, 9}},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(natpmp::Response::parse(bytes));
  }
}

TEST(NatPmp, ResultCodes) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases{
      {0, "Success"}, {1, "Unsupported Version"}, {2, "Not Authorized/Refused"}, {3, "Network Failure"},
      {4, "Out of resources"}, {5, "Unsupported opcode"}, {6, "result 6"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(natpmp::to_string(static_cast<natpmp::ResultCode>(code)), name);
}

TEST(Epoch, RestartsAreTold) {
  struct Case {
    std::string name;
    EpochWatch::Rule rule;
    std::uint32_t before;
    int client_seconds;  // passed between the two answers
    std::uint32_t after;
    bool lost;
  };
  using R = EpochWatch::Rule;
  const std::vector<Case> cases{
      {"PCP: clocks in step", R::pcp, 1000, 100, 1100, false},
      {"PCP: a second back is jitter", R::pcp, 1000, 0, 999, false},
      {"PCP: two seconds back", R::pcp, 1000, 0, 998, true},
      {"PCP: restarted, epoch small again", R::pcp, 1000, 100, 40, true},
      {"PCP: server ran far ahead", R::pcp, 1000, 100, 1300, true},
      {"PCP: server fell far behind", R::pcp, 1000, 3600, 1100, true},
      {"PCP: within a sixteenth", R::pcp, 1000, 3600, 1000 + 3600 - 200, false},
      {"NAT-PMP: clocks in step", R::natpmp, 500, 60, 560, false},
      {"NAT-PMP: 7/8 of the time is enough", R::natpmp, 500, 80, 500 + 70, false},
      {"NAT-PMP: less than 7/8 minus 2 s", R::natpmp, 500, 80, 500 + 67, true},
      {"NAT-PMP: restarted", R::natpmp, 500, 10, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EpochWatch watch(c.rule);
    const TimePoint t0{};
    EXPECT_FALSE(watch.lost_state(t0, c.before));
    EXPECT_EQ(watch.lost_state(t0 + seconds(c.client_seconds), c.after), c.lost);
  }
}

}  // namespace
}  // namespace parlox::portmap
