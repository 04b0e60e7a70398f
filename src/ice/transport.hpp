// What carries the agent's datagrams: the transport handles in what it sends and is handed,
// and the streams that a candidate source may ask the caller to open.
//
// A handle names one of two things the caller owns:
// - a UDP socket, by the local address it is bound to (the base of host, server-reflexive
//   and peer-reflexive candidates, and the socket a UDP relay speaks to its server from);
// - a stream (TCP, or TLS over TCP) to one server, by the number the agent gave it when it
//   asked for it. Over a stream the caller frames what it writes and hands in whole
//   messages (STUN or ChannelData), never bytes as they arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ice/address.hpp"
#include "ice/wire.hpp"

namespace parlox::ice {

struct TransportHandle {
  enum class Kind : std::uint8_t { udp, stream };
  Kind kind = Kind::udp;
  Address local;             // udp: the socket's bound address
  std::uint32_t stream = 0;  // stream: its number

  static TransportHandle udp(const Address& local) { return {Kind::udp, local, 0}; }
  static TransportHandle stream_of(std::uint32_t number) { return {Kind::stream, {}, number}; }
  bool is_udp() const { return kind == Kind::udp; }
  std::string to_string() const {
    return is_udp() ? "udp " + local.to_string() : "stream " + std::to_string(stream);
  }
  friend bool operator==(const TransportHandle&, const TransportHandle&) = default;
};

// One datagram or framed message to send. `to` is the destination on a UDP socket; on a
// stream it is the server at its far end, for log lines.
struct Transmit {
  TransportHandle via;
  Address to;
  std::vector<std::uint8_t> bytes;
};

// Where one application datagram goes; `bytes` is the payload itself on a direct pair and
// points into the caller's scratch buffer on a relayed one.
struct Route {
  TransportHandle via;
  Address to;
  wire::Bytes bytes;
};

// A stream the agent wants opened or closed. The caller answers an open with
// `Agent::handle_stream_event` (open, or closed with why) and reports a stream that ends by
// itself the same way; after a close it reports nothing more.
struct StreamRequest {
  enum class Kind : std::uint8_t { open, close };
  Kind kind = Kind::open;
  std::uint32_t stream = 0;
  Address server;
  bool tls = false;
  // What the server's certificate must name: the URL's host (a name or an IP literal).
  std::string host_name;
};

struct StreamEvent {
  enum class Kind : std::uint8_t { open, closed };
  Kind kind = Kind::open;
  std::optional<Error> error;  // closed: why, when it was not asked for
  // open: the far end of the connection (a web proxy's, through one); the port is 0 where
  // the caller cannot tell.
  Address remote;
};

}  // namespace parlox::ice
