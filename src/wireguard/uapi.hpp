// The "set" operation of WireGuard's cross-platform configuration protocol: "key=value"
// lines, device keys first, then for each peer a "public_key" line followed by that peer's
// keys. The whole text is parsed and checked first and applied only when every line is
// good, so a bad line leaves the device as it was.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "wireguard/device.hpp"

namespace parlox::wireguard {

struct PeerChange {
  PublicKey public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<SecretKey> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> persistent_keepalive_seconds;
  bool replace_allowed_ips = false;
  std::vector<Prefix> allowed_ips;
};

struct SetOperation {
  std::optional<SecretKey> private_key;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerChange> peers;
};

// Errors read "uapi: line N: ..." and name the offending key; the caller says what was
// being configured.
Result<SetOperation> parse_set(std::string_view text);
// Applies a parsed operation; `now` and `sink` serve the keepalive that a newly set
// persistent keepalive interval sends at once.
void apply_set(Device& device, const SetOperation& op, TimePoint now, Sink& sink);

}  // namespace parlox::wireguard
