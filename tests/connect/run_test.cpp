// The connection run against a signaling server on loopback and the lab's host agent: our
// ICE agents in both roles, WireGuard and two userspace stacks, the forwarders, and a
// Moonlight-like server behind the host. Timings are the product's, except where a test
// waits for ICE to give up.
#include "connect/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include "base/asio_context.hpp"
#include "connect/ping.hpp"
#include "connect/signaling.hpp"
#include "ice/stun.hpp"
#include "lab/echo.hpp"
#include "lab/host_agent.hpp"
#include "lab/http_server.hpp"
#include "lab/moonlight.hpp"
#include "support/own_network.hpp"
#include "support/quick_timing.hpp"

namespace parlox::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lab::HttpServer;
using lab::RecordedRequest;
using lab::Reply;

// Where the host's forwarded ports lead: away from 127.0.0.1..9, where the client listens.
constexpr const char* kHostTarget = "127.0.0.20";

// An event loop on a thread of its own.
struct LoopThread {
  asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(loop);
  std::thread thread{[this] { loop.run(); }};

  template <class T>
  T call(asio::awaitable<T> task) {
    return asio::co_spawn(loop, std::move(task), asio::use_future).get();
  }
  void call(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(loop, [&] {
      fn();
      done.set_value();
    });
    done.get_future().get();
  }
  void stop() {
    work.reset();
    loop.stop();
    if (thread.joinable()) thread.join();
  }
  ~LoopThread() { stop(); }
};

