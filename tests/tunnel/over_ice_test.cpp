// The tunnel as the connection run builds it, over two of our ICE agents on loopback: each
// side gathers, takes the other's candidate texts, one dials and one accepts, and a device
// comes up on each connection. TCP and UDP then cross both WireGuard devices and stacks,
// and closing a device closes its agent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/asio_context.hpp"
#include "ice/loopback.hpp"
#include "support/coroutine_test.hpp"
#include "support/tcp_pattern.hpp"
#include "tunnel/device.hpp"
#include "tunnel/ice.hpp"

namespace parlox::tunnel {
namespace {

using namespace std::chrono_literals;
using parlox::testing::receive_pattern;
using parlox::testing::send_pattern;
namespace asio = boost::asio;

struct Side {
  std::shared_ptr<ice::UdpAgent> agent;
  std::shared_ptr<ice::Conn> conn;
  std::unique_ptr<Device> device;
  KeyPair keys = *generate_key();
};

TEST(TunnelOverIce, TwoAgentsOnLoopbackCarryTcpAndUdpThroughBothDevices) {
  asio::io_context loop;
  parlox::testing::run(loop, [&]() -> asio::awaitable<void> {
    const auto ex = loop.get_executor();
    const auto ctx = Context::with_timeout(Context::background(), 20s);
    Side client, host;
    client.agent = *new_agent(ex, {}, ice::testing::loopback_config());
    host.agent = *new_agent(ex, {}, ice::testing::loopback_config());
    auto client_offer = co_await gather(ctx, *client.agent);
    auto host_offer = co_await gather(ctx, *host.agent);
    CO_ASSERT(client_offer && host_offer);
    CO_ASSERT(!client_offer->candidates.empty() && !host_offer->candidates.empty());
    CO_ASSERT(add_remote(*client.agent, host_offer->candidates).has_value());
    CO_ASSERT(add_remote(*host.agent, client_offer->candidates).has_value());

    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto accepted = co_await host.agent->accept(ctx, client_offer->ufrag, client_offer->pwd);
      if (accepted) host.conn = *accepted;
    }, asio::detached);
    auto dialed = co_await client.agent->dial(ctx, host_offer->ufrag, host_offer->pwd);
    CO_ASSERT(dialed.has_value());
    client.conn = *dialed;
    while (!host.conn && !ctx.done()) co_await sleep_for(ctx, 1ms);
    CO_ASSERT(host.conn != nullptr);
    const PathInfo path = path_of(client.agent->selected_pair());
    EXPECT_EQ(path.path, "p2p");
    EXPECT_EQ(path.local, "host");
    EXPECT_EQ(path.remote, "host");

    const auto client_ip = asio::ip::make_address("10.55.0.2");
    const auto host_ip = asio::ip::make_address("10.55.0.1");
    // Both devices start a handshake as they come up (their persistent keepalive), so each
    // takes the other's initiation first and answers it, which drops its own: as in every
    // WireGuard, the next attempt after the rekey timeout settles it. Tests shorten that.
    wireguard::EngineOptions options;
    options.settings.timers.rekey_timeout = 100ms;
    options.settings.timers.rekey_timeout_jitter_max = 10ms;
    auto up_host = co_await up(ex, host.conn, client.keys.public_base64(), host_ip, client_ip, host.keys, nullptr,
                               options);
    CO_ASSERT(up_host.has_value());
    host.device = std::move(*up_host);
    auto up_client =
        co_await up(ex, client.conn, host.keys.public_base64(), client_ip, host_ip, client.keys, nullptr, options);
    CO_ASSERT(up_client.has_value());
    client.device = std::move(*up_client);

    // TCP: a few megabytes each way, each side half-closing when done.
    constexpr std::size_t kSize = 4 * 1024 * 1024 + 5;
    auto listener = host.device->net->listen_tcp(47984);
    CO_ASSERT(listener.has_value());
    long host_got = -2;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto conn = co_await listener->accept();
      if (!conn) co_return;
      host_got = co_await receive_pattern(*conn);
      (void)co_await send_pattern(*conn, kSize);
    }, asio::detached);
    auto conn = co_await client.device->net->dial_tcp(ctx, {host_ip, 47984});
    CO_ASSERT(conn.has_value());
    CO_ASSERT(co_await send_pattern(*conn, kSize));
    EXPECT_EQ(co_await receive_pattern(*conn), static_cast<long>(kSize));
    EXPECT_EQ(host_got, static_cast<long>(kSize));

    // UDP: a datagram there and back.
    auto server = host.device->net->listen_udp(47998);
    auto client_udp = client.device->net->dial_udp({host_ip, 47998});
    CO_ASSERT(server && client_udp);
    const std::array<std::uint8_t, 5> hello{'v', 'i', 'd', 'e', 'o'};
    CO_ASSERT(client_udp->send(hello).has_value());
    std::array<std::uint8_t, 1500> buf{};
    auto got = co_await server->read_from(buf);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->first, hello.size());
    EXPECT_EQ(got->second.address(), client_ip);
    CO_ASSERT(server->send_to(std::span(buf.data(), got->first), got->second).has_value());
    auto back = co_await client_udp->read(buf);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(*back, hello.size());

    // Closing the client's device closes its ICE connection too.
    client.device->close();
    EXPECT_TRUE(client.device->wait().done());
    EXPECT_FALSE(client.conn->write(hello).has_value());
    host.device->close();
  }());
}

}  // namespace
}  // namespace parlox::tunnel
