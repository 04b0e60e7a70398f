#include "wireguard/addresses.hpp"

#include <charconv>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace parlox::wireguard {
namespace {

std::optional<unsigned> parse_number(std::string_view text, unsigned max) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() > 45) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.family = Family::v4;
  } else {
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.family = Family::v6;
  }
  return ip;
}

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> b) {
  IpAddress ip;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

std::string IpAddress::to_string() const {
  char buf[64] = {};
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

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

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = parse_number(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto ip = IpAddress::parse(host);
  // An IPv6 address needs its brackets, an IPv4 address must not have them.
  if (!ip || bracketed != (ip->family == IpAddress::Family::v6)) return std::nullopt;
  return Endpoint{*ip, static_cast<std::uint16_t>(*port)};
}

std::string Endpoint::to_string() const {
  const std::string host = address.family == IpAddress::Family::v6 ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(port);
}

std::array<std::uint8_t, 18> Endpoint::identity() const {
  std::array<std::uint8_t, 18> out{};
  if (address.family == IpAddress::Family::v4) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::copy_n(address.bytes.begin(), 4, out.begin() + 12);
  } else {
    std::copy(address.bytes.begin(), address.bytes.end(), out.begin());
  }
  out[16] = static_cast<std::uint8_t>(port);
  out[17] = static_cast<std::uint8_t>(port >> 8);
  return out;
}

std::optional<IpHeader> IpHeader::parse(Bytes packet) {
  if (packet.empty()) return std::nullopt;
  IpHeader h;
  switch (packet[0] >> 4) {
    case 4:
      if (packet.size() < 20) return std::nullopt;
      h.source.family = h.destination.family = IpAddress::Family::v4;
      std::copy_n(packet.begin() + 12, 4, h.source.bytes.begin());
      std::copy_n(packet.begin() + 16, 4, h.destination.bytes.begin());
      h.total_length = std::size_t{packet[2]} << 8 | packet[3];
      // A total length shorter than the header itself is not a packet.
      if ((packet[0] & 0x0f) < 5 || h.total_length < std::size_t{(packet[0] & 0x0fu) * 4u}) return std::nullopt;
      return h;
    case 6:
      if (packet.size() < 40) return std::nullopt;
      h.source.family = h.destination.family = IpAddress::Family::v6;
      std::copy_n(packet.begin() + 8, 16, h.source.bytes.begin());
      std::copy_n(packet.begin() + 24, 16, h.destination.bytes.begin());
      h.total_length = 40 + (std::size_t{packet[4]} << 8 | packet[5]);
      return h;
    default:
      return std::nullopt;
  }
}

}  // namespace parlox::wireguard
