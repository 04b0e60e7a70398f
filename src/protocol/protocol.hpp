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

struct MoonlightPort {
  int Port = 0;
  std::string Protocol;  // "tcp" or "udp"
  std::string Purpose;   // "Moonlight HTTP" marks the port of Moonlight's host address

  static constexpr auto json_members() {
    return std::tuple{json::member("port", &MoonlightPort::Port), json::member("protocol", &MoonlightPort::Protocol),
                      json::member("purpose", &MoonlightPort::Purpose)};
  }
  friend bool operator==(const MoonlightPort&, const MoonlightPort&) = default;
};

// Forwarded when the host's answer names no ports, in this order.
const std::vector<MoonlightPort>& DefaultPorts();

// The port of the first entry whose purpose is exactly `purpose`, or 0.
int PortFor(const std::vector<MoonlightPort>& ports, std::string_view purpose);

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;

  static constexpr auto json_members() {
    return std::tuple{json::member("urls", &ICEServer::URLs),
                      json::member("username", &ICEServer::Username, json::omit_empty),
                      json::member("credential", &ICEServer::Credential, json::omit_empty)};
  }
};

struct PendingPair {
  std::string PairSecret;
  std::string ClientIP;

  static constexpr auto json_members() {
    return std::tuple{json::member("pair_secret", &PendingPair::PairSecret),
                      json::member("client_ip", &PendingPair::ClientIP)};
  }
  friend bool operator==(const PendingPair&, const PendingPair&) = default;
};

struct HostPairPending {
  std::string HostID;
  std::string HostName;
  std::vector<PendingPair> Requests;

  static constexpr auto json_members() {
    return std::tuple{json::member("host_id", &HostPairPending::HostID),
                      json::member("host_name", &HostPairPending::HostName),
                      json::member("requests", &HostPairPending::Requests)};
  }
};

struct MeSession {
  std::string HostID;
  std::string HostName;
  std::string SessionID;
  std::string Status;
  std::string Store;
  std::string StoreID;
  std::string GameTitle;
  std::string CoverURL;
  std::string Path;
  double RTTMs = 0;
  std::optional<Timestamp> StartedAt;

  static constexpr auto json_members() {
    return std::tuple{json::member("host_id", &MeSession::HostID),
                      json::member("host_name", &MeSession::HostName),
                      json::member("session_id", &MeSession::SessionID),
                      json::member("status", &MeSession::Status),
                      json::member("store", &MeSession::Store, json::omit_empty),
                      json::member("store_id", &MeSession::StoreID, json::omit_empty),
                      json::member("game_title", &MeSession::GameTitle, json::omit_empty),
                      json::member("cover_url", &MeSession::CoverURL, json::omit_empty),
                      json::member("path", &MeSession::Path, json::omit_empty),
                      json::member("rtt_ms", &MeSession::RTTMs, json::omit_empty),
                      json::member("started_at", &MeSession::StartedAt, json::omit_empty)};
  }
  friend bool operator==(const MeSession&, const MeSession&) = default;
};

// The frame of every live-channel message; the payload stays raw until `Decode`.
struct Envelope {
  int V = 0;
  std::string Type;
  std::string ID;
  Timestamp TS;
  std::string ReplyTo;
  boost::json::value Payload;

  static constexpr auto json_members() {
    return std::tuple{json::member("v", &Envelope::V),
                      json::member("type", &Envelope::Type),
                      json::member("id", &Envelope::ID),
                      json::member("ts", &Envelope::TS),
                      json::member("reply_to", &Envelope::ReplyTo, json::omit_empty),
                      json::member("payload", &Envelope::Payload)};
  }

  // Fills `out` from the payload; checks nothing else of the envelope. A message without a
  // payload has nothing to decode and fails like a payload of the wrong type.
  template <class T>
  Result<> Decode(T& out) const {
    if (Payload.is_null()) return fail_with("json: message has no payload");
    return json::from_value(Payload, out, "payload");
  }
};

}  // namespace parlox::protocol
