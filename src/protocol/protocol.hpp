// The records that the client shares on the wire with the service and the host agent, and
// the default table of Moonlight's ports.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timestamp.hpp"

namespace parlox::protocol {

// How a tunnel reaches the host: "p2p", "relay", or empty when no pair was selected.
using NetworkPath = std::string;
inline constexpr std::string_view kPathP2P = "p2p";
inline constexpr std::string_view kPathRelay = "relay";

// Moonlight's standard HTTP port, and the purpose that marks it in a port list: the port of
// Moonlight's host address, which needs no port in Moonlight when it is the standard one.
inline constexpr int kMoonlightHttpPort = 47989;
inline constexpr std::string_view kMoonlightHttpPurpose = "Moonlight HTTP";

struct MoonlightPort {
  int port = 0;
  std::string protocol;  // "tcp" or "udp"
  std::string purpose;   // kMoonlightHttpPurpose marks the port of Moonlight's host address

  static constexpr auto json_members() {
    return std::tuple{json::member("port", &MoonlightPort::port), json::member("protocol", &MoonlightPort::protocol),
                      json::member("purpose", &MoonlightPort::purpose)};
  }
  friend bool operator==(const MoonlightPort&, const MoonlightPort&) = default;
};

// Forwarded when the host's answer names no ports, in this order.
const std::vector<MoonlightPort>& default_ports();

// The port of the first entry whose purpose is exactly `purpose`, or 0.
int port_for(const std::vector<MoonlightPort>& ports, std::string_view purpose);

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  static constexpr auto json_members() {
    return std::tuple{json::member("urls", &IceServer::urls),
                      json::member("username", &IceServer::username, json::omit_empty),
                      json::member("credential", &IceServer::credential, json::omit_empty)};
  }
};

struct PendingPair {
  std::string pair_secret;
  std::string client_ip;

  static constexpr auto json_members() {
    return std::tuple{json::member("pair_secret", &PendingPair::pair_secret),
                      json::member("client_ip", &PendingPair::client_ip)};
  }
  friend bool operator==(const PendingPair&, const PendingPair&) = default;
};

struct HostPairPending {
  std::string host_id;
  std::string host_name;
  std::vector<PendingPair> requests;

  static constexpr auto json_members() {
    return std::tuple{json::member("host_id", &HostPairPending::host_id),
                      json::member("host_name", &HostPairPending::host_name),
                      json::member("requests", &HostPairPending::requests)};
  }
};

struct MeSession {
  std::string host_id;
  std::string host_name;
  std::string session_id;
  std::string status;
  std::string store;
  std::string store_id;
  std::string game_title;
  std::string cover_url;
  std::string path;
  double rtt_ms = 0;
  std::optional<Timestamp> started_at;

  static constexpr auto json_members() {
    return std::tuple{json::member("host_id", &MeSession::host_id),
                      json::member("host_name", &MeSession::host_name),
                      json::member("session_id", &MeSession::session_id),
                      json::member("status", &MeSession::status),
                      json::member("store", &MeSession::store, json::omit_empty),
                      json::member("store_id", &MeSession::store_id, json::omit_empty),
                      json::member("game_title", &MeSession::game_title, json::omit_empty),
                      json::member("cover_url", &MeSession::cover_url, json::omit_empty),
                      json::member("path", &MeSession::path, json::omit_empty),
                      json::member("rtt_ms", &MeSession::rtt_ms, json::omit_empty),
                      json::member("started_at", &MeSession::started_at, json::omit_empty)};
  }
  friend bool operator==(const MeSession&, const MeSession&) = default;
};

// The frame of every live-channel message; the payload stays raw until `decode`.
struct Envelope {
  int v = 0;
  std::string type;
  std::string id;
  Timestamp ts;
  std::string reply_to;
  boost::json::value payload;

  static constexpr auto json_members() {
    return std::tuple{json::member("v", &Envelope::v),
                      json::member("type", &Envelope::type),
                      json::member("id", &Envelope::id),
                      json::member("ts", &Envelope::ts),
                      json::member("reply_to", &Envelope::reply_to, json::omit_empty),
                      json::member("payload", &Envelope::payload)};
  }

  // Fills `out` from the payload; checks nothing else of the envelope. A message without a
  // payload has nothing to decode and fails like a payload of the wrong type.
  template <class T>
  Result<> decode(T& out) const {
    if (payload.is_null()) return fail_with("json: message has no payload");
    return json::from_value(payload, out, "payload");
  }
};

}  // namespace parlox::protocol
