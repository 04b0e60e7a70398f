#include "ice/candidate.hpp"

#include <charconv>
#include <vector>

namespace parlox::ice {
namespace {

// RFC 8839: foundation = 1*32ice-char, ice-char = ALPHA / DIGIT / "+" / "/".
constexpr std::size_t kMaxFoundationLength = 32;

bool is_ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Fields separated by single spaces; an empty field (two spaces in a row) is an error.
std::optional<std::vector<std::string_view>> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const auto space = text.find(' ', start);
    const auto field = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (field.empty()) return std::nullopt;
    fields.push_back(field);
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

template <class T>
std::optional<T> parse_number(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<CandidateType> parse_type(std::string_view text) {
  if (text == "host") return CandidateType::host;
  if (text == "srflx") return CandidateType::server_reflexive;
  if (text == "prflx") return CandidateType::peer_reflexive;
  if (text == "relay") return CandidateType::relay;
  return std::nullopt;
}

// A connection address is an IP address or, for multicast DNS, a name under ".local".
// Other names are refused: the peer would have resolved them for us, and a candidate we
// silently drop hides a fault on the other side.
bool is_mdns_name(std::string_view text) {
  constexpr std::string_view kSuffix = ".local";
  if (text.size() <= kSuffix.size() || !iequals(text.substr(text.size() - kSuffix.size()), kSuffix)) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::host: return "host";
    case CandidateType::server_reflexive: return "srflx";
    case CandidateType::peer_reflexive: return "prflx";
    case CandidateType::relay: return "relay";
  }
  return "Unknown candidate type";
}

std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::host: return kHostPreference;
    case CandidateType::peer_reflexive: return kPeerReflexivePreference;
    case CandidateType::server_reflexive: return kServerReflexivePreference;
    case CandidateType::relay: return kRelayPreference;
  }
  return 0;
}

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference, std::uint8_t component) {
  return (type_preference(type) << 24) + (std::uint32_t{local_preference} << 8) + (256u - component);
}

std::string candidate_foundation(CandidateType type, const Address& base, const std::optional<Address>& server) {
  // FNV-1a over what makes candidates "similar"; any stable digest would do, the peer
  // only compares foundations for equality.
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::uint8_t b) { h = (h ^ b) * 16777619u; };
  mix(static_cast<std::uint8_t>(type));
  for (const auto b : base.ip.view()) mix(b);
  if (server) {
    for (const auto b : server->ip.view()) mix(b);
    mix(static_cast<std::uint8_t>(server->port >> 8));
    mix(static_cast<std::uint8_t>(server->port));
  }
  return std::to_string(h);
}

Address Candidate::base() const {
  const bool reflexive = type == CandidateType::server_reflexive || type == CandidateType::peer_reflexive;
  return reflexive && related ? *related : address;
}

std::string candidate_to_text(const Candidate& c) {
  std::string out;
  out.reserve(128);
  out.append(c.foundation).append(" ").append(std::to_string(c.component));
  out.append(c.transport == Transport::udp ? " udp " : " tcp ").append(std::to_string(c.priority));
  out.append(" ").append(c.hostname.empty() ? c.address.ip.to_string() : c.hostname);
  out.append(" ").append(std::to_string(c.address.port));
  out.append(" typ ").append(candidate_type_name(c.type));
  if (c.related) {
    out.append(" raddr ").append(c.related->ip.to_string()).append(" rport ").append(std::to_string(c.related->port));
  }
  if (!c.ufrag.empty()) out.append(" ufrag ").append(c.ufrag);
  if (c.generation) out.append(" generation ").append(std::to_string(*c.generation));
  return out;
}

Result<Candidate> parse_candidate(std::string_view text) {
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  const auto split = split_fields(text);
  if (!split || split->size() < 8) return fail_with("malformed candidate");
  const auto& f = *split;

  Candidate c;
  for (const char ch : f[0]) {
    if (!is_ice_char(ch)) return fail_with("malformed candidate foundation");
  }
  if (f[0].size() > kMaxFoundationLength) return fail_with("malformed candidate foundation");
  c.foundation = std::string(f[0]);

  const auto component = parse_number<std::uint16_t>(f[1], 3);
  if (!component || *component < 1 || *component > 256) return fail_with("malformed candidate component");
  c.component = *component;

  if (iequals(f[2], "udp")) {
    c.transport = Transport::udp;
  } else if (iequals(f[2], "tcp")) {
    c.transport = Transport::tcp;
  } else {
    return fail_with("unsupported candidate transport");
  }

  const auto priority = parse_number<std::uint32_t>(f[3], 10);
  if (!priority) return fail_with("malformed candidate priority");
  c.priority = *priority;

  const auto port = parse_number<std::uint16_t>(f[5], 5);
  if (!port) return fail_with("malformed candidate port");
  if (auto ip = net::IpAddress::parse(f[4])) {
    c.address = {*ip, *port};
  } else if (is_mdns_name(f[4])) {
    c.hostname = std::string(f[4]);
    c.address.port = *port;
  } else {
    return fail_with("malformed candidate address");
  }

  if (f[6] != "typ") return fail_with("malformed candidate: no type");
  const auto type = parse_type(f[7]);
  if (!type) return fail_with("unknown candidate type");
  c.type = *type;

  std::size_t i = 8;
  if (i < f.size() && f[i] == "raddr") {
    if (i + 3 >= f.size() || f[i + 2] != "rport") return fail_with("malformed candidate related address");
    const auto rport = parse_number<std::uint16_t>(f[i + 3], 5);
    if (!rport) return fail_with("malformed candidate related port");
    auto related = net::IpAddress::parse(f[i + 1]);
    if (!related) return fail_with("malformed candidate related address");
    c.related = Address{*related, *rport};
    i += 4;
  }
  if ((f.size() - i) % 2 != 0) return fail_with("malformed candidate extension");
  for (; i < f.size(); i += 2) {
    if (f[i] == "ufrag") {
      c.ufrag = std::string(f[i + 1]);
    } else if (f[i] == "generation") {
      const auto generation = parse_number<std::uint32_t>(f[i + 1], 10);
      if (!generation) return fail_with("malformed candidate generation");
      c.generation = *generation;
    }
  }
  return c;
}

}  // namespace parlox::ice
