#include "ice/stun.hpp"

#include <algorithm>
#include <cstring>

#include "ice/crc32.hpp"

namespace parlox::ice::stun {
namespace {

constexpr std::size_t kIntegritySize = 20;
constexpr std::size_t kFingerprintSize = 4;
constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;

Error malformed(std::string_view what) { return Error("stun: malformed " + std::string(what)); }

bool is_known(std::uint16_t type) {
  switch (type) {
    case attr::mapped_address: case attr::username: case attr::message_integrity:
    case attr::error_code: case attr::unknown_attributes: case attr::channel_number:
    case attr::lifetime: case attr::xor_peer_address: case attr::data: case attr::realm:
    case attr::nonce: case attr::xor_relayed_address: case attr::requested_transport:
    case attr::xor_mapped_address: case attr::priority: case attr::use_candidate:
      return true;
    default:
      return false;
  }
}

bool comprehension_required(std::uint16_t type) { return type < 0x8000; }

// The XOR mask of an address: the cookie, then (IPv6) the transaction id.
std::array<std::uint8_t, 16> xor_mask(const TransactionId& id) {
  std::array<std::uint8_t, 16> mask{};
  mask[0] = kMagicCookie >> 24;
  mask[1] = (kMagicCookie >> 16) & 0xFF;
  mask[2] = (kMagicCookie >> 8) & 0xFF;
  mask[3] = kMagicCookie & 0xFF;
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  return mask;
}

Address apply_xor(Address a, const TransactionId& id) {
  const auto mask = xor_mask(id);
  a.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  for (std::size_t i = 0; i < a.ip.size(); ++i) a.ip.bytes[i] ^= mask[i];
  return a;
}

std::string as_text(wire::Bytes b) { return std::string(b.begin(), b.end()); }

Result<std::uint32_t> exact_u32(wire::Bytes v, std::string_view what) {
  if (v.size() != 4) return fail_with(malformed(what));
  return wire::read_u32(v, 0);
}

Result<std::uint64_t> exact_u64(wire::Bytes v, std::string_view what) {
  if (v.size() != 8) return fail_with(malformed(what));
  return wire::read_u64(v, 0);
}

Result<std::vector<std::uint16_t>> decode_type_list(wire::Bytes v) {
  if (v.size() % 2 != 0) return fail_with(malformed("UNKNOWN-ATTRIBUTES"));
  std::vector<std::uint16_t> types;
  for (std::size_t i = 0; i < v.size(); i += 2) types.push_back(wire::read_u16(v, i));
  return types;
}

// Decodes one attribute into `m`. Later occurrences of an attribute are ignored.
Result<void> decode_attribute(Message& m, const RawAttribute& a) {
  const auto v = a.value;
  const auto& id = m.transaction_id;
  auto address_into = [&](std::optional<Address>& field, bool xored) -> Result<void> {
    auto addr = xored ? decode_xor_address(v, id) : decode_address(v);
    if (!addr) return fail_with(addr.error());
    if (!field) field = *addr;
    return {};
  };
  auto text_into = [&](std::optional<std::string>& field) {
    if (!field) field = as_text(v);
  };
  switch (a.type) {
    case attr::mapped_address: return address_into(m.mapped_address, false);
    case attr::xor_mapped_address: return address_into(m.xor_mapped_address, true);
    case attr::xor_peer_address: return address_into(m.xor_peer_address, true);
    case attr::xor_relayed_address: return address_into(m.xor_relayed_address, true);
    case attr::username: text_into(m.username); return {};
    case attr::realm: text_into(m.realm); return {};
    case attr::nonce: text_into(m.nonce); return {};
    case attr::software: text_into(m.software); return {};
    case attr::error_code: {
      auto ec = decode_error_code(v);
      if (!ec) return fail_with(ec.error());
      if (!m.error_code) m.error_code = std::move(*ec);
      return {};
    }
    case attr::unknown_attributes: {
      auto types = decode_type_list(v);
      if (!types) return fail_with(types.error());
      if (m.unknown_attributes.empty()) m.unknown_attributes = std::move(*types);
      return {};
    }
    case attr::priority: {
      auto p = exact_u32(v, "PRIORITY");
      if (!p) return fail_with(p.error());
      if (!m.priority) m.priority = *p;
      return {};
    }
    case attr::lifetime: {
      auto t = exact_u32(v, "LIFETIME");
      if (!t) return fail_with(t.error());
      if (!m.lifetime) m.lifetime = *t;
      return {};
    }
    case attr::ice_controlled: case attr::ice_controlling: {
      auto t = exact_u64(v, "ICE role attribute");
      if (!t) return fail_with(t.error());
      auto& field = a.type == attr::ice_controlled ? m.ice_controlled : m.ice_controlling;
      if (!field) field = *t;
      return {};
    }
    case attr::use_candidate:
      if (!v.empty()) return fail_with(malformed("USE-CANDIDATE"));
      m.use_candidate = true;
      return {};
    case attr::channel_number:
      if (v.size() != 4) return fail_with(malformed("CHANNEL-NUMBER"));
      if (!m.channel_number) m.channel_number = wire::read_u16(v, 0);
      return {};
    case attr::requested_transport:
      if (v.size() != 4) return fail_with(malformed("REQUESTED-TRANSPORT"));
      if (!m.requested_transport) m.requested_transport = v[0];
      return {};
    case attr::data:
      if (!m.data) m.data.emplace(v.begin(), v.end());
      return {};
    default:
      if (comprehension_required(a.type) && !is_known(a.type)) m.unknown_required.push_back(a.type);
      return {};
  }
}

// --- emission ---

void put_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, wire::Bytes value) {
  wire::put_u16(out, type);
  wire::put_u16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  out.resize(out.size() + (wire::padded4(value.size()) - value.size()), 0);
}

void put_text(std::vector<std::uint8_t>& out, std::uint16_t type, const std::string& text) {
  put_attribute(out, type, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void put_address(std::vector<std::uint8_t>& out, std::uint16_t type, const Address& a) {
  std::array<std::uint8_t, 20> v{};
  v[1] = a.ip.family == Family::v4 ? kFamilyV4 : kFamilyV6;
  v[2] = static_cast<std::uint8_t>(a.port >> 8);
  v[3] = static_cast<std::uint8_t>(a.port);
  const auto ip = a.ip.view();
  std::copy(ip.begin(), ip.end(), v.begin() + 4);
  put_attribute(out, type, wire::Bytes(v).first(4 + ip.size()));
}

void put_u32_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint32_t value) {
  wire::put_u16(out, type);
  wire::put_u16(out, 4);
  wire::put_u32(out, value);
}

void put_u64_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint64_t value) {
  wire::put_u16(out, type);
  wire::put_u16(out, 8);
  wire::put_u64(out, value);
}

// The length field at any point counts the attributes written so far plus `extra` bytes of
// the attribute about to be appended, which is what MESSAGE-INTEGRITY and FINGERPRINT cover.
void set_length(std::vector<std::uint8_t>& out, std::size_t extra) {
  wire::set_u16(out, 2, static_cast<std::uint16_t>(out.size() + extra - kHeaderSize));
}

Result<void> put_body(std::vector<std::uint8_t>& out, const Message& m) {
  const auto& id = m.transaction_id;
  if (m.software) put_text(out, attr::software, *m.software);
  if (m.xor_mapped_address) put_address(out, attr::xor_mapped_address, apply_xor(*m.xor_mapped_address, id));
  if (m.mapped_address) put_address(out, attr::mapped_address, *m.mapped_address);
  if (m.priority) put_u32_attribute(out, attr::priority, *m.priority);
  if (m.ice_controlled) put_u64_attribute(out, attr::ice_controlled, *m.ice_controlled);
  if (m.ice_controlling) put_u64_attribute(out, attr::ice_controlling, *m.ice_controlling);
  if (m.use_candidate) put_attribute(out, attr::use_candidate, {});
  if (m.error_code) {
    const auto code = m.error_code->code;
    if (code < 300 || code > 699) return fail_with("stun: error code out of range");
    std::vector<std::uint8_t> v = {0, 0, static_cast<std::uint8_t>(code / 100),
                                   static_cast<std::uint8_t>(code % 100)};
    v.insert(v.end(), m.error_code->reason.begin(), m.error_code->reason.end());
    put_attribute(out, attr::error_code, v);
  }
  if (!m.unknown_attributes.empty()) {
    std::vector<std::uint8_t> v;
    for (const auto t : m.unknown_attributes) wire::put_u16(v, t);
    put_attribute(out, attr::unknown_attributes, v);
  }
  if (m.requested_transport) put_u32_attribute(out, attr::requested_transport, std::uint32_t{*m.requested_transport} << 24);
  if (m.channel_number) put_u32_attribute(out, attr::channel_number, std::uint32_t{*m.channel_number} << 16);
  if (m.lifetime) put_u32_attribute(out, attr::lifetime, *m.lifetime);
  if (m.xor_peer_address) put_address(out, attr::xor_peer_address, apply_xor(*m.xor_peer_address, id));
  if (m.xor_relayed_address) put_address(out, attr::xor_relayed_address, apply_xor(*m.xor_relayed_address, id));
  if (m.data) put_attribute(out, attr::data, *m.data);
  if (m.username) put_text(out, attr::username, *m.username);
  if (m.nonce) put_text(out, attr::nonce, *m.nonce);
  if (m.realm) put_text(out, attr::realm, *m.realm);
  return {};
}

}  // namespace

