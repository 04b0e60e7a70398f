/*
 * Builds PCP datagrams from values and reads them back. Incoming bytes first pass a size check,
 * then a check of version and kind, and only then are fields read at fixed offsets, so the
 * accessors rely on those checks having been made. Response::parse goes through ResponseView,
 * which holds the rules for an acceptable answer. The emit methods append fields strictly in wire
 * order, so they and the offset constants must change together.
 */
#include "portmap/pcp.hpp"

#include <algorithm>
#include <string>

#include "ice/wire.hpp"

namespace parlox::portmap::pcp {
namespace {

namespace wire = ice::wire;

void put_zeros(std::vector<std::uint8_t>& out, std::size_t n) { out.insert(out.end(), n, 0); }

// Offsets in the common header and in the MAP payload (RFC 6887 §7.1, §7.2, §11.1).
constexpr std::size_t kLifetimeAt = 4;
constexpr std::size_t kClientAt = 8;
// The same offset as the client address: a request carries a 16-byte address here, while an answer
// carries the 4-byte epoch and then 12 reserved bytes.
constexpr std::size_t kEpochAt = 8;
// The MAP payload follows the 24-byte header: the nonce fills bytes 24 to 35, the protocol is byte
// 36, the ports are at 40 and 42, and the external address fills 44 to 59, for 60 bytes in all.
constexpr std::size_t kNonceAt = kHeaderSize;
constexpr std::size_t kProtocolAt = kHeaderSize + 12;
constexpr std::size_t kInternalPortAt = kHeaderSize + 16;
constexpr std::size_t kExternalPortAt = kHeaderSize + 18;
constexpr std::size_t kExternalAt = kHeaderSize + 20;
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error malformed(std::string what) { return Error("pcp: " + what); }

// Accepts a multiple of 4 from at_least to 1100. With at_least 60, lengths 60 and 64 pass, 62
// fails and 1104 is too long. Callers depend on the lower bound for the reads that follow.
Result<void> check_size(net::Bytes datagram, std::size_t at_least) {
  if (datagram.size() < at_least) return fail_with(malformed("message of " + std::to_string(datagram.size()) + " bytes"));
  if (datagram.size() > kMaxMessage || datagram.size() % 4 != 0) {
    return fail_with(malformed("message of " + std::to_string(datagram.size()) + " bytes"));
  }
  return {};
}

void put_field(std::vector<std::uint8_t>& out, const net::IpAddress& ip) {
  const auto field = to_field(ip);
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

std::string to_string(ResultCode code) {
  switch (code) {
    case ResultCode::success: return "SUCCESS";
    case ResultCode::unsupp_version: return "UNSUPP_VERSION";
    case ResultCode::not_authorized: return "NOT_AUTHORIZED";
    case ResultCode::malformed_request: return "MALFORMED_REQUEST";
    case ResultCode::unsupp_opcode: return "UNSUPP_OPCODE";
    case ResultCode::unsupp_option: return "UNSUPP_OPTION";
    case ResultCode::malformed_option: return "MALFORMED_OPTION";
    case ResultCode::network_failure: return "NETWORK_FAILURE";
    case ResultCode::no_resources: return "NO_RESOURCES";
    case ResultCode::unsupp_protocol: return "UNSUPP_PROTOCOL";
    case ResultCode::user_ex_quota: return "USER_EX_QUOTA";
    case ResultCode::cannot_provide_external: return "CANNOT_PROVIDE_EXTERNAL";
    case ResultCode::address_mismatch: return "ADDRESS_MISMATCH";
    case ResultCode::excessive_remote_peers: return "EXCESSIVE_REMOTE_PEERS";
  }
  // ResponseView::result casts whatever byte arrived, so a value outside the enum can get here;
  // 200 gives "result 200".
  return "result " + std::to_string(static_cast<unsigned>(code));
}

// "Short lifetime error": NETWORK_FAILURE, NO_RESOURCES, USER_EX_QUOTA and
// CANNOT_PROVIDE_EXTERNAL say the server may grant the request later.
bool is_transient(ResultCode code) {
  return code == ResultCode::network_failure || code == ResultCode::no_resources ||
         code == ResultCode::user_ex_quota || code == ResultCode::cannot_provide_external;
}

std::array<std::uint8_t, 16> to_field(const net::IpAddress& ip) {
  std::array<std::uint8_t, 16> field{};
  if (ip.family == net::Family::v6) return ip.bytes;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), field.begin());
  std::copy(ip.bytes.begin(), ip.bytes.begin() + 4, field.begin() + 12);
  return field;
}

// The field must hold 16 bytes, which callers ensure by checking the size before they take the
// subspan. The prefix alone decides the family, so an IPv6 address of the mapped form comes back
// as IPv4.
net::IpAddress from_field(net::Bytes field) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(field.begin(), field.begin() + 16, bytes.begin());
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    return net::IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  return net::IpAddress::v6(bytes);
}