// Progress messages and log lines, from whichever task reports them.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<std::string> log_lines;

  StateCallback on_state() {
    return [this](const std::string& message) {
      std::lock_guard lock(mu);
      states.push_back(message);
    };
  }
  Logger logger() {
    return Logger(Level::debug, [this](std::string_view line) {
      std::lock_guard lock(mu);
      log_lines.emplace_back(line);
    });
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& line : log_lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> state_list() {
    std::lock_guard lock(mu);
    return states;
  }
  // Waits up to `limit` for a progress message that starts with `prefix`.
  bool wait_for_state(std::string_view prefix, std::chrono::milliseconds limit = 5s) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      for (const auto& state : state_list()) {
        if (state.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// An answer whose one candidate nobody answers at.
std::string unreachable_host(const Offer&) {
  Answer answer{.tunnel_id = "t",
                .wireguard_public_key = std::string(43, 'A') + "=",
                .ice_ufrag = "hostufrag",
                .ice_pwd = "hostpasswordhostpassword",
                .candidates = {"1 1 udp 2130706431 127.0.0.1 9 typ host"},
                .agent_address = "100.64.0.1",
                .client_address = "100.64.0.2"};
  return json::encode(answer);
}

class Run : public ::testing::Test {
 protected:
  Run() {
    server.route("POST", "/tunnels/ice-servers", [](const RecordedRequest&) {
      return Reply::json(200, R"({"host_name":"den-pc","better_path":"","ice_servers":[]})");
    });
    server.route("POST", "/tunnels", [this](const RecordedRequest& request) { return answer(request); });
    host_options.agent.local_ips = {ice::Address::v4({127, 0, 0, 1}, 0)};
    host_options.agent.include_loopback = true;
    host_options.target = asio::ip::make_address(kHostTarget);
  }
  ~Run() override {
    if (host) loop.call([this] { host->close(); });
    // Nothing may run on the loops once the objects their tasks use begin to go.
    loop.stop();
  }

  Reply answer(const RecordedRequest& request) {
    Offer offer;
    if (!json::decode(request.body, offer)) return Reply::json(400, R"({"title":"Bad Request","detail":"offer"})");
    offers.push_back(offer);
    if (answer_override) return Reply::json(200, answer_override(offer));
    if (offers.size() > host_answers) return Reply::json(200, unreachable_host(offer));
    if (!host) host = std::make_unique<lab::HostAgent>(loop.loop.get_executor(), host_options, host_log);
    auto answered = loop.call(host->answer(offer, "t-" + std::to_string(offers.size())));
    if (!answered) return Reply::json(502, R"({"title":"Bad Gateway","detail":"host failed"})");
    return Reply::json(200, json::encode(*answered));
  }

  Options options() {
    Options o{.api_url = server.url() + "/", .token = "tunnel-1", .log = &client_log};
    o.on_state = recorder.on_state();
    o.tuning.agent.local_ips = {ice::Address::v4({127, 0, 0, 1}, 0)};
    o.tuning.agent.include_loopback = true;
    return o;
  }

  Result<std::unique_ptr<Session>> run_with(Options o, Context ctx = Context::background()) {
    return loop.call(run(ctx, std::move(o)));
  }

  HttpServer server;
  // The recorders outlive the loop: tasks still waiting on it when a test ends (a renewal
  // under way) log as their frames go with it.
  Recorder recorder;
  Logger client_log = recorder.logger();
  Recorder host_recorder;
  Logger host_log = host_recorder.logger();
  // One loop for both ends: the userspace stacks of a process share lwIP and its loop.
  LoopThread loop;
  lab::HostAgentOptions host_options;
  std::unique_ptr<lab::HostAgent> host;
  std::vector<Offer> offers;
  std::function<std::string(const Offer&)> answer_override;
  // Offers after this many are answered with a candidate nobody answers at.
  std::atomic<std::size_t> host_answers{SIZE_MAX};
};

TEST_F(Run, OpensTheTunnelReportsEveryStepAndPingsMoonlightThroughIt) {
  PARLOX_SKIP_UNLESS_FREE(kHostTarget, (std::vector<testing::FixedPort>{{47989}}));
  lab::MoonlightServer moonlight(kHostTarget, 47989);
  auto session = run_with(options());
  ASSERT_TRUE(session) << session.error().message();

  const std::vector<std::string> expected{
      "fetching STUN/TURN servers",
      "gathering network candidates",
      "this side: 1 local address (no TURN relay)",
      "asking the host to answer",
      "host side: 1 local address (no TURN relay)",
      "trying every pair: direct first, then through the TURN relay",
      "direct path found (host \u2194 host)",
      "starting WireGuard over it",
      "opening Moonlight's ports on this PC",
  };
  EXPECT_EQ(recorder.state_list(), expected);
  EXPECT_EQ((*session)->path, "p2p");
  // 127.0.0.1 unless one of the default ports there happens to be some socket's ephemeral
  // port at this moment; then the next address serves, as it would for a user.
  const std::string address = (*session)->address();
  EXPECT_TRUE(address.starts_with("127.0.0.")) << address;
  EXPECT_EQ(address, (*session)->listen_ip.to_string());
  EXPECT_EQ((*session)->ports, protocol::default_ports());
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].token, "tunnel-1");
  EXPECT_EQ(offers[0].wireguard_public_key.size(), 44u);

  // Moonlight's HTTP port on this PC reaches the host's Moonlight server through the tunnel.
  auto pinged = loop.call(ping(Context::background(), address, 3));
  ASSERT_TRUE(pinged) << pinged.error().message();
  EXPECT_EQ(pinged->samples, 3);
  EXPECT_GE(moonlight.requests_answered(), 3u);

  // The host ran its speed test against our responder.
  for (int i = 0; i < 400 && !host->last_speed_test(); ++i) std::this_thread::sleep_for(25ms);
  const auto speed = host->last_speed_test();
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->counted, host_options.speed_test_bytes);

  EXPECT_FALSE((*session)->done().done());
  loop.call([&] { (*session)->close(); });
  EXPECT_TRUE((*session)->done().done());
  loop.call([&] { session->reset(); });
}

TEST_F(Run, TakesTheNextLoopbackAddressWhenOneIsTaken) {
  PARLOX_SKIP_UNLESS_FREE("127.0.0.2", testing::moonlight_ports());
  // Another program holds Moonlight's HTTPS port on 127.0.0.1.
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io);
  boost::system::error_code ignored;
  // When some other socket holds the port already (a server's ephemeral port, say), the
  // premise holds just the same.
  taken.open(asio::ip::tcp::v4(), ignored);
  // A connection to that port that an earlier case closed may linger in TIME_WAIT: without
  // this the bind would fail and leave the port free after all.
  taken.set_option(asio::socket_base::reuse_address(true), ignored);
  taken.bind({asio::ip::make_address("127.0.0.1"), 47984}, ignored);
  taken.listen(asio::socket_base::max_listen_connections, ignored);
  auto session = run_with(options());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ((*session)->address(), "127.0.0.2");
  loop.call([&] { session->reset(); });
}

