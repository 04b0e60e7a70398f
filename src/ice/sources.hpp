// The candidate sources the agent makes from its configuration, and the one place where
// each kind is registered (`add_server_sources`): host addresses, one STUN source per
// STUN server, one TURN source per TURN server (over UDP from a base, or over a stream of
// its own for a TCP or TLS server).
//
// The order of the sources is the order of the candidates and of the requests: host
// first, then the STUN servers, then the TURN servers, each list in its given order.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "ice/random.hpp"
#include "ice/source.hpp"
#include "ice/stun_transaction.hpp"
#include "ice/turn_client.hpp"

namespace parlox::ice {

// How a gathering error begins when a server never answered ("ice: no answer from STUN
// server 192.0.2.1:3478"), as against one that refused: a caller that explains a path
// tells the two apart by it.
inline constexpr std::string_view kNoAnswerFrom = "ice: no answer from ";

struct TurnServer {
  // Over a stream to a server named by a host name, only the port is known here: the
  // connection finds the address (or a web proxy does).
  Address address;
  std::string username;
  std::string password;
  ServerTransport transport = ServerTransport::udp;
  // The URL's host, a name or an IP literal without brackets: what a stream connects to
  // and what a TLS server's certificate must name. Empty over UDP.
  std::string host_name;

  bool over_stream() const { return transport == ServerTransport::tcp || transport == ServerTransport::tls; }
  // "TLS turn.example.net:443", "UDP 192.0.2.1:3478": how log lines and errors name it.
  std::string description() const;
};

// Relays ordered by the way to their server before anything else (RFC 8445 §5.1.2.1 leaves
// the local preference to the agent): UDP, then TCP, then TLS, so that a relay over UDP
// carries the path wherever UDP gets through, and a stream (with its head-of-line
// blocking, and TLS's handshake) only where nothing else does. Within one transport, the
// first listed is preferred. A relay's local preference is
//   kMaxLocalPreference - rank(transport) * kRelayTransportStep - (relays made before it)
// with the count capped below the step.
constexpr std::uint16_t kRelayTransportStep = 0x1000;
std::uint16_t relay_local_preference(ServerTransport transport, std::size_t relays_before);

// What the sources take from the agent's configuration.
struct SourceSettings {
  bool gather_srflx = true;
  bool gather_relay = true;
  RetransmitTiming stun_retransmit;
  TurnTiming turn;
  RandomFill random = crypto_random_fill;
  Logger log{Level::warning};
};

// One host candidate per base, in the order of the bases.
std::unique_ptr<CandidateSource> host_source();

// A Binding request to `server` from each base of its family; each answer gives a
// server-reflexive candidate.
std::unique_ptr<CandidateSource> stun_source(const Address& server, const SourceSettings& settings);

// One allocation on `server` from `base`: a relayed candidate, and (when server-reflexive
// candidates are gathered) the mapping that the Allocate answer names. `local_preference`
// orders relays among themselves.
std::unique_ptr<CandidateSource> turn_source(const TurnServer& server, const Address& base,
                                             std::uint16_t local_preference, const SourceSettings& settings);

// One allocation on `server` over a stream of its own (TCP, or TLS over TCP) that the
// source asks the caller to open: a relayed candidate, never a server-reflexive one (the
// mapping the server names is the TCP connection's). The stream's end is the allocation's:
// the relay's pairs end with it.
std::unique_ptr<CandidateSource> turn_stream_source(const TurnServer& server, std::uint16_t local_preference,
                                                    const SourceSettings& settings);

// Appends to `sources` the sources for these servers on `bases`: a STUN source per STUN
// server while server-reflexive candidates are gathered, a TURN source per TURN server
// while relayed ones are, from the first base of the server's family over UDP, over a
// stream of its own otherwise. A UDP TURN server that an earlier source already allocates
// on from that base is left out: a second allocation from the same socket would be the
// same 5-tuple, which the server answers as a retransmission or refuses (each stream is a
// 5-tuple of its own).
void add_server_sources(std::vector<std::unique_ptr<CandidateSource>>& sources, std::span<const Address> bases,
                        std::span<const Address> stun, std::span<const TurnServer> turn,
                        const SourceSettings& settings);

}  // namespace parlox::ice
