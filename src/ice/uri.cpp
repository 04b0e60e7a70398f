/*
 * Turns STUN and TURN URI text into a ServerUri and back, and derives from scheme and transport
 * what carries the messages. The parser works from the outside in: the scheme sets a default port
 * and transport, the query may replace the transport, and what remains is split into host and port
 * and checked. The first problem ends the parse with an error, so a partly filled ServerUri is not
 * returned. Username and password are left empty, since the text carries neither.
 */
#include "ice/uri.hpp"

#include <charconv>

#include "base/net/endpoint.hpp"

namespace parlox::ice {
namespace {

constexpr std::uint16_t kDefaultPort = 3478;
constexpr std::uint16_t kDefaultSecurePort = 5349;

// Folds ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 3986 reg-name, without percent-encoding, which no server name needs.
bool is_reg_name(std::string_view host) {
  // An empty host passes this loop; parse_server_uri rejects it afterwards as missing.
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

Result<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing characters, as in "80x", and the length limit rejects zero
  // padding beyond five digits: "00080" gives 80, "000080" fails.
  if (text.empty() || text.size() > 5 || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return fail_with("invalid port");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view to_string(ServerTransport transport) {
  switch (transport) {
    case ServerTransport::udp: return "UDP";
    case ServerTransport::tcp: return "TCP";
    case ServerTransport::tls: return "TLS";
    case ServerTransport::dtls: return "DTLS";
  }
  return "unknown";
}

ServerTransport ServerUri::server_transport() const {
  if (transport == Transport::udp) return secure() ? ServerTransport::dtls : ServerTransport::udp;
  return secure() ? ServerTransport::tls : ServerTransport::tcp;
}

std::string ServerUri::text() const {
  static constexpr std::string_view names[] = {"stun", "stuns", "turn", "turns"};
  // Indexed by the enumerator's value, so the names must stay in the order of UriScheme.
  std::string out(names[static_cast<int>(scheme)]);
  out += ":" + net::join_host_port(host, std::to_string(port));
  // The transport is written even when it is the default: "turn:host" comes back as
  // "turn:host:3478?transport=udp".
  if (is_turn()) out += transport == Transport::udp ? "?transport=udp" : "?transport=tcp";
  return out;
}

Result<ServerUri> parse_server_uri(std::string_view text) {
  ServerUri uri;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail_with("missing scheme");
  const auto scheme = lower(text.substr(0, colon));
  if (scheme == "stun") {
    uri.scheme = UriScheme::stun;
  } else if (scheme == "stuns") {
    uri.scheme = UriScheme::stuns;
  } else if (scheme == "turn") {
    uri.scheme = UriScheme::turn;
  } else if (scheme == "turns") {
    uri.scheme = UriScheme::turns;
  } else {
    return fail_with("unknown scheme " + quote(text.substr(0, colon)));
  }
  // Depends on the scheme alone: "turns:host?transport=udp" changes the transport later but keeps
  // 5349.
  uri.port = uri.secure() ? kDefaultSecurePort : kDefaultPort;
  // The secure schemes mean TLS unless a query says otherwise.
  uri.transport = uri.secure() ? Transport::tcp : Transport::udp;

  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) return fail_with("unexpected \"//\" after the scheme");
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const auto query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!uri.is_turn()) return fail_with("a STUN URI takes no query");
    constexpr std::string_view key = "transport=";
    // substr clamps to a short query, so an empty one, as in "turn:host?", fails here too. Past
    // this check the query holds the whole key, which keeps the next substr in range.
    if (lower(query.substr(0, key.size())) != key) return fail_with("invalid query " + quote(query));
    const auto value = lower(query.substr(key.size()));
    if (value == "udp") {
      uri.transport = Transport::udp;
    } else if (value == "tcp") {
      uri.transport = Transport::tcp;
    } else {
      return fail_with("invalid transport " + quote(query.substr(key.size())));
    }
  }

  std::string_view host = rest;
  std::string_view port_text;
  bool has_port = false;
  if (auto parts = net::split_host_port(rest)) {
    host = parts->host;
    port_text = parts->port;
    has_port = true;
  } else if (rest.starts_with('[') && rest.ends_with(']')) {
    host = rest.substr(1, rest.size() - 2);
  } else if (const auto c = rest.find(':'); c != std::string_view::npos && !rest.starts_with('[')) {
    // More colons than one: what follows the first cannot be a port.
    host = rest.substr(0, c);
    port_text = rest.substr(c + 1);
    has_port = true;
  }
  uri.host = std::string(host);
  if (rest.starts_with('[')) {
    // Equal sizes mean no branch above took the brackets off, as with "[::1", which has no closing
    // one.
    if (host.size() == rest.size()) return fail_with("invalid host");
    if (!net::IpAddress::parse(host) || host.find(':') == std::string_view::npos) return fail_with("invalid IPv6 address");
    if (has_port && port_text.empty()) return fail_with("invalid port");
  } else {
    // A colon with nothing after it, as in "turn:host:", is an error and does not fall back to the
    // default port.
    if (has_port && port_text.empty()) return fail_with("invalid port");
    if (!is_reg_name(host)) return fail_with("invalid host");
  }
  if (uri.host.empty()) return fail_with("missing host");
  if (!port_text.empty()) {
    auto port = parse_port(port_text);
    if (!port) return fail_with(port.error());
    uri.port = *port;
  }
  return uri;
}

}  // namespace parlox::ice