TEST_F(Run, AnAddressThatCannotBeUsedGivesTheSunshineHintAndLeavesNothingOpen) {
  auto o = options();
  o.listen_ip = asio::ip::make_address("192.0.2.123");  // not an address of this machine
  auto session = run_with(std::move(o));
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().message().starts_with("tunnel: listen 192.0.2.123:47984: "))
      << session.error().message();
  EXPECT_TRUE(session.error().message().ends_with(std::string(kSunshineHint))) << session.error().message();
}

TEST_F(Run, AddressShowsMoonlightsHttpPortOnlyWhenItIsNotTheStandardOne) {
  const struct {
    std::vector<protocol::MoonlightPort> ports;
    const char* port_suffix;
  } cases[] = {
      {{{47990, "tcp", "Moonlight HTTP"}}, ":47990"},
      {{{47984, "tcp", "Moonlight HTTPS"}}, ""},
      {{{47989, "tcp", "Moonlight HTTP"}}, ""},
  };
  for (const auto& c : cases) {
    host_options.ports = c.ports;
    if (host) loop.call([this] { host->set_ports(host_options.ports); });
    auto session = run_with(options());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ((*session)->address(), (*session)->listen_ip.to_string() + c.port_suffix);
    EXPECT_EQ((*session)->ports, c.ports);
    loop.call([&] { session->reset(); });
    loop.call([this] { host->close(); });
  }
}

// A path that goes dark is reported once as lost and once as recovered; a path that stays
// dark past the failure time ends the session by itself. The host's agent stages the
// outage (it drops everything both ways); both agents' timings are shortened.
TEST_F(Run, ALostPathIsReportedOnceRecoversAndEndsTheSessionWhenItStaysDark) {
  std::atomic<bool> dark{false};
  const ice::AgentTiming quick = testing::quick_timing();
  host_options.agent.outage = [&dark] { return dark.load(); };
  host_options.agent.core.timing = quick;
  host_options.speed_test_echoes = 0;
  host_options.speed_test_bytes = 0;
  auto o = options();
  o.tuning.agent.core.timing = quick;
  auto session = run_with(std::move(o));
  ASSERT_TRUE(session) << session.error().message();
  const auto reported = [this](size_t count) {
    for (int i = 0; i < 400 && recorder.state_list().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return recorder.state_list().size() >= count;
  };
  const size_t set_up = recorder.state_list().size();

  dark = true;
  ASSERT_TRUE(reported(set_up + 1));
  dark = false;
  ASSERT_TRUE(reported(set_up + 2));
  EXPECT_FALSE((*session)->done().done());

  dark = true;
  ASSERT_TRUE(reported(set_up + 3));
  for (int i = 0; i < 400 && !(*session)->done().done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*session)->done().done());
  const auto states = recorder.state_list();
  EXPECT_EQ(std::vector<std::string>(states.begin() + static_cast<std::ptrdiff_t>(set_up), states.end()),
            (std::vector<std::string>{"path lost, trying to recover", "path recovered", "path lost, trying to recover"}));
  loop.call([&] { session->reset(); });
}

