// Connectivity-check messages (RFC 8445 §7.2, §7.3): the Binding requests an agent sends
// on a candidate pair, the answers it gives to the peer's requests, and how it reads the
// answers to its own.
//
// Checks use the short-term credential: a request carries USERNAME "RFRAG:LFRAG" and
// MESSAGE-INTEGRITY under the password of the agent it goes to; the answer is protected
// with the same password, and both end in FINGERPRINT. A request or answer that fails
// these checks is dropped without an answer, so unauthenticated traffic cannot change
// anything; so is an answer carrying a comprehension-required attribute we do not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ice/address.hpp"
#include "ice/stun.hpp"
#include "ice/stun_integrity.hpp"

namespace parlox::ice {

enum class Role : std::uint8_t { controlling, controlled };

// RFC 8445 §7.3.1.1: "the agent MUST reject the request with a 487 (Role Conflict) error".
constexpr std::uint16_t kRoleConflict = 487;

struct OutgoingCheck {
  stun::TransactionId transaction_id{};
  std::string_view local_ufrag;
  std::string_view remote_ufrag;
  // The priority a peer-reflexive candidate learned from this check would get (§7.1.1).
  std::uint32_t priority = 0;
  Role role = Role::controlling;
  std::uint64_t tie_breaker = 0;
  bool use_candidate = false;
};

Result<std::vector<std::uint8_t>> emit_check_request(const OutgoingCheck& check, const IntegrityKey& remote_password);

// This agent's side of an incoming check.
struct LocalCheckIdentity {
  std::string_view local_ufrag;
  const IntegrityKey* local_password = nullptr;
  Role role = Role::controlling;
  std::uint64_t tie_breaker = 0;
};

struct CheckAnswer {
  enum class Kind {
    dropped,        // unauthenticated or not a check: nothing is sent
    accepted,       // a success response is sent; `priority` and `use_candidate` are valid
    role_conflict,  // a 487 is sent
    refused,        // a 400 or 420 is sent
  };
  Kind kind = Kind::dropped;
  std::vector<std::uint8_t> response;  // to be sent back to where the request came from
  std::optional<Role> switch_role_to;  // the role conflict was resolved by switching (§7.3.1.1)
  std::uint32_t priority = 0;
  bool use_candidate = false;
};

// Answers a Binding request that arrived from `from`.
CheckAnswer answer_check(const stun::MessageView& request, const Address& from, const LocalCheckIdentity& self);

struct CheckOutcome {
  enum class Kind {
    dropped,        // unauthenticated, or malformed
    succeeded,      // `mapped` is the address the peer saw
    role_conflict,  // the peer answered 487: switch role and check again (§7.2.5.1)
    failed,         // any other error answer
  };
  Kind kind = Kind::dropped;
  Address mapped{};
  std::uint16_t error_code = 0;
};

// Reads the answer to one of our checks; the caller has matched its transaction id.
CheckOutcome read_check_answer(const stun::MessageView& answer, const IntegrityKey& remote_password);

}  // namespace parlox::ice