std::uint16_t message_type(Method method, Class message_class) {
  const auto m = static_cast<std::uint16_t>(method);
  const auto c = static_cast<std::uint16_t>(message_class);
  // The class bits C1 C0 sit at bits 8 and 4, between the method's bits.
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                    ((c & 0x1) << 4) | ((c & 0x2) << 7));
}

bool looks_like_stun(wire::Bytes d) {
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && wire::read_u32(d, 4) == kMagicCookie &&
         wire::read_u16(d, 2) == d.size() - kHeaderSize && d.size() % 4 == 0;
}

Result<MessageView> MessageView::check(wire::Bytes d) {
  if (d.size() < kHeaderSize) return fail_with("stun: message shorter than its header");
  if ((d[0] & 0xC0) != 0) return fail_with("stun: not a STUN message");
  if (wire::read_u32(d, 4) != kMagicCookie) return fail_with("stun: no magic cookie");
  if (wire::read_u16(d, 2) != d.size() - kHeaderSize || d.size() % 4 != 0) {
    return fail_with("stun: length field does not match the message");
  }
  MessageView view(d);
  for (std::size_t at = kHeaderSize; at < d.size();) {
    if (view.fingerprint_at_ != 0) return fail_with("stun: attribute after FINGERPRINT");
    if (at + 4 > d.size()) return fail_with("stun: truncated attribute header");
    const auto type = wire::read_u16(d, at);
    const std::size_t len = wire::read_u16(d, at + 2);
    if (at + 4 + wire::padded4(len) > d.size()) return fail_with("stun: attribute longer than the message");
    if (type == attr::message_integrity && view.integrity_at_ == 0) {
      if (len != kIntegritySize) return fail_with(malformed("MESSAGE-INTEGRITY"));
      view.integrity_at_ = at;
    } else if (type == attr::fingerprint) {
      if (len != kFingerprintSize) return fail_with(malformed("FINGERPRINT"));
      view.fingerprint_at_ = at;
    }
    at += 4 + wire::padded4(len);
  }
  if (view.fingerprint_at_ != 0) {
    const std::uint32_t expected = crc32(d.first(view.fingerprint_at_)) ^ kFingerprintXor;
    if (wire::read_u32(d, view.fingerprint_at_ + 4) != expected) return fail_with("stun: wrong FINGERPRINT");
  }
  return view;
}

