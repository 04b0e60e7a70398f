// STUN and TURN server URIs (RFC 7064, RFC 7065):
//
//   stun:host[:port]  stuns:host[:port]
//   turn:host[:port][?transport=udp|tcp]  turns:host[:port][?transport=udp|tcp]
//
// The host is a name, an IPv4 address or an IPv6 address in brackets. The default port is
// 3478, 5349 for the secure schemes; the default transport is UDP, TCP (under TLS) for the
// secure ones. Scheme and query key are matched without regard to case, as URI schemes and
// ABNF literals are.
//
// How each form is reached:
//   stun:, turn:, turn:?transport=udp     UDP
//   turn:?transport=tcp                   TCP
//   turns:, turns:?transport=tcp, stuns:  TLS over TCP
//   turns:?transport=udp                  DTLS (RFC 7350), which we do not speak
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ice/candidate.hpp"

namespace parlox::ice {

enum class UriScheme : std::uint8_t { stun, stuns, turn, turns };

// What carries the messages to a server.
enum class ServerTransport : std::uint8_t { udp, tcp, tls, dtls };
// "UDP", "TCP", "TLS", "DTLS".
std::string_view to_string(ServerTransport transport);

struct ServerUri {
  UriScheme scheme = UriScheme::stun;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  Transport transport = Transport::udp;
  std::string username;
  std::string password;  // never logged

  bool is_turn() const { return scheme == UriScheme::turn || scheme == UriScheme::turns; }
  bool secure() const { return scheme == UriScheme::stuns || scheme == UriScheme::turns; }
  ServerTransport server_transport() const;
  // "turn:198.51.100.1:3478?transport=udp", without the credentials.
  std::string text() const;
};

Result<ServerUri> parse_server_uri(std::string_view text);

}  // namespace parlox::ice
