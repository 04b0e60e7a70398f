#include "ice/check_message.hpp"

namespace parlox::ice {
namespace {

constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kUnknownAttribute = 420;

CheckAnswer refuse(CheckAnswer::Kind kind, const stun::Message& request, std::uint16_t code, std::string reason,
                   const IntegrityKey& key, std::vector<std::uint16_t> unknown = {}) {
  stun::Message m;
  m.message_class = stun::Class::error;
  m.method = stun::Method::binding;
  m.transaction_id = request.transaction_id;
  m.error_code = stun::ErrorCode{code, std::move(reason)};
  m.unknown_attributes = std::move(unknown);
  auto bytes = stun::emit(m, {.integrity = &key, .fingerprint = true});
  if (!bytes) return {};
  return {kind, std::move(*bytes), {}, 0, false};
}

// §7.3.1.1. Returns the role this agent takes, or nothing when it answers 487.
struct ConflictDecision {
  bool reject = false;
  std::optional<Role> switch_to;
};

ConflictDecision resolve_conflict(const stun::Message& request, const LocalCheckIdentity& self) {
  if (self.role == Role::controlling && request.ice_controlling) {
    // "If the agent's tiebreaker value is larger than or equal to the contents of the
    // ICE-CONTROLLING attribute, the agent generates a Binding error response ... 487.
    // Otherwise, the agent MUST switch to the controlled role."
    if (self.tie_breaker >= *request.ice_controlling) return {true, {}};
    return {false, Role::controlled};
  }
  if (self.role == Role::controlled && request.ice_controlled) {
    // "If the agent's tiebreaker value is larger than or equal to the contents of the
    // ICE-CONTROLLED attribute, the agent switches to the controlling role. Otherwise,
    // the agent generates a Binding error response ... 487."
    if (self.tie_breaker >= *request.ice_controlled) return {false, Role::controlling};
    return {true, {}};
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> emit_check_request(const OutgoingCheck& check, const IntegrityKey& remote_password) {
  stun::Message m;
  m.message_class = stun::Class::request;
  m.method = stun::Method::binding;
  m.transaction_id = check.transaction_id;
  m.username = std::string(check.remote_ufrag) + ":" + std::string(check.local_ufrag);
  m.priority = check.priority;
  if (check.role == Role::controlling) {
    m.ice_controlling = check.tie_breaker;
  } else {
    m.ice_controlled = check.tie_breaker;
  }
  m.use_candidate = check.use_candidate && check.role == Role::controlling;
  return stun::emit(m, {.integrity = &remote_password, .fingerprint = true});
}

CheckAnswer answer_check(const stun::MessageView& view, const Address& from, const LocalCheckIdentity& self) {
  if (view.method() != stun::Method::binding || view.message_class() != stun::Class::request) return {};
  // Checks always carry FINGERPRINT (RFC 8445 §7): without it the datagram may as well be
  // another protocol's that happens to look like STUN.
  if (!view.has_fingerprint()) return {};
  if (self.local_password == nullptr || !view.verify_integrity(*self.local_password)) return {};
  auto request = stun::Message::decode(view);
  if (!request || !request->username) return {};
  // USERNAME is "LFRAG:RFRAG" from our side: it must begin with our fragment and a colon.
  const std::string_view username = *request->username;
  if (username.size() <= self.local_ufrag.size() || !username.starts_with(self.local_ufrag) ||
      username[self.local_ufrag.size()] != ':') {
    return {};
  }
  const auto& key = *self.local_password;
  if (!request->unknown_required.empty()) {
    return refuse(CheckAnswer::Kind::refused, *request, kUnknownAttribute, "Unknown Attribute", key,
                  request->unknown_required);
  }
  if (!request->priority || (request->ice_controlling.has_value() == request->ice_controlled.has_value())) {
    return refuse(CheckAnswer::Kind::refused, *request, kBadRequest, "Bad Request", key);
  }
  const auto decision = resolve_conflict(*request, self);
  if (decision.reject) return refuse(CheckAnswer::Kind::role_conflict, *request, kRoleConflict, "Role Conflict", key);

  stun::Message response;
  response.message_class = stun::Class::success;
  response.method = stun::Method::binding;
  response.transaction_id = request->transaction_id;
  response.xor_mapped_address = from;
  auto bytes = stun::emit(response, {.integrity = &key, .fingerprint = true});
  if (!bytes) return {};
  const Role role_now = decision.switch_to.value_or(self.role);
  return {CheckAnswer::Kind::accepted, std::move(*bytes), decision.switch_to, *request->priority,
          request->use_candidate && role_now == Role::controlled};
}

CheckOutcome read_check_answer(const stun::MessageView& view, const IntegrityKey& remote_password) {
  if (view.method() != stun::Method::binding || !view.has_fingerprint() || !view.verify_integrity(remote_password)) {
    return {};
  }
  auto answer = stun::Message::decode(view);
  // An answer with a comprehension-required attribute we do not understand cannot be read
  // safely (RFC 8489 §6.3): it is dropped, and the check's retransmissions go on.
  if (!answer || !answer->unknown_required.empty()) return {};
  if (answer->message_class == stun::Class::success) {
    if (!answer->xor_mapped_address) return {};
    return {CheckOutcome::Kind::succeeded, *answer->xor_mapped_address, 0};
  }
  if (answer->message_class != stun::Class::error) return {};
  const std::uint16_t code = answer->error_code ? answer->error_code->code : 0;
  return {code == kRoleConflict ? CheckOutcome::Kind::role_conflict : CheckOutcome::Kind::failed, {}, code};
}

}  // namespace parlox::ice