Method MessageView::method() const {
  const auto t = wire::read_u16(bytes_, 0);
  return static_cast<Method>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
}

Class MessageView::message_class() const {
  const auto t = wire::read_u16(bytes_, 0);
  return static_cast<Class>(((t >> 4) & 0x1) | ((t >> 7) & 0x2));
}

TransactionId MessageView::transaction_id() const {
  TransactionId id{};
  std::copy_n(bytes_.begin() + 8, id.size(), id.begin());
  return id;
}

std::optional<wire::Bytes> MessageView::find(std::uint16_t type) const {
  std::optional<wire::Bytes> found;
  for_each_attribute([&](const RawAttribute& a) {
    if (!found && a.type == type) found = a.value;
  });
  return found;
}

bool MessageView::verify_integrity(const IntegrityKey& key) const {
  if (integrity_at_ == 0) return false;
  // The HMAC covers the message up to MESSAGE-INTEGRITY, with a length field that ends
  // right after it, as the sender saw it before appending anything later.
  std::array<std::uint8_t, 2> length{};
  wire::set_u16(length, 0, static_cast<std::uint16_t>(integrity_at_ + 4 + kIntegritySize - kHeaderSize));
  const auto mac = hmac_sha1(key, {bytes_.first(2), length, bytes_.subspan(4, integrity_at_ - 4)});
  return mac && same_hmac(*mac, bytes_.subspan(integrity_at_ + 4, kIntegritySize));
}

