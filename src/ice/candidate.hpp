// ICE candidates (RFC 8445 §5.1): types, priorities, foundations, and their text form, the
// candidate attribute of RFC 8839 without the leading "candidate:":
//
//   foundation component transport priority address port "typ" type
//       ["raddr" address "rport" port] *(extension-name extension-value)
//
// The extensions this agent writes are "ufrag" and "generation"; others are read and
// dropped. A connection address that is a host name (a multicast DNS ".local" name) is
// kept as `hostname`, so that the agent can skip the candidate instead of failing on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ice/address.hpp"

namespace parlox::ice {

enum class CandidateType : std::uint8_t { host, server_reflexive, peer_reflexive, relay };
enum class Transport : std::uint8_t { udp, tcp };

// "host", "srflx", "prflx", "relay".
std::string_view candidate_type_name(CandidateType type);

// RFC 8445 §5.1.2.2: "The RECOMMENDED values for type preferences are 126 for host
// candidates, 110 for peer-reflexive candidates, 100 for server-reflexive candidates, and
// 0 for relayed candidates."
constexpr std::uint32_t kHostPreference = 126;
constexpr std::uint32_t kPeerReflexivePreference = 110;
constexpr std::uint32_t kServerReflexivePreference = 100;
constexpr std::uint32_t kRelayPreference = 0;
// "If an ICE agent is single-homed, the local preference SHOULD be set to its maximum
// value of 65535."
constexpr std::uint16_t kMaxLocalPreference = 65535;

std::uint32_t type_preference(CandidateType type);

// RFC 8445 §5.1.2.1: priority = 2^24 * type preference + 2^8 * local preference
// + (256 - component ID).
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference, std::uint8_t component = 1);

// RFC 8445 §5.1.1.3: candidates share a foundation when they have the same type, the same
// base IP address and were obtained from the same server. The text is 1 to 10 digits.
std::string candidate_foundation(CandidateType type, const Address& base, const std::optional<Address>& server);

struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  Transport transport = Transport::udp;
  std::uint32_t priority = 0;
  Address address;        // port always set; IP unset when `hostname` is
  std::string hostname;   // non-empty when the connection address is a name
  CandidateType type = CandidateType::host;
  std::optional<Address> related;
  std::string ufrag;                       // written when not empty
  std::optional<std::uint32_t> generation;

  // The address the agent sends from for this local candidate (RFC 8445 §5.1.1): a
  // reflexive candidate's base is its related address, others are their own base.
  Address base() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

std::string candidate_to_text(const Candidate& candidate);
// Accepts the text with or without a leading "candidate:".
Result<Candidate> parse_candidate(std::string_view text);

}  // namespace parlox::ice
