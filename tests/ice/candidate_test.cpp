// Candidate priorities, text form and parser; pair formation and order.

#include "ice/candidate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ice/checklist.hpp"
#include "ice/credentials.hpp"

namespace parlox::ice {
namespace {

using ::testing::ElementsAre;

// Unwraps the parse result unchecked, so the literals passed in must be well formed. IPv6 needs
// brackets here to set off the port, as in "[fd00::2]:5000", while candidate text carries a bare
// address and the port as separate fields.
Address endpoint(std::string_view text) { return Address::parse(text).value(); }

TEST(CandidatePriority, FollowsTheRecommendedTypePreferences) {
  struct Case {
    CandidateType type;
    std::uint16_t local_preference;
    std::uint32_t priority;
  };
  // Type preferences 126, 110, 100 and 0 fill the top byte, so the type outweighs any local
  // preference: a host at preference 0 gives 126<<24 | 0<<8 | 255 = 2113929471, still above a
  // peer-reflexive candidate at the maximum, 1862270975. The low 255 is 256 minus component 1.
  const Case cases[] = {
      {CandidateType::host, kMaxLocalPreference, 2130706431},  // 126<<24 | 65535<<8 | 255
      {CandidateType::peer_reflexive, kMaxLocalPreference, 1862270975},
      {CandidateType::server_reflexive, kMaxLocalPreference, 1694498815},
      {CandidateType::relay, kMaxLocalPreference, 16777215},
      {CandidateType::host, 0, 2113929471},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_priority(c.type, c.local_preference), c.priority) << candidate_type_name(c.type);
  }
}

// Each check after the first varies one input against `a`. The base counts by its IP alone, so
// moving from port 5000 to 6000 keeps the foundation, while another type, base IP or server
// changes it.
TEST(CandidateFoundation, SameTypeBaseAndServerShareOne) {
  const auto base = endpoint("10.0.0.2:5000");
  const auto server = endpoint("192.0.2.10:3478");
  const auto a = candidate_foundation(CandidateType::server_reflexive, base, server);
  EXPECT_EQ(a, candidate_foundation(CandidateType::server_reflexive, endpoint("10.0.0.2:6000"), server));
  EXPECT_NE(a, candidate_foundation(CandidateType::relay, base, server));
  EXPECT_NE(a, candidate_foundation(CandidateType::server_reflexive, endpoint("10.0.0.3:5000"), server));
  EXPECT_NE(a, candidate_foundation(CandidateType::server_reflexive, base, endpoint("192.0.2.11:3478")));
  // Ten characters hold any 32-bit number in decimal, well within the 32 that the parser takes for
  // a foundation.
  EXPECT_LE(a.size(), 10u);
}

// Texts as this agent writes them survive parse and print unchanged.
TEST(CandidateText, RoundTrips) {
  // The last text sits on the accepted limits: component 256, priority 0, port 65535 and a
  // foundation with '+' and '/'. Optional fields are written in the order raddr and rport, ufrag,
  // generation. Generation 0 is printed where it was given, and nothing where it was absent, so
  // the candidate must keep the two apart.
  for (const std::string_view text : {
           "1 1 udp 2130706431 192.0.2.1 54321 typ host ufrag abcdEFGHijklMNOP generation 0",
           "3765463224 1 udp 1694498815 2001:db8::5 40000 typ srflx raddr fd00::2 rport 50000 ufrag u generation 1",
           "42 1 udp 16777215 198.51.100.7 50000 typ relay raddr 203.0.113.9 rport 40000",
           "7 1 udp 1862270975 10.0.0.9 1 typ prflx",
           "a+/Z 256 udp 0 10.0.0.1 65535 typ host",
       }) {
    const auto c = parse_candidate(text);
    ASSERT_TRUE(c.has_value()) << text << ": " << c.error().message();
    EXPECT_EQ(candidate_to_text(*c), text);
  }
}

// Differs from this agent's own output in four ways the parser must tolerate: the "candidate:"
// prefix, an upper-case transport, generation ahead of ufrag, and extensions it has no field for,
// which are skipped with their values.
TEST(CandidateText, ReadsFieldsOtherAgentsWrite) {
  const auto c = parse_candidate(
                     "candidate:842163049 1 UDP 1677729535 203.0.113.9 61922 typ srflx raddr 10.0.0.2 rport 61922 "
                     "generation 0 ufrag sXs1 network-id 1 network-cost 10")
                     .value();
  EXPECT_EQ(c.foundation, "842163049");
  EXPECT_EQ(c.component, 1);
  EXPECT_EQ(c.transport, Transport::udp);
  EXPECT_EQ(c.priority, 1677729535u);
  EXPECT_EQ(c.address, endpoint("203.0.113.9:61922"));
  EXPECT_EQ(c.type, CandidateType::server_reflexive);
  EXPECT_EQ(c.related, endpoint("10.0.0.2:61922"));
  // A server-reflexive candidate's base is its related address, the local socket it is sent from,
  // not the public address the server saw.
  EXPECT_EQ(c.base(), endpoint("10.0.0.2:61922"));
  EXPECT_EQ(c.ufrag, "sXs1");
  EXPECT_EQ(c.generation, 0u);

  const auto mdns = parse_candidate("1 1 udp 2130706431 3f1c2a4e-90ab-4cde-8f01-23456789abcd.local 5000 typ host");
  ASSERT_TRUE(mdns.has_value());
  EXPECT_EQ(mdns->hostname, "3f1c2a4e-90ab-4cde-8f01-23456789abcd.local");
  // The port is stored in `address` even though the name leaves the IP still to be resolved.
  EXPECT_EQ(mdns->address.port, 5000);
}

TEST(CandidateText, RefusesMalformedInput) {
  // Fields are split on exactly one space, so a doubled or trailing space is an error. Numbers
  // must be plain digits in range: 4294967296 is one past the 32-bit priority, 257 one past the
  // last component, and the long foundation has 33 characters, one too many. Once raddr appears,
  // rport and its value must follow.
  for (const std::string_view text : {
           "",
           "1 1 udp 2130706431 192.0.2.1 5000 typ",
           "1 1 udp 2130706431 192.0.2.1 5000 host x",
           "1 1 udp 2130706431 192.0.2.1 5000 typ foo",
           "1  1 udp 2130706431 192.0.2.1 5000 typ host",
           "1 1 udp 2130706431 192.0.2.1 5000 typ host ",
           "1-2 1 udp 2130706431 192.0.2.1 5000 typ host",
           "123456789012345678901234567890123 1 udp 1 192.0.2.1 5000 typ host",
           "1 0 udp 1 192.0.2.1 5000 typ host",
           "1 257 udp 1 192.0.2.1 5000 typ host",
           "1 1 sctp 1 192.0.2.1 5000 typ host",
           "1 1 udp 4294967296 192.0.2.1 5000 typ host",
           "1 1 udp -1 192.0.2.1 5000 typ host",
           "1 1 udp 1x 192.0.2.1 5000 typ host",
           "1 1 udp 1 192.0.2 5000 typ host",
           "1 1 udp 1 192.0.2.300 5000 typ host",
           "1 1 udp 1 192.0.2.1 65536 typ host",
           "1 1 udp 1 192.0.2.1 +5 typ host",
           "1 1 udp 1 2001:db8::g 5000 typ host",
           "1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.1",
           "1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.1 rport",
           "1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.1 port 1",
           "1 1 udp 1 192.0.2.1 5000 typ srflx raddr nowhere rport 1",
           "1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.1 rport 70000",
           "1 1 udp 1 192.0.2.1 5000 typ host ufrag",
           "1 1 udp 1 192.0.2.1 5000 typ host generation x",
       }) {
    EXPECT_FALSE(parse_candidate(text).has_value()) << '"' << text << '"';
  }
}

// Only multicast DNS names (".local") stand in for an address; any other name is a bad
// address, reported as such rather than kept and skipped later.
TEST(CandidateText, NamesOtherThanLocalAreBadAddresses) {
  struct Case {
    std::string_view address;
    // The suffix is matched without regard to case and only at the end of the name; a label must
    // stand before it, and an underscore is not a valid character.
    bool accepted;
  } cases[] = {
      {"3f1c2a4e.local", true},
      {"HOST.LOCAL", true},
      {"host.example.com", false},
      {"localhost", false},
      {"x.local.example", false},
      {".local", false},
      {"a_b.local", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_candidate("1 1 udp 1 " + std::string(c.address) + " 5000 typ host");
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.address;
    if (parsed) {
      // The name is kept as written, so "HOST.LOCAL" stays in upper case.
      EXPECT_EQ(parsed->hostname, c.address);
    } else {
      EXPECT_EQ(parsed.error().message(), "malformed candidate address") << c.address;
    }
  }
}

// The first argument is the controlling side's priority. The value is 2^32 times the smaller, plus
// twice the larger, plus 1 if the controlling side's is larger: (20, 10) gives 10·2^32 + 41 and
// (10, 20) gives 10·2^32 + 40, so mirrored pairs still have a strict order.
TEST(PairPriority, FavoursTheControllingSideOnTies) {
  EXPECT_EQ(pair_priority(10, 10), (10ull << 32) + 20);
  EXPECT_EQ(pair_priority(20, 10), (10ull << 32) + 40 + 1);
  EXPECT_EQ(pair_priority(10, 20), (10ull << 32) + 40);
  EXPECT_EQ(pair_priority(0xFFFFFFFF, 0xFFFFFFFF), (0xFFFFFFFFull << 32) + 2 * 0xFFFFFFFFull);
}

// The foundation is computed from the candidate's own address with an empty server. Pass `related`
// for a reflexive candidate whose base matters, since pruning depends on it.
Candidate candidate(CandidateType type, std::string_view address, std::uint16_t local_preference = 65535,
                    std::optional<std::string_view> related = {}) {
  Candidate c;
  c.type = type;
  c.address = endpoint(address);
  c.priority = candidate_priority(type, local_preference);
  c.foundation = candidate_foundation(type, c.address, {});
  if (related) c.related = endpoint(*related);
  return c;
}

TEST(FormPairs, PairsLikeFamiliesBestFirstAndPrunesReflexiveLocals) {
  const std::vector<Candidate> locals = {
      candidate(CandidateType::host, "10.0.0.2:5000"),
      candidate(CandidateType::host, "[fd00::2]:5000", 65000),
      candidate(CandidateType::server_reflexive, "203.0.113.9:40000", 65535, "10.0.0.2:5000"),
      candidate(CandidateType::relay, "198.51.100.7:50000"),
  };
  // Both extra remotes have a usable IPv4 address, so it is the unresolved hostname and the TCP
  // transport that keep them out of the pairs.
  auto mdns = candidate(CandidateType::host, "10.0.0.9:1");
  mdns.hostname = "x.local";
  auto tcp = candidate(CandidateType::host, "10.0.0.8:1");
  tcp.transport = Transport::tcp;
  const std::vector<Candidate> remotes = {
      candidate(CandidateType::relay, "198.51.100.8:50001"),
      candidate(CandidateType::host, "10.0.0.3:6000"),
      candidate(CandidateType::server_reflexive, "203.0.113.10:41000", 65535, "10.0.0.3:6000"),
      candidate(CandidateType::host, "[fd00::3]:6000"),
      mdns,
      tcp,
  };

  const auto pairs = form_pairs(locals, remotes, true);
  std::vector<std::pair<std::size_t, std::size_t>> order;
  // `local` and `remote` are indices into the two input vectors, so reordering those vectors
  // changes the expected numbers below.
  for (const auto& p : pairs) order.emplace_back(p.local, p.remote);
  EXPECT_THAT(order, ElementsAre(std::pair{0u, 1u},   // host-host v4
                                 std::pair{1u, 3u},   // host-host v6 (lower local preference)
                                 std::pair{0u, 2u},   // host-srflx
                                 std::pair{0u, 0u},   // host-relay: ties with relay-host, our side wins
                                 std::pair{3u, 1u},   // relay-host
                                 std::pair{3u, 2u},   // relay-srflx
                                 std::pair{3u, 0u})); // relay-relay
  EXPECT_EQ(pairs[0].priority, pair_priority(locals[0].priority, remotes[1].priority));
  // The last argument caps the number of pairs, here three out of seven.
  EXPECT_EQ(form_pairs(locals, remotes, true, 3).size(), 3u);
}

// The same two candidates are paired under both roles. As controlling, our host priority is the
// larger and earns the extra 1; as controlled, the remote relay's priority takes the controlling
// place and is the smaller, so the sum is one less.
TEST(FormPairs, RoleDecidesWhichPriorityCountsAsControlling) {
  const std::vector<Candidate> locals = {candidate(CandidateType::host, "10.0.0.2:5000")};
  const std::vector<Candidate> remotes = {candidate(CandidateType::relay, "10.0.0.3:5000")};
  const auto as_controlling = form_pairs(locals, remotes, true).at(0).priority;
  const auto as_controlled = form_pairs(locals, remotes, false).at(0).priority;
  EXPECT_EQ(as_controlling, as_controlled + 1);
}

TEST(Credentials, AreLettersOfTheRightLengthsAndSkipBiasedBytes) {
  const auto made = generate_credentials(crypto_random_fill).value();
  EXPECT_EQ(made.ufrag.size(), kUfragLength);
  EXPECT_EQ(made.password.size(), kPasswordLength);
  // The cast matters because std::isalpha is undefined for a negative char.
  for (const char c : made.ufrag + made.password) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << c;

  // Bytes 208..255 would favour the first letters: they are discarded, not folded.
  int calls = 0;
  // 208 is 4 × 52, the largest multiple of the alphabet's size that fits in a byte. The first fill
  // holds nothing but values from 208 to 255 and must yield no letter; the second counts up from
  // 0, which maps to "abcd".
  const RandomFill scripted = [&](std::span<std::uint8_t> out) -> Result<void> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = calls == 0 ? 208 + i % 48 : static_cast<std::uint8_t>(i);
    ++calls;
    return {};
  };
  EXPECT_EQ(random_letters(scripted, 4).value(), "abcd");
  // Two calls show that a fill with every byte discarded leads to another request, and that the
  // second one was enough.
  EXPECT_EQ(calls, 2);

  // A failing random source must surface as an error, not as credentials built from an unfilled
  // buffer.
  const RandomFill broken = [](std::span<std::uint8_t>) -> Result<void> { return fail_with("no entropy"); };
  EXPECT_FALSE(generate_credentials(broken).has_value());
}

}  // namespace
}  // namespace parlox::ice
