// STUN and TURN server URIs (RFC 7064, RFC 7065):
//
//   stun:host[:port]  stuns:host[:port]
//   turn:host[:port][?transport=udp|tcp]  turns:host[:port][?transport=udp|tcp]
//
// The host is a name, an IPv4 address or an IPv6 address in brackets. The default port is
// 3478, 5349 for the secure schemes; the default transport is UDP, TCP for "turns".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ice/candidate.hpp"

namespace parlox::ice {

enum class UriScheme : std::uint8_t { stun, stuns, turn, turns };

struct ServerUri {
  UriScheme scheme = UriScheme::stun;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  Transport transport = Transport::udp;
  std::string username;
  std::string password;  // never logged

  bool is_turn() const { return scheme == UriScheme::turn || scheme == UriScheme::turns; }
  bool secure() const { return scheme == UriScheme::stuns || scheme == UriScheme::turns; }
  // "turn:198.51.100.1:3478?transport=udp", without the credentials.
  std::string text() const;
};

Result<ServerUri> parse_server_uri(std::string_view text);

}  // namespace parlox::ice
