// Connectivity-check requests and answers between two agents' identities.

#include "ice/check_message.hpp"
#include "ice/crc32.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlox::ice {
namespace {

using ::testing::ElementsAre;

const Address kFrom = Address::parse("[2001:db8::9]:40001").value();
const IntegrityKey kPasswordA = IntegrityKey::short_term("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const IntegrityKey kPasswordB = IntegrityKey::short_term("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
constexpr stun::TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A (controlling) checks B (controlled).
OutgoingCheck check_from_a() {
  return {kId, "ufragAAAAAAAAAAA", "ufragBBBBBBBBBBB", 1862270975, Role::controlling, 77, true};
}

LocalCheckIdentity b_identity(Role role = Role::controlled, std::uint64_t tie_breaker = 5) {
  return {"ufragBBBBBBBBBBB", &kPasswordB, role, tie_breaker};
}

CheckAnswer deliver(const std::vector<std::uint8_t>& bytes, const LocalCheckIdentity& self) {
  const auto view = stun::MessageView::check(bytes);
  EXPECT_TRUE(view.has_value());
  return answer_check(*view, kFrom, self);
}

TEST(CheckMessage, AcceptedCheckTellsThePeerItsMappedAddress) {
  const auto request = emit_check_request(check_from_a(), kPasswordB).value();
  const auto parsed = stun::Message::parse(request).value();
  EXPECT_EQ(parsed.username, "ufragBBBBBBBBBBB:ufragAAAAAAAAAAA");
  EXPECT_EQ(parsed.ice_controlling, 77u);
  EXPECT_TRUE(parsed.has_fingerprint);

  const auto answer = deliver(request, b_identity());
  ASSERT_EQ(answer.kind, CheckAnswer::Kind::accepted);
  EXPECT_EQ(answer.priority, 1862270975u);
  EXPECT_TRUE(answer.use_candidate);
  EXPECT_FALSE(answer.switch_role_to);

  const auto outcome = read_check_answer(stun::MessageView::check(answer.response).value(), kPasswordB);
  EXPECT_EQ(outcome.kind, CheckOutcome::Kind::succeeded);
  EXPECT_EQ(outcome.mapped, kFrom);
  EXPECT_EQ(read_check_answer(stun::MessageView::check(answer.response).value(), kPasswordA).kind,
            CheckOutcome::Kind::dropped);
}

// A check request as A would send it to B, to be varied and signed by each case.
stun::Message request_to_b() {
  stun::Message m;
  m.transaction_id = kId;
  m.username = "ufragBBBBBBBBBBB:ufragAAAAAAAAAAA";
  m.priority = 1;
  m.ice_controlling = 1;
  return m;
}

std::vector<std::uint8_t> signed_by(const stun::Message& m, const IntegrityKey* key) {
  return stun::emit(m, {.integrity = key, .fingerprint = true}).value();
}

// `m` with raw attribute bytes spliced in after its own, then MESSAGE-INTEGRITY under `key`
// and FINGERPRINT added by hand: the encoder writes only attributes it knows.
std::vector<std::uint8_t> signed_with_extra(const stun::Message& m, std::initializer_list<std::uint8_t> extra,
                                            const IntegrityKey& key) {
  auto bytes = stun::emit(m).value();
  bytes.insert(bytes.end(), extra);
  wire::set_u16(bytes, 2, static_cast<std::uint16_t>(bytes.size() - stun::kHeaderSize + 24));
  const auto mac = hmac_sha1(key, {wire::Bytes(bytes)}).value();
  bytes.insert(bytes.end(), {0x00, 0x08, 0x00, 0x14});
  bytes.insert(bytes.end(), mac.begin(), mac.end());
  wire::set_u16(bytes, 2, static_cast<std::uint16_t>(bytes.size() - stun::kHeaderSize + 8));
  const std::uint32_t crc = crc32(bytes) ^ stun::kFingerprintXor;
  bytes.insert(bytes.end(), {0x80, 0x28, 0x00, 0x04, static_cast<std::uint8_t>(crc >> 24),
                             static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                             static_cast<std::uint8_t>(crc)});
  return bytes;
}

TEST(CheckMessage, UnauthenticatedRequestsGetNoAnswer) {
  auto with_username = [](std::string username) {
    auto m = request_to_b();
    m.username = std::move(username);
    return m;
  };
  auto indication = request_to_b();
  indication.message_class = stun::Class::indication;
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"signed with another password", signed_by(request_to_b(), &kPasswordA)},
      {"without integrity", signed_by(request_to_b(), nullptr)},
      {"for another agent", signed_by(with_username("ufragCCCCCCCCCCC:ufragAAAAAAAAAAA"), &kPasswordB)},
      {"our fragment only as a prefix", signed_by(with_username("ufragBBBBBBBBBBBX:ufragA"), &kPasswordB)},
      {"no colon", signed_by(with_username("ufragBBBBBBBBBBB"), &kPasswordB)},
      {"an indication", signed_by(indication, &kPasswordB)},
      {"without FINGERPRINT", stun::emit(request_to_b(), {.integrity = &kPasswordB}).value()},
  };
  for (const auto& c : cases) {
    const auto answer = deliver(c.bytes, b_identity());
    EXPECT_EQ(answer.kind, CheckAnswer::Kind::dropped) << c.name;
    EXPECT_TRUE(answer.response.empty()) << c.name;
  }
}

