// STUN and TURN server URIs: what parses into which server and transport, and what is
// refused with which reason.

#include "ice/uri.hpp"

#include <gtest/gtest.h>

namespace parlox::ice {
namespace {

// The tables below fill these fields by position, so a new or moved field means changing each row.
// The views point at string literals, which outlive the test.
struct Parsed {
  std::string_view text;
  UriScheme scheme;
  // Brackets of an IPv6 literal are not part of the host: "[2001:db8::1]" gives "2001:db8::1", and
  // text() puts them back. Letter case is kept, unlike that of the scheme.
  std::string_view host;
  // A URI without a port gets its scheme's default: 3478 for stun and turn, 5349 for stuns and
  // turns.
  std::uint16_t port;
  // Follows from scheme and query together: "transport=tcp" means tcp under turn but tls under
  // turns, and "transport=udp" under turns means dtls.
  ServerTransport transport;
  std::string_view written;  // text() of the result
};

TEST(ServerUri, ParsesEachFormIntoItsServerAndTransport) {
  using enum ServerTransport;
  const Parsed cases[] = {
      {"stun:stun.example.net", UriScheme::stun, "stun.example.net", 3478, udp, "stun:stun.example.net:3478"},
      {"stuns:stun.example.net", UriScheme::stuns, "stun.example.net", 5349, tls, "stuns:stun.example.net:5349"},
      {"turn:turn.example.net", UriScheme::turn, "turn.example.net", 3478, udp,
       "turn:turn.example.net:3478?transport=udp"},
      {"turn:turn.example.net?transport=udp", UriScheme::turn, "turn.example.net", 3478, udp,
       "turn:turn.example.net:3478?transport=udp"},
      {"turn:turn.example.net?transport=tcp", UriScheme::turn, "turn.example.net", 3478, tcp,
       "turn:turn.example.net:3478?transport=tcp"},
      {"turn:192.0.2.1:80?transport=tcp", UriScheme::turn, "192.0.2.1", 80, tcp, "turn:192.0.2.1:80?transport=tcp"},
      {"turns:turn.example.net", UriScheme::turns, "turn.example.net", 5349, tls,
       "turns:turn.example.net:5349?transport=tcp"},
      {"turns:turn.example.net:443?transport=tcp", UriScheme::turns, "turn.example.net", 443, tls,
       "turns:turn.example.net:443?transport=tcp"},
      {"turns:[2001:db8::1]:443?transport=tcp", UriScheme::turns, "2001:db8::1", 443, tls,
       "turns:[2001:db8::1]:443?transport=tcp"},
      {"turns:[2001:db8::1]", UriScheme::turns, "2001:db8::1", 5349, tls, "turns:[2001:db8::1]:5349?transport=tcp"},
      {"TURN:Turn.Example.NET?Transport=TCP", UriScheme::turn, "Turn.Example.NET", 3478, tcp,
       "turn:Turn.Example.NET:3478?transport=tcp"},
      // Understood, so that the agent can say why it passes such a server by.
      {"turns:turn.example.net?transport=udp", UriScheme::turns, "turn.example.net", 5349, dtls,
       "turns:turn.example.net:5349?transport=udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto uri = parse_server_uri(c.text);
    // Ends the whole test on a failed parse, because the checks below dereference the result;
    // later rows are then not tried.
    ASSERT_TRUE(uri) << uri.error().message();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->server_transport(), c.transport);
    EXPECT_EQ(uri->text(), c.written);
    // What text() writes must parse back to the same server. "turns:turn.example.net" is tls and
    // is written with "?transport=tcp"; only the turns scheme makes that tls again on the second
    // parse, not plain tcp.
    const auto again = parse_server_uri(uri->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->server_transport(), c.transport);
    EXPECT_EQ(again->port, c.port);
  }
}

TEST(ServerUri, RefusesWhatNoServerCanBe) {
  const struct {
    std::string_view text;
    // Compared whole, so rewording a message in the parser breaks its row here. The quoted part is
    // the input as given: everything after "transport=" counts as the value, hence "tcp&x=1".
    std::string_view error;
  } cases[] = {
      {"turn:host?transport=sctp", "invalid transport \"sctp\""},
      {"turn:host?transport=", "invalid transport \"\""},
      {"turn:host?transport=tcp&x=1", "invalid transport \"tcp&x=1\""},
      {"turn:host?", "invalid query \"\""},
      {"turn:host?proto=tcp", "invalid query \"proto=tcp\""},
      {"stun:host?transport=tcp", "a STUN URI takes no query"},
      {"stuns:host?transport=tcp", "a STUN URI takes no query"},
      {"turns://host:443", "unexpected \"//\" after the scheme"},
      {"turn:user@host", "invalid host"},
      {"turn:host#fragment", "invalid host"},
      {"turn:host:0", "invalid port"},
      {"turn:host:65536", "invalid port"},
      {"turns:host:?transport=tcp", "invalid port"},
      {"turn:[192.0.2.1]", "invalid IPv6 address"},
      {"turn:[2001:db8::1", "invalid host"},
      {"turn:", "missing host"},
      {"turn:?transport=tcp", "missing host"},
      {"turnx:host", "unknown scheme \"turnx\""},
      {"host:3478", "unknown scheme \"host\""},
      {"turn.example.net", "missing scheme"},
  };
  for (const auto& c : cases) {
    const auto uri = parse_server_uri(c.text);
    // The error can be read only from a refused URI, so an accepted one ends the test here, naming
    // the text that got through.
    ASSERT_FALSE(uri) << c.text;
    EXPECT_EQ(uri.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace parlox::ice
