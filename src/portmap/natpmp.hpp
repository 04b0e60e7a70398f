// NAT-PMP (RFC 6886): the external address, a UDP mapping and its deletion, and the answers
// with the gateway's seconds since the start of its epoch.
//
// A checked view and a plain value, as for PCP: `ResponseView::check` checks a datagram
// once (version, the answer bit, the length its opcode and result need), after which no
// accessor can fail. An error answer may be as short as 8 bytes (the RFC's "Unsupported
// Version" answer is): only the result and the epoch are read from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/net/bytes.hpp"
#include "base/net/endpoint.hpp"

namespace parlox::portmap::natpmp {

// "the NAT gateway ... listens on UDP port 5351"
constexpr std::uint16_t kServerPort = 5351;
constexpr std::uint8_t kVersion = 0;
// "The response opcode is the request opcode plus 128."
constexpr std::uint8_t kResponseBit = 128;
constexpr std::size_t kErrorSize = 8;
constexpr std::size_t kAddressAnswerSize = 12;
constexpr std::size_t kMapAnswerSize = 16;

enum class Opcode : std::uint8_t { external_address = 0, map_udp = 1, map_tcp = 2 };

enum class ResultCode : std::uint16_t {
  success = 0,
  unsupported_version = 1,
  not_authorized = 2,  // "Not Authorized/Refused"
  network_failure = 3,
  out_of_resources = 4,
  unsupported_opcode = 5,
};
// "Unsupported Version", ...; "result 6" for codes the RFC does not name.
std::string to_string(ResultCode code);

// The two requests a client sends.
std::vector<std::uint8_t> external_address_request();
struct MapRequest {
  Opcode opcode = Opcode::map_udp;
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_external_port = 0;
  std::uint32_t lifetime = 0;  // seconds; 0 deletes the mapping

  std::vector<std::uint8_t> emit() const;
  // For the router side of tests.
  static Result<MapRequest> parse(net::Bytes datagram);
  friend bool operator==(const MapRequest&, const MapRequest&) = default;
};

class ResponseView {
 public:
  static Result<ResponseView> check(net::Bytes datagram);

  Opcode opcode() const { return static_cast<Opcode>(bytes_[1] - kResponseBit); }
  ResultCode result() const;
  std::uint32_t seconds_since_start() const;
  // A successful answer to an external-address request only.
  net::IpAddress external_ip() const;
  // A successful answer to a mapping request only.
  std::uint16_t internal_port() const;
  std::uint16_t external_port() const;
  std::uint32_t lifetime() const;

 private:
  explicit ResponseView(net::Bytes bytes) : bytes_(bytes) {}
  net::Bytes bytes_;
};

struct Response {
  Opcode opcode = Opcode::external_address;
  ResultCode result = ResultCode::success;
  std::uint32_t seconds_since_start = 0;
  // Filled on success, by opcode.
  std::optional<net::IpAddress> external_ip;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  std::uint32_t lifetime = 0;

  static Result<Response> parse(net::Bytes datagram);
  // For the router side of tests: the full length of a success, 8 bytes for an error.
  std::vector<std::uint8_t> emit() const;
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace parlox::portmap::natpmp