TEST(CheckMessage, AuthenticatedButIncompleteRequestsAreRefused) {
  auto no_priority = request_to_b();
  no_priority.priority.reset();
  auto both_roles = request_to_b();
  both_roles.ice_controlled = 2;
  auto no_role = request_to_b();
  no_role.ice_controlling.reset();

  for (const auto& m : {no_priority, both_roles, no_role}) {
    const auto answer = deliver(signed_by(m, &kPasswordB), b_identity());
    ASSERT_EQ(answer.kind, CheckAnswer::Kind::refused);
    const auto response = stun::Message::parse(answer.response).value();
    EXPECT_EQ(response.error_code->code, 400);
    EXPECT_TRUE(stun::MessageView::check(answer.response)->verify_integrity(kPasswordB));
  }

  // An unknown comprehension-required attribute: 420 naming it. It is spliced in before
  // MESSAGE-INTEGRITY so that the request stays authentic.
  const auto bytes = signed_with_extra(request_to_b(), {0x7F, 0x01, 0x00, 0x00}, kPasswordB);
  const auto answer = deliver(bytes, b_identity());
  ASSERT_EQ(answer.kind, CheckAnswer::Kind::refused);
  const auto response = stun::Message::parse(answer.response).value();
  EXPECT_EQ(response.error_code->code, 420);
  EXPECT_THAT(response.unknown_attributes, ElementsAre(0x7F01));
}

// Answers to our checks that must not be acted on, though authentic.
TEST(CheckMessage, AnswersWithoutFingerprintOrWithUnknownRequiredAttributesAreDropped) {
  stun::Message success;
  success.message_class = stun::Class::success;
  success.transaction_id = kId;
  success.xor_mapped_address = kFrom;
  stun::Message conflict;
  conflict.message_class = stun::Class::error;
  conflict.transaction_id = kId;
  conflict.error_code = stun::ErrorCode{kRoleConflict, "Role Conflict"};
  const struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    CheckOutcome::Kind kind;
  } cases[] = {
      {"success", signed_by(success, &kPasswordB), CheckOutcome::Kind::succeeded},
      {"success without FINGERPRINT", stun::emit(success, {.integrity = &kPasswordB}).value(),
       CheckOutcome::Kind::dropped},
      {"success with an unknown required attribute", signed_with_extra(success, {0x7F, 0x02, 0x00, 0x00}, kPasswordB),
       CheckOutcome::Kind::dropped},
      {"success with an unknown optional attribute", signed_with_extra(success, {0xC0, 0x02, 0x00, 0x00}, kPasswordB),
       CheckOutcome::Kind::succeeded},
      {"487 without FINGERPRINT", stun::emit(conflict, {.integrity = &kPasswordB}).value(),
       CheckOutcome::Kind::dropped},
      {"487 with an unknown required attribute", signed_with_extra(conflict, {0x7F, 0x02, 0x00, 0x00}, kPasswordB),
       CheckOutcome::Kind::dropped},
  };
  for (const auto& c : cases) {
    const auto view = stun::MessageView::check(c.bytes);
    ASSERT_TRUE(view) << c.name;
    EXPECT_EQ(read_check_answer(*view, kPasswordB).kind, c.kind) << c.name;
  }
}

// RFC 8445 §7.3.1.1, every combination of roles and tie-breakers.
TEST(CheckMessage, RoleConflictsResolveByTieBreaker) {
  struct Case {
    std::string_view name;
    Role peer_role;
    std::uint64_t peer_tie_breaker;
    Role our_role;
    std::uint64_t our_tie_breaker;
    CheckAnswer::Kind kind;
    std::optional<Role> switch_to;
  };
  const Case cases[] = {
      {"no conflict", Role::controlling, 9, Role::controlled, 1, CheckAnswer::Kind::accepted, {}},
      {"no conflict, reversed", Role::controlled, 9, Role::controlling, 1, CheckAnswer::Kind::accepted, {}},
      {"both controlling, ours larger", Role::controlling, 5, Role::controlling, 9, CheckAnswer::Kind::role_conflict, {}},
      {"both controlling, equal", Role::controlling, 5, Role::controlling, 5, CheckAnswer::Kind::role_conflict, {}},
      {"both controlling, theirs larger", Role::controlling, 9, Role::controlling, 5, CheckAnswer::Kind::accepted,
       Role::controlled},
      {"both controlled, ours larger", Role::controlled, 5, Role::controlled, 9, CheckAnswer::Kind::accepted,
       Role::controlling},
      {"both controlled, equal", Role::controlled, 5, Role::controlled, 5, CheckAnswer::Kind::accepted,
       Role::controlling},
      {"both controlled, theirs larger", Role::controlled, 9, Role::controlled, 5, CheckAnswer::Kind::role_conflict, {}},
  };
  for (const auto& c : cases) {
    auto check = check_from_a();
    check.role = c.peer_role;
    check.tie_breaker = c.peer_tie_breaker;
    const auto answer = deliver(emit_check_request(check, kPasswordB).value(), b_identity(c.our_role, c.our_tie_breaker));
    EXPECT_EQ(answer.kind, c.kind) << c.name;
    EXPECT_EQ(answer.switch_role_to, c.switch_to) << c.name;
    if (c.kind == CheckAnswer::Kind::role_conflict) {
      EXPECT_EQ(read_check_answer(stun::MessageView::check(answer.response).value(), kPasswordB).kind,
                CheckOutcome::Kind::role_conflict)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace parlox::ice