// The ICE agent logs through the run's logger: with --verbose (debug) the pair it chose
// and, when the checks fail, why; at the info level none of its debug lines. So do the
// socket buffers each UDP socket of the session asked for and got.
TEST_F(Run, TheAgentLogsThroughTheRunsLogger) {
  struct Case {
    const char* name;
    bool reachable;
    Level level;
    std::vector<std::string> lines;  // each must be logged (or, at info, none of them)
  } cases[] = {
      {"pair chosen", true, Level::debug,
       {"msg=\"ice: pair selected\" local=host remote=host", "msg=\"udp socket buffers\" socket=",
        "asked=7340032 receive="}},
      {"checks failed", false, Level::debug,
       {"msg=\"ice: failed\" reason=\"no pair was selected in time\" pairs=1 succeeded=0"}},
      {"info level", true, Level::info, {"ice: pair selected", "ice: local candidate", "udp socket buffers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder seen;
    const Logger log(c.level, [&seen](std::string_view line) {
      std::lock_guard lock(seen.mu);
      seen.log_lines.emplace_back(line);
    });
    answer_override = c.reachable ? nullptr : std::function<std::string(const Offer&)>(unreachable_host);
    auto o = options();
    o.log = &log;
    if (!c.reachable) {
      // Checks that find nothing give up within half a second.
      o.tuning.agent.core.timing.disconnected_timeout = 200ms;
      o.tuning.agent.core.timing.failed_timeout = 300ms;
    }
    auto session = run_with(std::move(o));
    ASSERT_EQ(session.has_value(), c.reachable);
    for (const auto& line : c.lines) EXPECT_EQ(seen.logged(line), c.level == Level::debug) << line;
    if (session) loop.call([&] { session->reset(); });
  }
}

// An answer whose port list cannot be forwarded fails the run before the dial, with the
// list's own error (no Sunshine hint: no address was tried).
TEST_F(Run, AnAnswerWithAPortListThatCannotBeForwardedFailsBeforeTheDial) {
  std::vector<protocol::MoonlightPort> too_many;
  for (int i = 0; i < 33; ++i) too_many.push_back({40000 + i, "tcp"});
  const struct {
    std::vector<protocol::MoonlightPort> ports;
    const char* error;
  } cases[] = {
      {{{47989, "tcp", "Moonlight HTTP"}, {0, "udp"}}, "tunnel: port 0 is out of range (1 to 65535)"},
      {{{47999, "udp"}, {47999, "udp"}}, "tunnel: port 47999 is listed twice for \"udp\""},
      {too_many, "tunnel: 33 ports listed, at most 32 can be forwarded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    host_options.ports = c.ports;
    if (host) loop.call([this] { host->set_ports(host_options.ports); });
    const auto reported = recorder.state_list().size();
    auto session = run_with(options());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.error);
    const auto states = recorder.state_list();
    EXPECT_EQ(states.back(), "asking the host to answer");
    EXPECT_GT(states.size(), reported);
  }
}

// Sends `text` from `socket` to `to` until it comes back (a fresh tunnel may still be
// finishing WireGuard's handshake), for at most 3 s.
bool udp_echoed(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to, const std::string& text) {
  socket.non_blocking(true);
  std::array<char, 256> buffer{};
  for (int i = 0; i < 300; ++i) {
    if (i % 20 == 0) socket.send_to(asio::buffer(text), to);
    boost::system::error_code ec;
    const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
    // An echo of an earlier datagram (sent twice while a handshake was under way) is skipped.
    if (!ec && std::string(buffer.data(), n) == text) return true;
    if (!ec) continue;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The same from a socket of its own.
bool udp_echoed(const asio::ip::udp::endpoint& to, const std::string& text) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return udp_echoed(socket, to, text);
}

// Two clients of one host at once: the host agent runs two tunnels, each with its own
// stack listening on Moonlight's UDP ports, and datagrams cross both.
TEST_F(Run, TwoTunnelsOfOneHostAtOnceBothCarryUdp) {
  // An address of its own, away from the other tests' Moonlight server.
  const char* target = "127.0.0.21";
  host_options.target = asio::ip::make_address(target);
  lab::EchoServer echo(target, {}, {47999, 48100, 48200});
  auto first = run_with(options());
  ASSERT_TRUE(first) << first.error().message();
  auto second = run_with(options());
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_NE((*first)->listen_ip, (*second)->listen_ip);
  for (const auto* session : {&*first, &*second}) {
    SCOPED_TRACE((*session)->listen_ip.to_string());
    for (const std::uint16_t port : {47999, 48100, 48200}) {
      EXPECT_TRUE(udp_echoed({(*session)->listen_ip, port}, "datagram to " + std::to_string(port)));
    }
  }
  EXPECT_FALSE(host_recorder.logged("forwarding failed"));
  loop.call([&] {
    first->reset();
    second->reset();
  });
}

// A host whose forwarding fails once the client is up says so as an error and closes
// that tunnel; the client's session then ends by itself instead of staying up with dead
// ports. Both agents' timings are shortened.
TEST_F(Run, AHostWhoseForwardingFailsClosesTheTunnelAndTheClientSeesItEnd) {
  const ice::AgentTiming quick = testing::quick_timing();
  host_options.agent.core.timing = quick;
  host_options.opened_ports = {{47989, "sctp", "Moonlight HTTP"}};
  auto o = options();
  o.tuning.agent.core.timing = quick;
  auto session = run_with(std::move(o));
  ASSERT_TRUE(session) << session.error().message();
  for (int i = 0; i < 400 && !(*session)->done().done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*session)->done().done());
  EXPECT_TRUE(host_recorder.logged("level=ERROR msg=\"host agent: forwarding failed\" tunnel=t-1 "
                                   "err=\"tunnel: unknown protocol \\\"sctp\\\"\""));
  EXPECT_EQ(host->tunnels_up(), 0);
  loop.call([&] { session->reset(); });
}

TEST_F(Run, UnreachableHostCandidatesGiveNoPathAndLogIceFailed) {
  answer_override = unreachable_host;
  auto o = options();
  o.tuning.dial_limit = 1s;
  auto session = run_with(std::move(o));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), kNoPathMessage);
  EXPECT_TRUE(recorder.logged("ice failed"));
}

