#include "wireguard/uapi.hpp"

#include <charconv>
#include <span>
#include <string>

namespace parlox::wireguard {
namespace {

// Decodes 64 hex digits straight into `out`, so that a secret key is never held in a
// temporary that would be freed unwiped. On failure `out` holds part of the key: the caller
// drops it through a type that wipes.
bool parse_key_hex(std::string_view hex, std::span<std::uint8_t, kKeySize> out) {
  if (hex.size() != 2 * kKeySize) return false;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc{} || end != hex.data() + 2 * i + 2) return false;
  }
  return true;
}

// A secret key decoded in place in `slot`; the slot is emptied, and so wiped, when the text
// is not a key.
bool parse_secret_hex(std::string_view hex, std::optional<SecretKey>& slot) {
  slot.emplace();
  if (parse_key_hex(hex, slot->mutable_bytes())) return true;
  slot.reset();
  return false;
}

template <class N>
std::optional<N> parse_unsigned(std::string_view text) {
  N value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

class LineError {
 public:
  explicit LineError(std::size_t line) : line_(line) {}
  std::unexpected<Error> operator()(const std::string& what) const {
    return fail_with("uapi: line " + std::to_string(line_) + ": " + what);
  }

 private:
  std::size_t line_;
};

// Only "true" is meaningful for these flags; anything else is a mistake worth reporting.
Result<> expect_true(std::string_view key, std::string_view value, const LineError& error) {
  if (value != "true") return error(std::string(key) + " must be true, got " + quote(value));
  return {};
}

Result<> parse_device_key(SetOperation& op, std::string_view key, std::string_view value, const LineError& error) {
  if (key == "private_key") {
    if (!parse_secret_hex(value, op.private_key)) return error("invalid private_key: want 64 hex digits");
  } else if (key == "listen_port") {
    const auto port = parse_unsigned<std::uint16_t>(value);
    if (!port) return error("invalid listen_port " + quote(value));
    op.listen_port = *port;
  } else if (key == "fwmark") {
    const auto mark = parse_unsigned<std::uint32_t>(value);
    if (!mark) return error("invalid fwmark " + quote(value));
    op.fwmark = *mark;
  } else if (key == "replace_peers") {
    if (auto ok = expect_true(key, value, error); !ok) return ok;
    op.replace_peers = true;
  } else {
    return error("unknown device key " + quote(key));
  }
  return {};
}

Result<> parse_peer_key(PeerChange& peer, std::string_view key, std::string_view value, const LineError& error) {
  if (key == "remove") {
    if (auto ok = expect_true(key, value, error); !ok) return ok;
    peer.remove = true;
  } else if (key == "update_only") {
    if (auto ok = expect_true(key, value, error); !ok) return ok;
    peer.update_only = true;
  } else if (key == "preshared_key") {
    if (!parse_secret_hex(value, peer.preshared_key)) return error("invalid preshared_key: want 64 hex digits");
  } else if (key == "endpoint") {
    const auto endpoint = Endpoint::parse(value);
    if (!endpoint) return error("invalid endpoint " + quote(value));
    peer.endpoint = *endpoint;
  } else if (key == "persistent_keepalive_interval") {
    const auto seconds = parse_unsigned<std::uint16_t>(value);
    if (!seconds) return error("invalid persistent_keepalive_interval " + quote(value));
    peer.persistent_keepalive_seconds = *seconds;
  } else if (key == "replace_allowed_ips") {
    if (auto ok = expect_true(key, value, error); !ok) return ok;
    peer.replace_allowed_ips = true;
  } else if (key == "allowed_ip") {
    const auto prefix = Prefix::parse(value);
    if (!prefix) return error("invalid allowed_ip " + quote(value));
    peer.allowed_ips.push_back(*prefix);
  } else if (key == "protocol_version") {
    if (value != "1") return error("unsupported protocol_version " + quote(value));
  } else {
    return error("unknown peer key " + quote(key));
  }
  return {};
}

}  // namespace

Result<SetOperation> parse_set(std::string_view text) {
  SetOperation op;
  std::size_t line_number = 0;
  bool ended = false;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    const LineError error(++line_number);
    if (ended) return error("text after the blank line that ends the operation");
    if (line.empty()) {
      ended = true;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return error("want key=value, got " + quote(line));
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "public_key") {
      PeerChange change;
      if (!parse_key_hex(value, change.public_key)) return error("invalid public_key: want 64 hex digits");
      op.peers.push_back(std::move(change));
      continue;
    }
    auto ok = op.peers.empty() ? parse_device_key(op, key, value, error)
                               : parse_peer_key(op.peers.back(), key, value, error);
    if (!ok) return std::unexpected(ok.error());
  }
  return op;
}

void apply_set(Device& device, const SetOperation& op, TimePoint now, Sink& sink) {
  if (op.private_key) device.set_private_key(*op.private_key);
  if (op.listen_port) device.set_listen_port(*op.listen_port);
  if (op.replace_peers) device.remove_all_peers();
  for (const PeerChange& change : op.peers) {
    if (change.remove) {
      device.remove_peer(change.public_key);
      continue;
    }
    Peer* peer = device.find_peer(change.public_key);
    if (peer == nullptr) {
      if (change.update_only) continue;
      peer = device.add_peer(change.public_key);
      // Our own key is not a peer: its lines are skipped.
      if (peer == nullptr) continue;
    }
    if (change.preshared_key) peer->set_preshared_key(*change.preshared_key);
    if (change.endpoint) peer->set_endpoint(*change.endpoint);
    if (change.replace_allowed_ips) device.clear_allowed_ips(*peer);
    for (const Prefix& prefix : change.allowed_ips) device.add_allowed_ip(*peer, prefix);
    if (change.persistent_keepalive_seconds) {
      peer->set_persistent_keepalive(std::chrono::seconds(*change.persistent_keepalive_seconds), now, sink);
    }
  }
}

}  // namespace parlox::wireguard
