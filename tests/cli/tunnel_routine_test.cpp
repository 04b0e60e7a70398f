// The tunnel routine of "connect" and "play" in this process, against the lab's signaling and
// host agent, where the ICE timings must be short: a tunnel whose path stays dark ends by
// itself, which the routine reports as "closed" with the reason and exit 1.
#include "cli/tunnel_routine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lab/http_server.hpp"
#include "lab/service.hpp"
#include "lab/tunnels.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

ice::AgentTiming quick_timing() {
  ice::AgentTiming quick;
  quick.keepalive_interval = 50ms;
  quick.disconnected_timeout = 300ms;
  quick.failed_timeout = 1s;
  return quick;
}

TEST(TunnelRoutine, APathThatStaysDarkClosesTheTunnelByItselfWithExitOne) {
  boost::asio::io_context loop;
  lab::HttpServer server;
  lab::Service service(server, "lab-token", {"Ada", "ada@example.com", ""});
  const Logger quiet(Level::error, [](std::string_view) {});
  lab::TunnelsOptions options;
  options.executor = loop.get_executor();
  options.host.target = boost::asio::ip::make_address("127.0.0.20");
  options.host.agent.core.timing = quick_timing();
  options.host.speed_test_echoes = 0;
  options.host.speed_test_bytes = 0;
  auto tunnels = std::make_unique<lab::Tunnels>(server, service, options, quiet);

  // Once the host has a tunnel up, its path goes dark for good.
  std::atomic<bool> stop{false};
  std::thread darkness([&] {
    while (!stop && tunnels->host().tunnels_up() == 0) std::this_thread::sleep_for(5ms);
    tunnels->blackout(1h);
  });

  TunnelRequest request{.api = server.url(), .token = service.issue_ticket("s1")};
  request.tuning.agent.core.timing = quick_timing();
  const Output out(/*json=*/true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_tunnel(loop, Context::background(), out, request);
  const std::string events = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  stop = true;
  darkness.join();

  EXPECT_EQ(code, 1);
  EXPECT_NE(events.find(R"({"event":"up","path":"p2p")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("message":"path lost, trying to recover"})"), std::string::npos) << events;
  EXPECT_TRUE(events.ends_with(
      R"x({"event":"closed","message":"the tunnel closed (nothing used it for 10 minutes, or the path to the host was lost)"})x"
      "\n"))
      << events;
  EXPECT_NE(err.find("the tunnel closed (nothing used it for 10 minutes, or the path to the host was lost)\n"),
            std::string::npos)
      << err;
  tunnels.reset();
}

}  // namespace
}  // namespace parlox::cli