TEST_F(Run, CancellingDuringTheDialGivesTheCancellationWithoutIceFailed) {
  answer_override = unreachable_host;
  const Context ctx = Context::with_cancel(Context::background());
  std::thread canceller([&] {
    for (int i = 0; i < 400; ++i) {
      if (!recorder.state_list().empty() && recorder.state_list().back().starts_with("trying every pair")) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto session = run_with(options(), ctx);
  canceller.join();
  ASSERT_FALSE(session);
  EXPECT_TRUE(is(session.error(), ErrCanceled)) << session.error().message();
  EXPECT_FALSE(recorder.logged("ice failed"));
}

TEST_F(Run, SignalingFailuresComeBackUnchanged) {
  server.route("POST", "/tunnels/ice-servers", [](const RecordedRequest&) {
    return Reply::json(403, R"({"title":"Forbidden","detail":"ticket expired"})");
  });
  auto session = run_with(options());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "forbidden: ticket expired");
  EXPECT_EQ(recorder.state_list(), std::vector<std::string>{"fetching STUN/TURN servers"});
}

// ---- renewing a lost path

// A lost path is reported within a few keepalives and renewed at once; a tunnel that cannot
// be renewed ends a few seconds later.
ice::AgentTiming renewal_timing() { return testing::quick_timing(3s); }

// Whether something accepts TCP connections at `at` now.
bool accepts(const asio::ip::tcp::endpoint& at) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(at, ec);
  return !ec;
}

// One exchange through a connected TCP socket: `text` out, the same back.
bool tcp_echoed(asio::ip::tcp::socket& socket, const std::string& text) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(text), ec);
  std::string back(text.size(), '\0');
  if (!ec) asio::read(socket, asio::buffer(back), ec);
  return !ec && back == text;
}

// Whether the peer resets `socket` within `limit` (an end of stream is not a reset).
bool reset_within(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
  socket.non_blocking(true);
  std::array<char, 64> buffer{};
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    boost::system::error_code ec;
    socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::connection_reset) return true;
    if (ec && ec != asio::error::would_block) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Renewal : public Run {
 protected:
  Renewal() {
    host_options.target = asio::ip::make_address(kTarget);
    host_options.agent.core.timing = renewal_timing();
  }

  Options renewing(TicketSource tickets) {
    auto o = options();
    o.tuning.agent.core.timing = renewal_timing();
    o.tuning.renew_after = 100ms;
    o.tuning.renew_after_with_tcp = kRenewAfterWithTcp;
    o.tuning.renew_retry_pause = 100ms;
    o.tuning.dial_limit = 1s;
    o.renew_ticket = std::move(tickets);
    return o;
  }
  // The host's end of every tunnel so far stops answering for good.
  void cut_paths() { host->cut_paths(); }
  std::vector<std::string> states_since(std::size_t first) {
    const auto all = recorder.state_list();
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }

  // How long after the loss is reported each renewal begins, measured on the progress
  // messages: far apart enough to tell renew_after (100 ms) from renew_after_with_tcp.
  std::chrono::milliseconds renewal_began_after_loss() {
    EXPECT_TRUE(recorder.wait_for_state("path lost, trying to recover"));
    const auto lost = std::chrono::steady_clock::now();
    EXPECT_TRUE(recorder.wait_for_state("path lost, reconnecting"));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost);
  }
  static constexpr auto kRenewAfterWithTcp = 2s;

  // Echoes at an address of their own, away from the other tests' servers.
  static constexpr const char* kTarget = "127.0.0.22";
  lab::EchoServer echo{kTarget, {47984}, {47999}};
};

