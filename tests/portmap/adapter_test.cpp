// The port mapper on real sockets over loopback: a PCP router of the test's own on an
// address of 127/8 that nothing else uses, and a gateway that never answers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "base/net/asio_endpoint.hpp"
#include "portmap/pcp.hpp"
#include "portmap/port_mapper.hpp"
#include "support/coroutine_test.hpp"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace parlox::portmap {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
const Context forever = Context::background();

// 127.77.x.y from the process id: port 5351 there is this test's alone.
net::IpAddress router_address() {
  const auto pid = static_cast<unsigned>(::getpid());
  return net::IpAddress::v4({127, 77, static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid | 1)});
}

MapperTiming quick() {
  return {.first_retransmit = 20ms, .max_sends = 2, .quiet_budget = 50ms, .answering_budget = 500ms,
          .close_budget = 200ms};
}

// Answers every MAP with a grant on 11.11.0.1, the asked port plus one; counts deletes.
asio::awaitable<void> pcp_router(udp::socket& socket, int& deletes, bool& stop) {
  std::array<std::uint8_t, 1100> buffer{};
  while (!stop) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto request = pcp::MapRequest::parse({buffer.data(), n});
    if (!request) continue;
    if (request->lifetime == 0) ++deletes;
    const auto answer = pcp::Response{pcp::Opcode::map, pcp::ResultCode::success, request->lifetime, 42,
                                      pcp::MapAnswer{request->nonce, request->protocol, request->internal_port,
                                                     net::Endpoint::v4({11, 11, 0, 1},
                                                                       static_cast<std::uint16_t>(request->internal_port + 1))}}
                            .emit();
    co_await socket.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
  }
}

TEST(PortMapper, MapsThroughPcpAndDeletesAtClose) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket router(ex, net::to_asio<udp>(net::Endpoint{router_address(), pcp::kServerPort}));
    udp::socket base(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int deletes = 0;
    bool stop = false;
    asio::co_spawn(ex, pcp_router(router, deletes, stop), asio::detached);
    const auto local = net::from_asio(base.local_endpoint());
    auto mapper = PortMapper::start(
        ex, {.base = local, .gateway = router_address(), .natpmp = false, .upnp = false, .timing = quick()});
    co_await mapper->wait_settled(forever);
    const auto mapping = mapper->mapping();
    EXPECT_EQ(mapper->drops().not_gateway, 0u) << "answers from another address than the router's";
    CO_ASSERT(mapping.has_value());
    EXPECT_EQ(mapping->protocol, Protocol::pcp);
    EXPECT_EQ(mapping->external, net::Endpoint::v4({11, 11, 0, 1}, static_cast<std::uint16_t>(local.port + 1)));
    co_await mapper->close();
    EXPECT_EQ(deletes, 1);
    stop = true;
    router.close();
  });
}

TEST(PortMapper, SilentGatewayCostsOnlyTheBudget) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Nothing listens at the gateway: the requests go nowhere (or come back as ICMP errors).
    auto mapper = PortMapper::start(ex, {.base = net::Endpoint::v4({127, 0, 0, 1}, 40000),
                                         .gateway = net::IpAddress::v4({127, 78, 0, 1}),
                                         .upnp = false,
                                         .timing = quick()});
    const auto started = std::chrono::steady_clock::now();
    co_await mapper->wait_settled(forever);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(mapper->mapping());
    co_await mapper->wait_answered(forever);
    EXPECT_EQ(mapper->why_none(), "PCP: no answer; NAT-PMP: no answer");
    co_await mapper->close();
  });
}

TEST(PortMapper, NoGatewayAsksNobody) {
  testing::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mapper = PortMapper::start(ex, {.base = net::Endpoint::v4({127, 0, 0, 1}, 40000)});
    co_await mapper->wait_settled(forever);
    co_await mapper->wait_answered(forever);
    EXPECT_FALSE(mapper->mapping());
    EXPECT_EQ(mapper->why_none(), "no default gateway");
    co_await mapper->close();
  });
}

}  // namespace
}  // namespace parlox::portmap
