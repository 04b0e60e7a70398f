// STUN codec: the RFC 5769 vectors, emission, and refusal of malformed messages.

#include "ice/stun.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ice/channel_data.hpp"
#include "ice/crc32.hpp"
#include "ice/hex.hpp"

namespace parlox::ice::stun {
namespace {

using testing::from_hex;
using ::testing::ElementsAre;

// Checks the STUN codec in both directions: hex goes through from_hex to MessageView::check, which
// accepts or refuses the framing, and on to Message::decode for the attributes, while emit turns a
// Message back into bytes. Message::parse goes from bytes to attributes in one call. The four
// parameterized tests run over each entry of kVectors with the key that key_of derives, and later
// tests pick entries of the same table by index. Other cases build messages field by field or
// through with_attribute, which frames one raw attribute. The last tests cover telling protocols
// apart, ChannelData framing, CRC-32 and address text.
Address endpoint(std::string_view text) { return Address::parse(text).value(); }

// RFC 5769 §2: short-term password of the three ICE samples, and the long-term credential
// of §2.4 (user name "マトリックス", password "TheMatrIX" after SASLprep).
constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// The escapes spell UTF-8: six characters of three bytes each, 18 bytes, which is the USERNAME
// length 0x12 in the long-term vector. The same bytes go into the long-term key, so a change here
// breaks both the attribute check and the integrity check.
constexpr std::string_view kLongTermUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

// Wire bytes beside the values a decoder must find in them. An empty optional is an expectation
// too: the attribute must be absent after decoding, because the tests compare optional with
// optional.
struct Rfc5769Vector {
  std::string_view name;
  std::string_view hex;
  // Chooses the key derivation in key_of, and also turns on the REALM and NONCE checks, whose
  // expected values stand in the test instead of in this table.
  bool long_term;
  Class message_class;
  std::optional<std::string> software;
  std::optional<std::string> username;
  std::optional<std::uint32_t> priority;
  std::optional<std::uint64_t> ice_controlled;
  std::optional<std::string_view> xor_mapped;
  // Used twice: as what decoding must report, and as the option given to emit when the message is
  // built again.
  bool fingerprint;
};

// The order matters: entry 0 serves the demultiplexing test, entries 1 and 2 the address test and
// entry 3 the exact reproduction. The header length leaves out the 20 header bytes but counts
// attribute headers and padding. In the first request it is 0x58 = 88: SOFTWARE 20, PRIORITY 8,
// ICE-CONTROLLED 12, USERNAME 4 + 9 + 3 padding = 16, MESSAGE-INTEGRITY 24, FINGERPRINT 8.
const Rfc5769Vector kVectors[] = {
    {"sample request",
     "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
     "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
     "00 24 00 04 6e 00 01 ff"
     "80 29 00 08 93 2f f9 b1 51 26 3b 36"
     "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
     "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
     "80 28 00 04 e5 7a 3b cf",
     false, Class::request, "STUN test client", "evtj:h6vY", 0x6e0001ff, 0x932ff9b151263b36, {}, true},
    {"sample IPv4 response",
     "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
     "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
     "00 20 00 08 00 01 a1 47 e1 12 a6 43"
     "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
     "80 28 00 04 c0 7d 4c 96",
     false, Class::success, "test vector", {}, {}, {}, "192.0.2.1:32853", true},
    {"sample IPv6 response",
     "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
     "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
     "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
     "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
     "80 28 00 04 c8 fb 0b 4c",
     false, Class::success, "test vector", {}, {}, {}, "[2001:db8:1234:5678:11:2233:4455:6677]:32853", true},
    {"sample request with long-term authentication",
     "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
     "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
     "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
     "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
     "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66",
     true, Class::request, {}, std::string(kLongTermUser), {}, {}, {}, false},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as a dump of raw bytes.
void PrintTo(const Rfc5769Vector& v, std::ostream* os) { *os << v.name; }

// A long-term key depends on user name, realm and password together, so the realm here must equal
// the REALM inside the vector. A short-term key comes from the password alone.
IntegrityKey key_of(const Rfc5769Vector& v) {
  return v.long_term ? IntegrityKey::long_term(kLongTermUser, "example.org", "TheMatrIX").value()
                     : IntegrityKey::short_term(kShortTermPassword);
}

class Rfc5769 : public ::testing::TestWithParam<Rfc5769Vector> {};

TEST_P(Rfc5769, DecodesEveryAttribute) {
  const auto& v = GetParam();
  const auto bytes = from_hex(v.hex);
  const auto m = Message::parse(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The method is a constant because all four vectors are Binding messages; they differ in class,
  // not in method.
  EXPECT_EQ(m->method, Method::binding);
  EXPECT_EQ(m->message_class, v.message_class);
  EXPECT_EQ(m->software, v.software);
  EXPECT_EQ(m->username, v.username);
  EXPECT_EQ(m->priority, v.priority);
  EXPECT_EQ(m->ice_controlled, v.ice_controlled);
  if (v.xor_mapped) {
    EXPECT_EQ(m->xor_mapped_address, endpoint(*v.xor_mapped));
  } else {
    EXPECT_FALSE(m->xor_mapped_address);
  }
  // Parsing has no key, so this flag says that MESSAGE-INTEGRITY is present and nothing about
  // whether it verifies. The next test checks that.
  EXPECT_TRUE(m->has_integrity);
  EXPECT_EQ(m->has_fingerprint, v.fingerprint);
  EXPECT_TRUE(m->unknown_required.empty());
  if (v.long_term) {
    EXPECT_EQ(m->realm, "example.org");
    EXPECT_EQ(m->nonce, "f//499k954d6OL34oL9FSTvy64sA");
  }
}

TEST_P(Rfc5769, IntegrityHoldsOnlyForTheRightKeyAndUntouchedBytes) {
  const auto& v = GetParam();
  auto bytes = from_hex(v.hex);
  // Where FINGERPRINT follows MESSAGE-INTEGRITY, the header length counts 8 bytes that the HMAC
  // was not computed with. For the first request the header says 88, but the hash must use 80, the
  // length up to the end of MESSAGE-INTEGRITY.
  EXPECT_TRUE(MessageView::check(bytes)->verify_integrity(key_of(v)));
  EXPECT_FALSE(MessageView::check(bytes)->verify_integrity(IntegrityKey::short_term("wrong")));

  // Tamper with the first attribute's value: either FINGERPRINT refuses the message or
  // MESSAGE-INTEGRITY no longer verifies.
  bytes[kHeaderSize + 5] ^= 0x01;
  const auto tampered = MessageView::check(bytes);
  // The changed byte is at 20 + 4 + 1, the second byte of the first value. The three vectors with
  // FINGERPRINT can already fail in check, so the view may be absent and the left side must be
  // tested first. The long-term vector has no FINGERPRINT and depends on the HMAC.
  EXPECT_TRUE(!tampered || !tampered->verify_integrity(key_of(v)));
}

// Compares decoded fields, not bytes: the short-term samples pad with 0x20 where emit writes
// zeros, so their bytes, and with them the HMAC and the CRC, come out different.
TEST_P(Rfc5769, ReEmittedMessageDecodesAndVerifiesAlike) {
  const auto& v = GetParam();
  const auto original = Message::parse(from_hex(v.hex)).value();
  const auto key = key_of(v);
  const auto emitted = emit(original, {.integrity = &key, .fingerprint = v.fingerprint});
  ASSERT_TRUE(emitted.has_value());
  const auto view = MessageView::check(*emitted);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_TRUE(view->verify_integrity(key));
  const auto again = Message::decode(*view).value();
  EXPECT_EQ(again.username, original.username);
  EXPECT_EQ(again.software, original.software);
  EXPECT_EQ(again.xor_mapped_address, original.xor_mapped_address);
  EXPECT_EQ(again.ice_controlled, original.ice_controlled);
  EXPECT_EQ(again.has_fingerprint, v.fingerprint);
}

// A cut at an attribute boundary must fail as well. The first request has 108 bytes; without its
// last 8 the remaining attributes are whole, but the header still announces 88 bytes where 80 are
// left. Prefixes below 20 bytes, the empty one included, lack a full header.
TEST_P(Rfc5769, EveryTruncationIsRefused) {
  const auto bytes = from_hex(GetParam().hex);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(MessageView::check(wire::Bytes(bytes).first(n)).has_value()) << "prefix of " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc5769, ::testing::ValuesIn(kVectors),
                         [](const auto& info) {
                           // GoogleTest accepts letters, digits and underscores in a parameter
                           // name, so "sample IPv4 response" becomes sample_IPv4_response. Names
                           // must remain distinct after this replacement.
                           std::string name(info.param.name);
                           // The cast is needed because std::isalnum is undefined for negative
                           // values other than EOF, which a plain char can hold.
                           for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Our padding is zero, so the long-term sample (zero-padded) comes out byte for byte.
TEST(StunEmit, LongTermSampleIsReproducedExactly) {
  const auto& v = kVectors[3];
  const auto bytes = from_hex(v.hex);
  const auto m = Message::parse(bytes).value();
  const auto key = key_of(v);
  // No fingerprint is asked for, as the sample has none and it would add 8 bytes. Equality of the
  // bytes also fixes the order in which emit writes these attributes: USERNAME, NONCE, REALM, then
  // MESSAGE-INTEGRITY.
  EXPECT_EQ(emit(m, {.integrity = &key}).value(), bytes);
}

TEST(StunEmit, XorMappedAddressMatchesTheSamples) {
  for (const auto* v : {&kVectors[1], &kVectors[2]}) {
    const auto bytes = from_hex(v->hex);
    Message m;
    m.message_class = Class::success;
    // An IPv6 address is XORed with the magic cookie followed by the transaction ID, so the
    // sample's ID must be taken over. IPv4 needs the cookie alone: port 32853 is 0x8055, and
    // 0x8055 ^ 0x2112 gives the 0xA147 seen in the vector.
    m.transaction_id = MessageView::check(bytes)->transaction_id();
    m.xor_mapped_address = endpoint(*v->xor_mapped);
    const auto out = emit(m).value();
    // In the samples the address follows the 16 bytes of SOFTWARE.
    const std::size_t size = out.size() - kHeaderSize;
    EXPECT_TRUE(std::equal(out.begin() + kHeaderSize, out.end(), bytes.begin() + kHeaderSize + 16))
        << v->name << " (" << size << " bytes)";
  }
}

// Mixes attributes that belong to different methods in one error message, so each must be written
// and read by its own type, whatever the method and class are.
TEST(StunEmit, TurnAttributesSurviveARoundTrip) {
  Message m;
  m.message_class = Class::error;
  m.method = Method::channel_bind;
  m.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.error_code = ErrorCode{438, "Stale Nonce"};
  m.unknown_attributes = {0x7F01, 0x0031};
  m.requested_transport = kTransportUdp;
  m.channel_number = 0x4001;
  m.lifetime = 600;
  m.xor_peer_address = endpoint("[2001:db8::7]:5000");
  m.xor_relayed_address = endpoint("198.51.100.7:50000");
  m.mapped_address = endpoint("203.0.113.9:40000");
  // Five bytes need three bytes of padding on the wire; the decoded value must come back with
  // five, not eight.
  m.data = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
  m.ice_controlling = 0x0102030405060708;
  m.use_candidate = true;
  m.nonce = "n";
  m.realm = "realm";

  const auto key = IntegrityKey::long_term("user", "realm", "pass").value();
  const auto bytes = emit(m, {.integrity = &key, .fingerprint = true}).value();
  const auto view = MessageView::check(bytes).value();
  EXPECT_TRUE(view.verify_integrity(key));
  EXPECT_EQ(view.method(), Method::channel_bind);
  EXPECT_EQ(view.message_class(), Class::error);
  const auto d = Message::decode(view).value();
  EXPECT_EQ(d.error_code, m.error_code);
  EXPECT_EQ(d.unknown_attributes, m.unknown_attributes);
  EXPECT_EQ(d.requested_transport, m.requested_transport);
  EXPECT_EQ(d.channel_number, m.channel_number);
  EXPECT_EQ(d.lifetime, m.lifetime);
  EXPECT_EQ(d.xor_peer_address, m.xor_peer_address);
  EXPECT_EQ(d.xor_relayed_address, m.xor_relayed_address);
  EXPECT_EQ(d.mapped_address, m.mapped_address);
  EXPECT_EQ(d.data, m.data);
  EXPECT_EQ(d.ice_controlling, m.ice_controlling);
  EXPECT_TRUE(d.use_candidate);
  EXPECT_EQ(d.nonce, m.nonce);
  EXPECT_EQ(d.realm, m.realm);
}

// RFC 8489 §5: the class bits C1 C0 are interleaved with the method bits.
TEST(StunHeader, MessageTypesInterleaveClassAndMethod) {
  struct Case {
    Method method;
    Class message_class;
    std::uint16_t type;
  };
  // The class bits sit at 0x0010 and 0x0100. Allocate is 3 and an error sets both, giving 0x0113;
  // ChannelBind is 9 and a success sets the upper one, giving 0x0109.
  const Case cases[] = {
      {Method::binding, Class::request, 0x0001},       {Method::binding, Class::indication, 0x0011},
      {Method::binding, Class::success, 0x0101},       {Method::binding, Class::error, 0x0111},
      {Method::allocate, Class::error, 0x0113},        {Method::refresh, Class::success, 0x0104},
      {Method::send, Class::indication, 0x0016},       {Method::data, Class::indication, 0x0017},
      {Method::create_permission, Class::request, 0x0008}, {Method::channel_bind, Class::success, 0x0109},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_type(c.method, c.message_class), c.type);
    Message m;
    m.method = c.method;
    m.message_class = c.message_class;
    const auto bytes = emit(m).value();
    const auto view = MessageView::check(bytes).value();
    EXPECT_EQ(view.method(), c.method);
    EXPECT_EQ(view.message_class(), c.message_class);
  }
}

// A valid Binding request with one attribute (type, value), for malformed-input cases.
std::vector<std::uint8_t> with_attribute(std::uint16_t type, std::vector<std::uint8_t> value) {
  // The length field starts as zero and is filled in last, once the padded size is known.
  std::vector<std::uint8_t> out = from_hex("00 01 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00");
  wire::put_u16(out, type);
  // The attribute records its length without padding. A three-byte value gets length 3, the
  // message grows from 27 to 28 bytes, and the header length becomes 8.
  wire::put_u16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  out.resize(wire::padded4(out.size()), 0);
  wire::set_u16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize));
  return out;
}

TEST(StunParse, RefusesMalformedMessages) {
  // The patches below rely on this layout of 28 bytes: message length in bytes 2 and 3, cookie
  // from 4, attribute length in 22 and 23, value from 24.
  const auto fine = with_attribute(attr::priority, {0, 0, 0, 1});
  auto patch = [&](std::size_t at, std::uint8_t value) {
    auto b = fine;
    b[at] = value;
    return b;
  };
  // Appends an empty attribute behind a FINGERPRINT and brings the header length up to date, so
  // the refusal cannot come from a length that disagrees with the size.
  auto with_fingerprint_then = [&](std::uint16_t type) {
    Message m;
    auto b = emit(m, {.fingerprint = true}).value();
    wire::put_u16(b, type);
    wire::put_u16(b, 0);
    wire::set_u16(b, 2, static_cast<std::uint16_t>(b.size() - kHeaderSize));
    return b;
  };
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
  };
  // The patched entries each change one byte of the good message. Length 12 claims four bytes more
  // than the 8 present, and attribute length 9 runs past the four value bytes. The others are
  // framed correctly and carry a value that its attribute type does not allow.
  const Case cases[] = {
      {"top bits set", patch(0, 0x80)},
      {"wrong magic cookie", patch(4, 0x22)},
      {"length field too long", patch(3, 12)},
      {"length not a multiple of four", patch(3, 7)},
      {"attribute longer than message", patch(23, 9)},
      {"PRIORITY of five bytes", with_attribute(attr::priority, {0, 0, 0, 0, 1})},
      {"address family 3", with_attribute(attr::xor_mapped_address, {0, 3, 0, 1, 1, 2, 3, 4})},
      {"IPv4 address of IPv6 length", with_attribute(attr::mapped_address, std::vector<std::uint8_t>(20, 0))},
      {"IPv6 family with IPv4 length", with_attribute(attr::xor_peer_address, {0, 2, 0, 1, 1, 2, 3, 4})},
      {"address shorter than its header", with_attribute(attr::xor_relayed_address, {0, 1})},
      {"ERROR-CODE class 7", with_attribute(attr::error_code, {0, 0, 7, 0})},
      {"ERROR-CODE number 100", with_attribute(attr::error_code, {0, 0, 4, 100})},
      {"ERROR-CODE too short", with_attribute(attr::error_code, {0, 0, 4})},
      {"USE-CANDIDATE with a value", with_attribute(attr::use_candidate, {1})},
      {"CHANNEL-NUMBER of two bytes", with_attribute(attr::channel_number, {0x40, 0})},
      {"UNKNOWN-ATTRIBUTES of odd length", with_attribute(attr::unknown_attributes, {0, 1, 2})},
      {"MESSAGE-INTEGRITY of 19 bytes", with_attribute(attr::message_integrity, std::vector<std::uint8_t>(19, 0))},
      {"FINGERPRINT of 3 bytes", with_attribute(attr::fingerprint, {0, 0, 0})},
      {"wrong FINGERPRINT", with_attribute(attr::fingerprint, {1, 2, 3, 4})},
      {"attribute after FINGERPRINT", with_fingerprint_then(attr::software)},
  };
  // The unpatched message must parse, or the refusals below would prove nothing about the patches.
  ASSERT_TRUE(Message::parse(fine).has_value());
  for (const auto& c : cases) {
    EXPECT_FALSE(Message::parse(c.bytes).has_value()) << c.name;
  }
}

TEST(StunParse, ReportsUnknownComprehensionRequiredAttributesOnly) {
  auto bytes = with_attribute(0x7F31, {1, 2, 3});
  const auto optional_part = with_attribute(0xC001, {9});
  // Takes over the attribute without its 20-byte header. Both attributes fill 8 bytes with
  // padding, so the header length becomes 16.
  bytes.insert(bytes.end(), optional_part.begin() + kHeaderSize, optional_part.end());
  wire::set_u16(bytes, 2, static_cast<std::uint16_t>(bytes.size() - kHeaderSize));
  const auto m = Message::parse(bytes).value();
  // Types below 0x8000 must be understood by the receiver, so 0x7F31 is reported; 0xC001 lies
  // above and is passed over silently.
  EXPECT_THAT(m.unknown_required, ElementsAre(0x7F31));
}

TEST(StunParse, AttributesAfterIntegrityAreNotTrusted) {
  Message m;
  m.username = "a:b";
  const auto key = IntegrityKey::short_term("pw");
  auto bytes = emit(m, {.integrity = &key}).value();
  const auto extra = with_attribute(attr::priority, {0, 0, 0, 9});
  bytes.insert(bytes.end(), extra.begin() + kHeaderSize, extra.end());
  wire::set_u16(bytes, 2, static_cast<std::uint16_t>(bytes.size() - kHeaderSize));
  const auto view = MessageView::check(bytes).value();
  // The HMAC covers what precedes MESSAGE-INTEGRITY, so it still verifies after the addition.
  // Decoding therefore has to drop the late PRIORITY itself.
  EXPECT_TRUE(view.verify_integrity(key));
  EXPECT_FALSE(Message::decode(view)->priority.has_value());
}

TEST(StunDemux, TellsStunFromChannelDataAndOtherTraffic) {
  const auto stun = from_hex(kVectors[0].hex);
  const std::vector<std::uint8_t> channel = {0x40, 0x01, 0x00, 0x00};
  // Its first byte has the two top bits clear, as STUN has, its length field is zero and its 20
  // bytes would make a full header. What tells it apart is the missing magic cookie in bytes 4 to
  // 7.
  const std::vector<std::uint8_t> wireguard = {0x04, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(looks_like_stun(stun));
  EXPECT_FALSE(looks_like_channel_data(stun));
  EXPECT_FALSE(looks_like_stun(channel));
  EXPECT_TRUE(looks_like_channel_data(channel));
  EXPECT_FALSE(looks_like_stun(wireguard));
  EXPECT_FALSE(looks_like_channel_data(wireguard));
}

TEST(ChannelData, FramesAndChecksPayload) {
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
  ASSERT_TRUE(emit_channel_data(0x4ABC, payload, out).has_value());
  EXPECT_EQ(out, from_hex("4a bc 00 05 01 02 03 04 05"));

  auto padded = out;
  // A datagram may carry the padding or not: 9 and 12 bytes are both accepted, and the payload is
  // five bytes either way because the length field decides.
  padded.resize(12, 0);
  for (const auto* datagram : {&out, &padded}) {
    const auto view = ChannelDataView::check(*datagram).value();
    EXPECT_EQ(view.channel(), 0x4ABC);
    EXPECT_TRUE(std::ranges::equal(view.payload(), payload));
  }

  // The refusals in turn: a length of 6 with five bytes present, a first byte beyond the channel
  // range, a header one byte short, and a channel number just below 0x4000.
  EXPECT_FALSE(ChannelDataView::check(from_hex("4a bc 00 06 01 02 03 04 05")).has_value());
  EXPECT_FALSE(ChannelDataView::check(from_hex("50 00 00 00")).has_value());
  EXPECT_FALSE(ChannelDataView::check(from_hex("40 00 00")).has_value());
  EXPECT_FALSE(emit_channel_data(0x3FFF, payload, out).has_value());
}

TEST(Crc32, MatchesTheStandardCheckValue) {
  const std::string_view text = "123456789";
  // This is the plain CRC-32; the constant that STUN XORs into FINGERPRINT is not part of it.
  EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), 0xCBF43926u);
}

TEST(AddressText, ParsesAndPrintsEndpoints) {
  EXPECT_EQ(endpoint("192.0.2.1:3478").to_string(), "192.0.2.1:3478");
  // Printing gives the canonical form, with lower-case digits and the run of zeros shortened, so
  // text need not survive a round trip unchanged. 65535 is the highest port; 65536 is refused
  // below.
  EXPECT_EQ(endpoint("[2001:DB8:0:0::1]:65535").to_string(), "[2001:db8::1]:65535");
  for (const std::string_view bad : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "[::1]", "::1:80",
                                     "[192.0.2.1]:80", "host:80", "192.0.2.256:1", "[::1]:8x"}) {
    EXPECT_FALSE(Address::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace parlox::ice::stun