// The host's end goes dark for good: the client renews the tunnel with a new ticket, key and
// offer, after giving the path the longer wait that a TCP connection through it earns. The
// loopback ports stay where they were; a UDP flow carries on from the same port through the
// new tunnel, the TCP connection through the old one is reset (not closed as if finished),
// and a new one goes through.
TEST_F(Renewal, ALostPathIsRenewedAndTheForwardedPortsCarryOn) {
  std::atomic<int> tickets{0};
  auto session = run_with(renewing([&](Context) -> asio::awaitable<Result<Ticket>> {
    ++tickets;
    co_return Ticket{server.url(), "tunnel-2"};
  }));
  ASSERT_TRUE(session) << session.error().message();
  const auto listen = (*session)->listen_ip;
  const std::size_t set_up = recorder.state_list().size();

  asio::io_context io;
  asio::ip::udp::socket flow(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(udp_echoed(flow, {listen, 47999}, "through the first tunnel"));
  asio::ip::tcp::socket old_connection(io);
  old_connection.connect({listen, 47984});
  ASSERT_TRUE(tcp_echoed(old_connection, "through the first tunnel"));

  cut_paths();
  EXPECT_GE(renewal_began_after_loss(), kRenewAfterWithTcp - 50ms);
  ASSERT_TRUE(recorder.wait_for_state("reconnected over"));
  EXPECT_EQ(states_since(set_up), (std::vector<std::string>{"path lost, trying to recover", "path lost, reconnecting",
                                                            "reconnected over p2p (host \u2194 host)"}));
  EXPECT_EQ(tickets, 1);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].token, "tunnel-2");
  EXPECT_NE(offers[1].wireguard_public_key, offers[0].wireguard_public_key);
  EXPECT_NE(offers[1].ice_ufrag, offers[0].ice_ufrag);

  EXPECT_TRUE(udp_echoed(flow, {listen, 47999}, "through the second tunnel"));
  EXPECT_TRUE(reset_within(old_connection, 2000ms));
  asio::ip::tcp::socket new_connection(io);
  new_connection.connect({listen, 47984});
  EXPECT_TRUE(tcp_echoed(new_connection, "through the second tunnel"));

  EXPECT_FALSE((*session)->done().done());
  Figures figures;
  loop.call([&] { figures = (*session)->figures(); });
  EXPECT_EQ(figures.path_losses, 1u);
  EXPECT_EQ(figures.path.path, "p2p");
  loop.call([&] { session->reset(); });
}

