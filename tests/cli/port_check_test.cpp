// The check of Moonlight's ports before a tunnel is set up: what it says of a port that is
// taken, with and without knowing what holds it, and of an address that is not this PC's.
#include "cli/port_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "cli/reasons.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

namespace asio = boost::asio;

class PortCheck : public ::testing::Test {
 protected:
  PortCheck() {
    held_tcp.open(asio::ip::tcp::v4());
    held_tcp.bind({asio::ip::make_address("127.0.0.1"), 0});
    held_tcp.listen();
    held_udp.open(asio::ip::udp::v4());
    held_udp.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  std::vector<protocol::MoonlightPort> tcp_port() const {
    return {{held_tcp.local_endpoint().port(), "tcp", "Moonlight HTTP"}};
  }
  std::vector<protocol::MoonlightPort> udp_port() const {
    return {{held_udp.local_endpoint().port(), "udp", "Moonlight video"}};
  }
  std::string port_text(const std::vector<protocol::MoonlightPort>& ports) const {
    return std::to_string(ports[0].port);
  }

  // No other parlox's endpoint is asked what it holds: this test's folder has none.
  testing::TempDir runtime;
  testing::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()};
  asio::io_context loop;
  asio::ip::tcp::acceptor held_tcp{loop};
  asio::ip::udp::socket held_udp{loop};
  const std::optional<asio::ip::address> loopback = asio::ip::make_address("127.0.0.1");
};

TEST_F(PortCheck, ATakenPortIsNamedWithWhatHoldsItWhenThatIsKnown) {
  const HolderLookup nobody_knows = [](const protocol::MoonlightPort&, const asio::ip::address&) {
    return std::optional<std::string>();
  };
  const HolderLookup sunshine = [](const protocol::MoonlightPort&, const asio::ip::address&) {
    return std::optional<std::string>("sunshine (pid 7)");
  };
  const struct {
    const char* name;
    std::vector<protocol::MoonlightPort> ports;
    HolderLookup lookup;
    std::string message;
  } cases[] = {
      {"holder unknown", tcp_port(), nobody_knows,
       "listen tcp 127.0.0.1:" + port_text(tcp_port()) +
           ": bind: address already in use (is another Moonlight server such as Sunshine running on this machine?)"},
      {"holder known", tcp_port(), sunshine,
       "127.0.0.1:" + port_text(tcp_port()) + " (tcp) is in use by sunshine (pid 7): use --listen auto or another address"},
      {"udp, held by this very process", udp_port(), who_holds,
       "127.0.0.1:" + port_text(udp_port()) + " (udp) is in use by cli_output_test (pid " + std::to_string(::getpid()) +
           "): use --listen auto or another address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_listen_ports(loop.get_executor(), loopback, c.ports, c.lookup);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    EXPECT_EQ(reason_of(checked.error()), Reason::ports_unavailable);
  }
}

TEST_F(PortCheck, FreePortsPassAndAnAddressOfNoInterfaceSaysSo) {
  const std::vector<protocol::MoonlightPort> free{{0, "tcp", "any"}, {0, "udp", "any"}};
  EXPECT_TRUE(check_listen_ports(loop.get_executor(), loopback, free));
  // With auto the next loopback address is tried: the one port taken on 127.0.0.1 alone
  // does not stop it.
  EXPECT_TRUE(check_listen_ports(loop.get_executor(), std::nullopt, tcp_port()));

  const auto elsewhere = check_listen_ports(loop.get_executor(), asio::ip::make_address("192.0.2.1"), free);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "listen tcp 192.0.2.1:0: bind: cannot assign requested address");
}

}  // namespace
}  // namespace parlox::cli
