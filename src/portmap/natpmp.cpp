/*
 * Turns NAT-PMP requests and answers into bytes and back. Incoming answers go through
 * ResponseView::check, which settles version, opcode and length, before Response::parse reads
 * fields at fixed offsets. An answer that reports an error carries only the common header, so the
 * fields behind it are read and written on success alone.
 */
#include "portmap/natpmp.hpp"

#include "ice/wire.hpp"

namespace parlox::portmap::natpmp {
namespace {

namespace wire = ice::wire;

void put_zeros(std::vector<std::uint8_t>& out, std::size_t n) { out.insert(out.end(), n, 0); }

Error malformed(const std::string& what) { return Error("nat-pmp: " + what); }

bool is_map(Opcode op) { return op == Opcode::map_udp || op == Opcode::map_tcp; }

}  // namespace

std::string to_string(ResultCode code) {
  switch (code) {
    case ResultCode::success: return "Success";
    case ResultCode::unsupported_version: return "Unsupported Version";
    case ResultCode::not_authorized: return "Not Authorized/Refused";
    case ResultCode::network_failure: return "Network Failure";
    case ResultCode::out_of_resources: return "Out of resources";
    case ResultCode::unsupported_opcode: return "Unsupported opcode";
  }
  // A code outside the list, which a router may send, is shown by its number.
  return "result " + std::to_string(static_cast<unsigned>(code));
}

std::vector<std::uint8_t> external_address_request() {
  return {kVersion, static_cast<std::uint8_t>(Opcode::external_address)};
}

// The layout adds up to 12 bytes: version, opcode, two reserved zeros, two ports of 2 bytes and a
// lifetime of 4. MapRequest::parse accepts exactly this length.
std::vector<std::uint8_t> MapRequest::emit() const {
  std::vector<std::uint8_t> out;
  out.reserve(12);
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(opcode));
  put_zeros(out, 2);
  wire::put_u16(out, internal_port);
  wire::put_u16(out, suggested_external_port);
  wire::put_u32(out, lifetime);
  return out;
}

Result<MapRequest> MapRequest::parse(net::Bytes datagram) {
  // The size is tested first, so the reads of bytes 0 and 1 cannot run past a short datagram.
  if (datagram.size() != 12 || datagram[0] != kVersion || !is_map(static_cast<Opcode>(datagram[1]))) {
    return fail_with(malformed("not a mapping request"));
  }
  return MapRequest{static_cast<Opcode>(datagram[1]), wire::read_u16(datagram, 4), wire::read_u16(datagram, 6),
                    wire::read_u32(datagram, 8)};
}

// The only length check for the accessors below, which read without testing. The common header is
// required first, because the opcode and result read from it decide how much more must follow.
// Extra bytes at the end are accepted.
Result<ResponseView> ResponseView::check(net::Bytes datagram) {
  if (datagram.size() < kErrorSize) return fail_with(malformed("answer of " + std::to_string(datagram.size()) + " bytes"));
  if (datagram[0] != kVersion) return fail_with(malformed("version " + std::to_string(datagram[0])));
  if (datagram[1] < kResponseBit) return fail_with(malformed("request where an answer was due"));
  ResponseView view(datagram);
  const auto op = view.opcode();
  if (op != Opcode::external_address && !is_map(op)) {
    return fail_with(malformed("answer with opcode " + std::to_string(datagram[1])));
  }
  // An error answer may stop after the header, so the longer size is demanded only on success.
  if (view.result() == ResultCode::success) {
    const auto need = op == Opcode::external_address ? kAddressAnswerSize : kMapAnswerSize;
    if (datagram.size() < need) return fail_with(malformed("answer of " + std::to_string(datagram.size()) + " bytes"));
  }
  return view;
}

ResultCode ResponseView::result() const { return static_cast<ResultCode>(wire::read_u16(bytes_, 2)); }
std::uint32_t ResponseView::seconds_since_start() const { return wire::read_u32(bytes_, 4); }
// Bytes 8 to 11 have two meanings: the outside address in an address answer, the internal and
// external port in a mapping answer. Check the opcode and a successful result before using this or
// the accessors below.
net::IpAddress ResponseView::external_ip() const { return net::IpAddress::v4({bytes_[8], bytes_[9], bytes_[10], bytes_[11]}); }
std::uint16_t ResponseView::internal_port() const { return wire::read_u16(bytes_, 8); }
std::uint16_t ResponseView::external_port() const { return wire::read_u16(bytes_, 10); }
std::uint32_t ResponseView::lifetime() const { return wire::read_u32(bytes_, 12); }

Result<Response> Response::parse(net::Bytes datagram) {
  auto view = ResponseView::check(datagram);
  if (!view) return fail_with(view.error());
  Response r{.opcode = view->opcode(), .result = view->result(), .seconds_since_start = view->seconds_since_start()};
  // The remaining fields keep their defaults here, so callers must look at the result before using
  // them.
  if (r.result != ResultCode::success) return r;
  if (r.opcode == Opcode::external_address) {
    r.external_ip = view->external_ip();
  } else {
    r.internal_port = view->internal_port();
    r.external_port = view->external_port();
    r.lifetime = view->lifetime();
  }
  return r;
}

std::vector<std::uint8_t> Response::emit() const {
  std::vector<std::uint8_t> out;
  out.push_back(kVersion);
  // The response bit is added to the opcode of the request being answered; check rejects anything
  // below it as a request.
  out.push_back(static_cast<std::uint8_t>(kResponseBit + static_cast<std::uint8_t>(opcode)));
  wire::put_u16(out, static_cast<std::uint16_t>(result));
  wire::put_u32(out, seconds_since_start);
  // An error ends after 8 bytes: version, opcode, a result of 2 and the seconds of 4.
  if (result != ResultCode::success) return out;
  if (opcode == Opcode::external_address) {
    const auto ip = external_ip.value_or(net::IpAddress::v4({0, 0, 0, 0}));
    // An IPv4 address occupies the first four bytes of the array, and only those go on the wire.
    out.insert(out.end(), ip.bytes.begin(), ip.bytes.begin() + 4);
  } else {
    wire::put_u16(out, internal_port);
    wire::put_u16(out, external_port);
    wire::put_u32(out, lifetime);
  }
  return out;
}

}  // namespace parlox::portmap::natpmp