// A renewal that cannot open a tunnel leaves Moonlight's ports open while the old tunnel may
// still come back; the session ends, and the ports close, when the old tunnel gives up, as
// without renewals. A ticket the service refuses is asked for once; a new tunnel that finds
// no path is tried again until the end.
TEST_F(Renewal, ARenewalThatFailsKeepsTheListenersUntilTheSessionEnds) {
  const struct {
    const char* name;
    bool refused;
    const char* logged;
  } cases[] = {
      {"the service refuses the ticket", true, "the service refused a new tunnel"},
      {"the new tunnel finds no path", false, "reconnecting failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> tickets{0};
    auto session = run_with(renewing([&](Context) -> asio::awaitable<Result<Ticket>> {
      ++tickets;
      if (c.refused) co_return fail_with(Error::make<RefusedError>(410, "gone: the session of this ticket has ended"));
      co_return Ticket{server.url(), "tunnel-1"};
    }));
    ASSERT_TRUE(session) << session.error().message();
    const asio::ip::tcp::endpoint port{(*session)->listen_ip, 47984};
    host_answers = offers.size();

    cut_paths();
    ASSERT_TRUE(recorder.wait_for_state("path lost, reconnecting"));
    for (int i = 0; i < 300 && !recorder.logged(c.logged); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(recorder.logged(c.logged));
    EXPECT_FALSE((*session)->done().done());
    EXPECT_TRUE(accepts(port));

    for (int i = 0; i < 600 && !(*session)->done().done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE((*session)->done().done());
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      closed = !accepts(port);
      if (!closed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed);
    if (c.refused) {
      EXPECT_EQ(tickets, 1);
    } else {
      EXPECT_GE(tickets, 2);
    }
    for (const auto& state : recorder.state_list()) EXPECT_FALSE(state.starts_with("reconnected")) << state;
    loop.call([&] { session->reset(); });
    host_answers = SIZE_MAX;
  }
}

// The host's end goes dark for a moment while a TCP connection goes through the tunnel: the
// path gets its time to come back, comes back, and nothing is renewed; the connection goes
// on. Without a TCP connection to keep, the same darkness is renewed at the short wait.
TEST_F(Renewal, AShortOutageUnderATcpConnectionIsWaitedOut) {
  auto dark = std::make_shared<std::atomic<bool>>(false);
  host_options.agent.outage = [dark] { return dark->load(); };
  auto session = run_with(renewing([&](Context) -> asio::awaitable<Result<Ticket>> {
    co_return Ticket{server.url(), "tunnel-2"};
  }));
  ASSERT_TRUE(session) << session.error().message();
  const auto listen = (*session)->listen_ip;
  const std::size_t set_up = recorder.state_list().size();
  asio::io_context io;
  asio::ip::tcp::socket held(io);
  held.connect({listen, 47984});
  ASSERT_TRUE(tcp_echoed(held, "before the outage"));

  dark->store(true);
  ASSERT_TRUE(recorder.wait_for_state("path lost, trying to recover"));
  std::this_thread::sleep_for(300ms);
  dark->store(false);
  ASSERT_TRUE(recorder.wait_for_state("path recovered"));
  EXPECT_EQ(states_since(set_up), (std::vector<std::string>{"path lost, trying to recover", "path recovered"}));
  EXPECT_TRUE(tcp_echoed(held, "after the outage"));

  held.close();
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(10ms);  // the relay sees it end
  dark->store(true);
  EXPECT_LT(renewal_began_after_loss(), kRenewAfterWithTcp - 500ms);
  loop.call([&] { session->reset(); });
}

// A STUN server on loopback that names whichever mapping the test sets.
class MappingServer {
 public:
  explicit MappingServer(ice::Address mapped) : mapped_(mapped) {
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread is woken by a datagram of its own and gone before the socket closes.
  ~MappingServer() {
    stopping_ = true;
    asio::ip::udp::socket waker(io_, asio::ip::udp::v4());
    boost::system::error_code ignored;
    waker.send_to(asio::buffer("stop", 4), socket_.local_endpoint(), 0, ignored);
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  void set_mapped(ice::Address mapped) {
    std::lock_guard lock(mu_);
    mapped_ = mapped;
  }

 private:
  void serve() {
    std::array<std::uint8_t, 1500> buffer{};
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec || stopping_) return;
      const auto request = ice::stun::Message::parse(std::span(buffer.data(), n));
      if (!request || request->message_class != ice::stun::Class::request) continue;
      ice::stun::Message answer;
      answer.message_class = ice::stun::Class::success;
      answer.transaction_id = request->transaction_id;
      {
        std::lock_guard lock(mu_);
        answer.xor_mapped_address = mapped_;
      }
      socket_.send_to(asio::buffer(*ice::stun::emit(answer, {.fingerprint = true})), from, 0, ec);
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_{io_, asio::ip::udp::v4()};
  std::mutex mu_;
  ice::Address mapped_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// This side's router moves it (its STUN server now names another mapping): the lost path
// cannot come back as it was, so it is renewed at once, TCP connection or not.
TEST_F(Renewal, ALostPathUnderAMovedMappingIsRenewedAtOnce) {
  MappingServer stun(ice::Address::v4({127, 0, 0, 30}, 4000));
  server.route("POST", "/tunnels/ice-servers", [port = stun.port()](const RecordedRequest&) {
    return Reply::json(200, R"({"host_name":"den-pc","better_path":"","ice_servers":[{"urls":["stun:127.0.0.1:)" +
                                std::to_string(port) + R"("]}]})");
  });
  auto session = run_with(renewing([&](Context) -> asio::awaitable<Result<Ticket>> {
    co_return Ticket{server.url(), "tunnel-2"};
  }));
  ASSERT_TRUE(session) << session.error().message();
  asio::io_context io;
  asio::ip::tcp::socket held(io);
  held.connect({(*session)->listen_ip, 47984});
  ASSERT_TRUE(tcp_echoed(held, "through the first tunnel"));

  stun.set_mapped(ice::Address::v4({127, 0, 0, 31}, 4000));
  cut_paths();
  EXPECT_LT(renewal_began_after_loss(), kRenewAfterWithTcp - 500ms);
  EXPECT_TRUE(recorder.wait_for_state("reconnected over"));
  EXPECT_TRUE(recorder.logged("reconnecting now"));
  loop.call([&] { session->reset(); });
}

}  // namespace
}  // namespace parlox::connect
