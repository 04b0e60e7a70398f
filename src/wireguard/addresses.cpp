#include "wireguard/addresses.hpp"

#include <charconv>

namespace parlox::wireguard {
namespace {

std::optional<unsigned> parse_number(std::string_view text, unsigned max) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Prefix> Prefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto ip = IpAddress::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const auto length = parse_number(text.substr(slash + 1), ip->bit_length());
  if (!length) return std::nullopt;
  Prefix p{*ip, *length};
  for (unsigned bit = *length; bit < ip->bit_length(); ++bit) {
    p.address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return p;
}

bool Prefix::contains(const IpAddress& ip) const {
  if (ip.family != address.family) return false;
  const unsigned whole = length / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (ip.bytes[i] != address.bytes[i]) return false;
  }
  const unsigned rest = length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xffu << (8 - rest));
  return (ip.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

std::string Prefix::to_string() const { return address.to_string() + "/" + std::to_string(length); }

std::array<std::uint8_t, 18> identity_of(const Endpoint& endpoint) {
  std::array<std::uint8_t, 18> out{};
  const IpAddress& ip = endpoint.ip;
  if (ip.family == net::Family::v4) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::copy_n(ip.bytes.begin(), 4, out.begin() + 12);
  } else {
    std::copy(ip.bytes.begin(), ip.bytes.end(), out.begin());
  }
  out[16] = static_cast<std::uint8_t>(endpoint.port);
  out[17] = static_cast<std::uint8_t>(endpoint.port >> 8);
  return out;
}

std::optional<IpHeader> IpHeader::parse(Bytes packet) {
  if (packet.empty()) return std::nullopt;
  IpHeader h;
  switch (packet[0] >> 4) {
    case 4:
      if (packet.size() < 20) return std::nullopt;
      h.source.family = h.destination.family = net::Family::v4;
      std::copy_n(packet.begin() + 12, 4, h.source.bytes.begin());
      std::copy_n(packet.begin() + 16, 4, h.destination.bytes.begin());
      h.total_length = std::size_t{packet[2]} << 8 | packet[3];
      // A total length shorter than the header itself is not a packet.
      if ((packet[0] & 0x0f) < 5 || h.total_length < std::size_t{(packet[0] & 0x0fu) * 4u}) return std::nullopt;
      return h;
    case 6:
      if (packet.size() < 40) return std::nullopt;
      h.source.family = h.destination.family = net::Family::v6;
      std::copy_n(packet.begin() + 8, 16, h.source.bytes.begin());
      std::copy_n(packet.begin() + 24, 16, h.destination.bytes.begin());
      h.total_length = 40 + (std::size_t{packet[4]} << 8 | packet[5]);
      return h;
    default:
      return std::nullopt;
  }
}

}  // namespace parlox::wireguard
