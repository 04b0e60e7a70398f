// PCP, the Port Control Protocol (RFC 6887): the MAP request and its answer, and the
// ANNOUNCE a server sends after it restarts.
//
// As for every wire format here, a checked view and a plain value: `ResponseView::check`
// checks a datagram once (size, version, the answer bit, the MAP payload's length), after
// which no accessor can fail; `Response` and `MapRequest` are values with `parse`/`emit`.
// Addresses travel as 128 bits, an IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d).
// Options are neither sent nor read: a MAP without options asks for a plain mapping, and
// an answer's options are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net/bytes.hpp"
#include "base/net/endpoint.hpp"

namespace parlox::portmap::pcp {

// "PCP Server ... listens on port 5351"
constexpr std::uint16_t kServerPort = 5351;
constexpr std::uint8_t kVersion = 2;
// "The R bit ... 1 for responses"
constexpr std::uint8_t kResponseBit = 0x80;
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kMapPayloadSize = 36;
// "PCP messages MUST be a multiple of 4 octets ... MUST NOT exceed 1100 octets"
constexpr std::size_t kMaxMessage = 1100;
// IANA protocol number of UDP: the only protocol we map.
constexpr std::uint8_t kProtocolUdp = 17;

enum class Opcode : std::uint8_t { announce = 0, map = 1, peer = 2 };

enum class ResultCode : std::uint8_t {
  success = 0,
  unsupp_version = 1,
  not_authorized = 2,
  malformed_request = 3,
  unsupp_opcode = 4,
  unsupp_option = 5,
  malformed_option = 6,
  network_failure = 7,
  no_resources = 8,
  unsupp_protocol = 9,
  user_ex_quota = 10,
  cannot_provide_external = 11,
  address_mismatch = 12,
  excessive_remote_peers = 13,
};
// "UNSUPP_VERSION", "NOT_AUTHORIZED", ...; "result 14" for codes the RFC does not name.
std::string to_string(ResultCode code);
// Whether asking again later may succeed: the RFC's short-lifetime errors.
bool is_transient(ResultCode code);

using Nonce = std::array<std::uint8_t, 12>;

// 128-bit address fields.
std::array<std::uint8_t, 16> to_field(const net::IpAddress& ip);
net::IpAddress from_field(net::Bytes field);
// "no preference" for the suggested external address: ::ffff:0.0.0.0 for IPv4, :: for IPv6.
net::IpAddress any_address(net::Family family);

struct MapRequest {
  std::uint32_t lifetime = 0;  // seconds; 0 deletes the mapping
  net::IpAddress client;       // the request's own source address
  Nonce nonce{};
  std::uint8_t protocol = kProtocolUdp;
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_external_port = 0;
  net::IpAddress suggested_external;  // any_address() for none

  std::vector<std::uint8_t> emit() const;
  // For the router side of tests.
  static Result<MapRequest> parse(net::Bytes datagram);
  friend bool operator==(const MapRequest&, const MapRequest&) = default;
};

class ResponseView {
 public:
  static Result<ResponseView> check(net::Bytes datagram);

  Opcode opcode() const { return static_cast<Opcode>(bytes_[1] & ~kResponseBit); }
  ResultCode result() const { return static_cast<ResultCode>(bytes_[3]); }
  std::uint32_t lifetime() const;
  std::uint32_t epoch() const;
  bool has_map() const { return opcode() == Opcode::map; }
  // MAP only.
  Nonce nonce() const;
  std::uint8_t protocol() const { return bytes_[kHeaderSize + 12]; }
  std::uint16_t internal_port() const;
  net::Endpoint external() const;

 private:
  explicit ResponseView(net::Bytes bytes) : bytes_(bytes) {}
  net::Bytes bytes_;
};

struct MapAnswer {
  Nonce nonce{};
  std::uint8_t protocol = kProtocolUdp;
  std::uint16_t internal_port = 0;
  net::Endpoint external;
  friend bool operator==(const MapAnswer&, const MapAnswer&) = default;
};

struct Response {
  Opcode opcode = Opcode::map;
  ResultCode result = ResultCode::success;
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  std::optional<MapAnswer> map;  // with opcode map

  static Result<Response> parse(net::Bytes datagram);
  // For the router side of tests.
  std::vector<std::uint8_t> emit() const;
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace parlox::portmap::pcp