net::IpAddress any_address(net::Family family) {
  return family == net::Family::v4 ? net::IpAddress::v4({0, 0, 0, 0}) : net::IpAddress::v6({});
}

std::vector<std::uint8_t> MapRequest::emit() const {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + kMapPayloadSize);
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(Opcode::map));
  put_zeros(out, 2);
  wire::put_u32(out, lifetime);
  put_field(out, client);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.push_back(protocol);
  put_zeros(out, 3);
  wire::put_u16(out, internal_port);
  wire::put_u16(out, suggested_external_port);
  put_field(out, suggested_external);
  return out;
}

// The size test must stay first, since even the version byte is read on the strength of it. Bytes
// past 60 are ignored. The opcode is compared as a whole byte, so an answer, which has its top bit
// set, is refused too.
Result<MapRequest> MapRequest::parse(net::Bytes datagram) {
  if (auto r = check_size(datagram, kHeaderSize + kMapPayloadSize); !r) return fail_with(r.error());
  if (datagram[0] != kVersion) return fail_with(malformed("version " + std::to_string(datagram[0])));
  if (datagram[1] != static_cast<std::uint8_t>(Opcode::map)) return fail_with(malformed("not a MAP request"));
  MapRequest r;
  r.lifetime = wire::read_u32(datagram, kLifetimeAt);
  r.client = from_field(datagram.subspan(kClientAt, 16));
  std::copy_n(datagram.begin() + kNonceAt, r.nonce.size(), r.nonce.begin());
  r.protocol = datagram[kProtocolAt];
  r.internal_port = wire::read_u16(datagram, kInternalPortAt);
  r.suggested_external_port = wire::read_u16(datagram, kExternalPortAt);
  r.suggested_external = from_field(datagram.subspan(kExternalAt, 16));
  return r;
}

// Only the header is required at first, because an answer with another opcode, such as ANNOUNCE,
// may end there.
Result<ResponseView> ResponseView::check(net::Bytes datagram) {
  if (auto r = check_size(datagram, kHeaderSize); !r) return fail_with(r.error());
  if (datagram[0] != kVersion) return fail_with(malformed("version " + std::to_string(datagram[0])));
  if ((datagram[1] & kResponseBit) == 0) return fail_with(malformed("request where an answer was due"));
  ResponseView view(datagram);
  // The result code plays no part here: a MAP answer that reports an error must carry the payload
  // too, so the MAP accessors can be used on it as well.
  if (view.opcode() == Opcode::map && datagram.size() < kHeaderSize + kMapPayloadSize) {
    return fail_with(malformed("MAP answer of " + std::to_string(datagram.size()) + " bytes"));
  }
  return view;
}

std::uint32_t ResponseView::lifetime() const { return wire::read_u32(bytes_, kLifetimeAt); }
std::uint32_t ResponseView::epoch() const { return wire::read_u32(bytes_, kEpochAt); }

Nonce ResponseView::nonce() const {
  Nonce n{};
  std::copy_n(bytes_.begin() + kNonceAt, n.size(), n.begin());
  return n;
}

std::uint16_t ResponseView::internal_port() const { return wire::read_u16(bytes_, kInternalPortAt); }

net::Endpoint ResponseView::external() const {
  return {from_field(bytes_.subspan(kExternalAt, 16)), wire::read_u16(bytes_, kExternalPortAt)};
}

Result<Response> Response::parse(net::Bytes datagram) {
  auto view = ResponseView::check(datagram);
  if (!view) return fail_with(view.error());
  Response r{view->opcode(), view->result(), view->lifetime(), view->epoch(), std::nullopt};
  // The MAP accessors read past the header, so they may be called only when has_map is true.
  if (view->has_map()) r.map = MapAnswer{view->nonce(), view->protocol(), view->internal_port(), view->external()};
  return r;
}

// The presence of map, not the opcode, decides whether the payload is written. Set both together:
// a MAP opcode without it gives 24 bytes, which ResponseView::check refuses.
std::vector<std::uint8_t> Response::emit() const {
  std::vector<std::uint8_t> out;
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(kResponseBit | static_cast<std::uint8_t>(opcode)));
  put_zeros(out, 1);
  out.push_back(static_cast<std::uint8_t>(result));
  wire::put_u32(out, lifetime);
  wire::put_u32(out, epoch);
  // Reserved bytes that complete the header: 12 written so far plus 12 make 24, so the nonce
  // starts at kNonceAt.
  put_zeros(out, 12);
  if (map) {
    out.insert(out.end(), map->nonce.begin(), map->nonce.end());
    out.push_back(map->protocol);
    put_zeros(out, 3);
    wire::put_u16(out, map->internal_port);
    wire::put_u16(out, map->external.port);
    put_field(out, map->external.ip);
  }
  return out;
}

}  // namespace parlox::portmap::pcp