Result<ErrorCode> decode_error_code(wire::Bytes v) {
  if (v.size() < 4) return fail_with(malformed("ERROR-CODE"));
  const unsigned error_class = v[2] & 0x07;
  const unsigned number = v[3];
  if (error_class < 3 || error_class > 6 || number > 99) return fail_with(malformed("ERROR-CODE"));
  return ErrorCode{static_cast<std::uint16_t>(error_class * 100 + number), as_text(v.subspan(4))};
}

Result<Address> decode_address(wire::Bytes v) {
  if (v.size() < 4) return fail_with(malformed("address attribute"));
  const std::uint16_t port = wire::read_u16(v, 2);
  if (v[1] == kFamilyV4 && v.size() == 8) return Address::v4({v[4], v[5], v[6], v[7]}, port);
  if (v[1] == kFamilyV6 && v.size() == 20) {
    std::array<std::uint8_t, 16> ip{};
    std::copy_n(v.begin() + 4, ip.size(), ip.begin());
    return Address::v6(ip, port);
  }
  return fail_with(malformed("address attribute"));
}

Result<Address> decode_xor_address(wire::Bytes v, const TransactionId& id) {
  auto plain = decode_address(v);
  if (!plain) return plain;
  return apply_xor(*plain, id);
}

Result<Message> Message::decode(const MessageView& view) {
  Message m;
  m.message_class = view.message_class();
  m.method = view.method();
  m.transaction_id = view.transaction_id();
  m.has_integrity = view.has_integrity();
  m.has_fingerprint = view.has_fingerprint();
  std::optional<Error> failure;
  view.for_each_attribute([&](const RawAttribute& a) {
    if (failure) return;
    if (auto r = decode_attribute(m, a); !r) failure = r.error();
  });
  if (failure) return fail_with(*failure);
  return m;
}

Result<Message> Message::parse(wire::Bytes datagram) {
  auto view = MessageView::check(datagram);
  if (!view) return fail_with(view.error());
  return decode(*view);
}

Result<std::vector<std::uint8_t>> emit(const Message& m, const Seal& seal) {
  std::vector<std::uint8_t> out;
  out.reserve(128 + (m.data ? m.data->size() : 0));
  wire::put_u16(out, message_type(m.method, m.message_class));
  wire::put_u16(out, 0);
  wire::put_u32(out, kMagicCookie);
  out.insert(out.end(), m.transaction_id.begin(), m.transaction_id.end());
  if (auto r = put_body(out, m); !r) return fail_with(r.error());
  if (out.size() - kHeaderSize > 0xFFFF - 32) return fail_with("stun: message too long");
  if (seal.integrity != nullptr) {
    set_length(out, 4 + kIntegritySize);
    auto mac = hmac_sha1(*seal.integrity, {wire::Bytes(out)});
    if (!mac) return fail_with(mac.error());
    put_attribute(out, attr::message_integrity, *mac);
  }
  if (seal.fingerprint) {
    set_length(out, 4 + kFingerprintSize);
    put_u32_attribute(out, attr::fingerprint, crc32(out) ^ kFingerprintXor);
  }
  set_length(out, 0);
  return out;
}

Result<TransactionId> new_transaction_id(const RandomFill& random) {
  TransactionId id{};
  if (auto r = random(id); !r) return fail_with(r.error());
  return id;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::binding: return "Binding";
    case Method::allocate: return "Allocate";
    case Method::refresh: return "Refresh";
    case Method::send: return "Send";
    case Method::data: return "Data";
    case Method::create_permission: return "CreatePermission";
    case Method::channel_bind: return "ChannelBind";
  }
  return "unknown method";
}

}  // namespace parlox::ice::stun
