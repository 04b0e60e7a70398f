// The tunnel routine of "connect" and "play" in this process, against the lab's signaling and
// host agent, where the ICE timings must be short: a tunnel whose path stays dark ends by
// itself, which the routine reports as "closed" with the reason and exit 1, and after which
// play still stops its session; a path lost at the host's end only is renewed.
#include "cli/tunnel_routine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "cli/hints.hpp"
#include "cli/play.hpp"
#include "ice/coturn.hpp"
#include "lab/http_server.hpp"
#include "lab/service.hpp"
#include "lab/tunnels.hpp"
#include "support/quick_timing.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;
using testing::quick_timing;

constexpr const char* kClosedByItself =
    "the tunnel closed (nothing used it for 10 minutes, or the path to the host was lost)";

// The lab's service and host agent on this test's loop.
class LabOnLoop : public ::testing::Test {
 protected:
  LabOnLoop() { restart(); }
  // The lab's signaling and host agent anew, with `change` made to their options.
  void restart(const std::function<void(lab::TunnelsOptions&)>& change = {}) {
    lab::TunnelsOptions options;
    options.executor = loop.get_executor();
    options.host.target = boost::asio::ip::make_address("127.0.0.20");
    options.host.agent.core.timing = quick_timing();
    options.host.speed_test_echoes = 0;
    options.host.speed_test_bytes = 0;
    if (change) change(options);
    tunnels.reset();
    tunnels = std::make_unique<lab::Tunnels>(server, service, options, quiet);
  }
  ~LabOnLoop() override { tunnels.reset(); }

  // The tunnel's side of a request: this client's ICE agent gives up as quickly as the host's.
  static TunnelRequest quick_request() {
    TunnelRequest request;
    request.tuning.agent.core.timing = quick_timing();
    return request;
  }

  // The same with a ticket of the lab's for a session "s1".
  TunnelRequest ticketed_request() {
    TunnelRequest request = quick_request();
    request.api = server.url();
    request.token = service.issue_ticket("s1");
    return request;
  }

  // Runs `body` with standard output and error captured; gives its exit code.
  template <class Body>
  int captured(Body body) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = body();
    events = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return code;
  }

  void expect_closed_by_itself() const {
    EXPECT_NE(events.find(R"({"event":"up","path":"p2p")"), std::string::npos) << events;
    EXPECT_NE(events.find(R"("message":"path lost, trying to recover","reason":"path_lost"})"), std::string::npos)
        << events;
    EXPECT_TRUE(events.ends_with(std::string(R"({"event":"closed","message":")") + kClosedByItself +
                                 R"(","reason":"path_lost"})" + "\n"))
        << events;
    EXPECT_NE(err.find(std::string(kClosedByItself) + "\n"), std::string::npos) << err;
  }

  // The routine's control endpoint goes into a folder of this test's.
  testing::TempDir runtime;
  testing::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()};
  boost::asio::io_context loop;
  lab::HttpServer server;
  lab::Service service{server, "lab-token", {"Ada", "ada@example.com", ""}};
  const Logger quiet{Level::error, [](std::string_view) {}};
  std::unique_ptr<lab::Tunnels> tunnels;
  const Output out{/*json=*/true};
  std::string events, err;
};

// Once the host has a tunnel up, its path goes dark for good.
class DarkPath : public LabOnLoop {
 protected:
  DarkPath() {
    darkness = std::thread([this] {
      while (!stop_darkness && tunnels->host().tunnels_up() == 0) std::this_thread::sleep_for(5ms);
      tunnels->blackout(1h);
    });
  }
  ~DarkPath() override {
    stop_darkness = true;
    darkness.join();
  }

  std::atomic<bool> stop_darkness{false};
  std::thread darkness;
};

TEST_F(DarkPath, TheRoutineClosesTheTunnelByItselfWithExitOne) {
  TunnelRequest request = ticketed_request();
  EXPECT_EQ(captured([&] { return run_tunnel(loop, Context::background(), out, request); }), 1);
  expect_closed_by_itself();
}

// The probe before the run only informs: when the service does not answer it, the run goes
// on after the probe's own limit, without an "info" event.
TEST_F(DarkPath, AProbeLeftUnansweredDoesNotHoldTheRunUp) {
  std::atomic<int> asked{0};
  server.route("POST", "/tunnels/ice-servers", [&asked](const lab::RecordedRequest&) {
    if (asked++ == 0) return lab::Reply{.hang = true};
    return lab::Reply::json(200, R"({"host_name":"Den PC","ice_servers":[]})");
  });
  TunnelRequest request = ticketed_request();
  request.probe_limit = 200ms;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(captured([&] { return run_tunnel(loop, Context::background(), out, request); }), 1);
  // Far less than the 45 s a signaling request may take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_TRUE(events.starts_with(R"({"event":"state","message":"fetching STUN/TURN servers"})")) << events;
  EXPECT_EQ(events.find(R"("event":"info")"), std::string::npos) << events;
  expect_closed_by_itself();
}

TEST_F(DarkPath, PlayStillStopsItsSessionAfterTheTunnelClosedByItself) {
  const account::Account ada{.api = server.url(), .token = "lab-token", .name = "Ada"};
  EXPECT_EQ(captured([&] { return play(loop, Context::background(), out, ada, "den-pc", quick_request()); }), 1);
  EXPECT_TRUE(events.starts_with(R"({"event":"state","message":"starting a session on the host"})"
                                 "\n"))
      << events;
  expect_closed_by_itself();
  EXPECT_EQ(service.started_sessions().size(), 1u);
  EXPECT_EQ(service.stopped_sessions(), std::vector<std::string>{"session-1"});
}

// The host's end of play's first tunnel goes dark for good: play asks the service for a new
// ticket for its session and renews the tunnel, and the user sees it happen; the session is
// stopped once, at the end.
TEST_F(LabOnLoop, PlayRenewsALostPathWithANewTicketForItsSession) {
  TunnelRequest request = quick_request();
  request.tuning.renew_after = 100ms;
  request.tuning.agent.core.timing = quick_timing(3s);  // time enough to renew
  const account::Account ada{.api = server.url(), .token = "lab-token", .name = "Ada"};
  const Context ctx = Context::with_cancel(Context::background());
  std::thread user([&] {
    const auto up = [&](int tunnels_up) {
      for (int i = 0; i < 1000 && tunnels->host().tunnels_up() < tunnels_up; ++i) std::this_thread::sleep_for(10ms);
      return tunnels->host().tunnels_up() >= tunnels_up;
    };
    if (up(1)) tunnels->host().cut_paths();
    up(2);
    std::this_thread::sleep_for(200ms);  // for the client to say so
    ctx.cancel();
  });
  const int code = captured([&] { return play(loop, ctx, out, ada, "den-pc", request); });
  user.join();
  EXPECT_EQ(code, 0) << err;
  const auto lost = events.find(R"("message":"path lost, reconnecting","reason":"reconnecting")");
  const auto renewed = events.find(R"x("message":"reconnected over p2p (host ↔ host)","reason":"reconnected")x");
  EXPECT_NE(lost, std::string::npos) << events;
  EXPECT_NE(renewed, std::string::npos) << events;
  EXPECT_LT(lost, renewed);
  EXPECT_TRUE(events.ends_with(R"({"event":"closed","message":"disconnected","reason":"disconnected"})"
                               "\n"))
      << events;
  std::size_t tickets = 0;
  for (const auto& r : server.requests()) tickets += r.path() == "/sessions/session-1/tunnel-token" ? 1 : 0;
  EXPECT_EQ(tickets, 2u);
  EXPECT_EQ(tunnels->offers().size(), 2u);
  EXPECT_EQ(service.stopped_sessions(), std::vector<std::string>{"session-1"});
}

// Every event of a JSON mode's output, one per line.
std::vector<boost::json::object> json_lines(const std::string& out) {
  std::vector<boost::json::object> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(line, ec);
    if (!ec && value.is_object()) lines.push_back(value.as_object());
  }
  return lines;
}

std::string text_of(const boost::json::object& event, const char* name) {
  const auto* value = event.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// While the path is lost the figures say so, and the round trip measured before the loss is
// not given as if it were the path's now.
TEST_F(DarkPath, StatsSayThePathIsLostAndDropTheOldRoundTrip) {
  TunnelRequest request = ticketed_request();
  request.view.status_period = 50ms;
  request.view.stats_every = 50ms;
  EXPECT_EQ(captured([&] { return run_tunnel(loop, Context::background(), out, request); }), 1);
  bool up_with_round_trip = false;
  bool lost = false;
  for (const auto& e : json_lines(events)) {
    if (text_of(e, "event") != "stats") continue;
    if (text_of(e, "path_state") == "up" && e.contains("round_trip_ms")) up_with_round_trip = true;
    if (text_of(e, "path_state") == "lost") {
      lost = true;
      EXPECT_FALSE(e.contains("round_trip_ms")) << boost::json::serialize(e);
    }
  }
  EXPECT_TRUE(up_with_round_trip) << events;
  EXPECT_TRUE(lost) << events;
}

// The status line on a terminal says the same, in words.
TEST_F(DarkPath, TheStatusLineSaysThePathIsLost) {
  TunnelRequest request = ticketed_request();
  request.view.status_line = true;
  request.view.status_period = 50ms;
  EXPECT_EQ(captured([&] { return run_tunnel(loop, Context::background(), Output(/*json=*/false), request); }), 1);
  EXPECT_NE(events.find("\r  path lost 0 s, trying to recover \u00b7 \u2193 "), std::string::npos) << events;
}

// A host that never answers the offer: the service answered, so the hint is about the host,
// and the wait is counted on the status line until it gives up.
TEST_F(LabOnLoop, AHostThatNeverAnswersHasAReasonAndAHintOfItsOwn) {
  restart([](lab::TunnelsOptions& o) { o.never_answer = true; });
  TunnelRequest request = ticketed_request();
  request.tuning.offer_limit = 300ms;
  EXPECT_EQ(captured([&] { return run_tunnel(loop, Context::background(), out, request); }), 1);
  const auto lines = json_lines(events);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text_of(lines.back(), "reason"), "host_not_answering") << events;

  request.tuning.offer_limit = 1200ms;
  request.view.status_line = true;
  request.view.status_period = 100ms;
  EXPECT_EQ(captured([&] { return run_tunnel(loop, Context::background(), Output(/*json=*/false), request); }), 1);
  EXPECT_NE(events.find("\r  waiting for the host's answer: 0 s (gives up after 1 s)\x1b[K"), std::string::npos) << events;
  EXPECT_NE(events.find("\r  waiting for the host's answer: 1 s (gives up after 1 s)\x1b[K"), std::string::npos) << events;
  EXPECT_TRUE(events.ends_with("\r\x1b[K")) << "the count is erased when the wait ends";
  EXPECT_TRUE(err.ends_with(std::string(kHostSilentHint) + "\n")) << err;
  EXPECT_EQ(err.find("hint: check"), std::string::npos) << err;
}

// An answer whose candidates nobody answers at: no path, by its reason.
TEST_F(LabOnLoop, AnAnswerNobodyAnswersAtGivesNoPath) {
  server.route("POST", "/tunnels", [](const lab::RecordedRequest&) {
    return lab::Reply::json(200, R"({"tunnel_id":"t","wireguard_public_key":")" + std::string(43, 'A') +
                                     R"(=","ice_ufrag":"hostufrag","ice_pwd":"hostpasswordhostpassword",)"
                                     R"("candidates":["1 1 udp 2130706431 127.0.0.1 9 typ host"],)"
                                     R"("agent_address":"100.64.0.1","client_address":"100.64.0.2","ports":[]})");
  });
  TunnelRequest request = ticketed_request();
  request.tuning.dial_limit = 300ms;
  EXPECT_EQ(captured([&] { return run_tunnel(loop, Context::background(), out, request); }), 1);
  const auto lines = json_lines(events);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text_of(lines.back(), "reason"), "no_path") << events;
  EXPECT_EQ(text_of(lines.back(), "message"), "no path to the host: neither a direct tunnel nor the TURN relay got through");
}

// Why a path is relayed or missing, each word from the fault that gives it, as the app and
// the user are told: the word on "up" or "error", the line under the box or after the error.
// (A router that maps per destination, and one that lets nothing in, are the NAT lab's.)
TEST_F(LabOnLoop, EachPathReasonComesFromItsFault) {
  if (!ice::testing::have_coturn()) GTEST_SKIP() << "coturn is not installed (scripts/setup.sh installs it)";
  const ice::testing::Coturn coturn;
  ASSERT_TRUE(coturn.ready()) << coturn.log();
  const std::string silent = "stun:127.0.0.1:" + std::to_string(ice::testing::free_udp_port());
  // An answer whose one candidate nobody answers at: no direct path, whatever the relay does.
  const auto unreachable_host = [this] {
    server.route("POST", "/tunnels", [](const lab::RecordedRequest&) {
      return lab::Reply::json(200, R"({"tunnel_id":"t","wireguard_public_key":")" + std::string(43, 'A') +
                                       R"(=","ice_ufrag":"hostufrag","ice_pwd":"hostpasswordhostpassword",)"
                                       R"("candidates":["1 1 udp 2130706431 127.0.0.1 9 typ host"],)"
                                       R"("agent_address":"100.64.0.1","client_address":"100.64.0.2","ports":[]})");
    });
  };
  const auto servers = [&](std::vector<std::string> urls, std::string password) {
    return std::vector<protocol::IceServer>{{std::move(urls), coturn.kUser, std::move(password)}};
  };
  const struct {
    const char* name;
    std::vector<protocol::IceServer> ice_servers;
    bool relay_only_host;
    bool host_unreachable;
    const char* event;  // the event that carries the word
    const char* path_reason;
    const char* line;  // what text mode says of it, a part
  } cases[] = {
      {"a STUN server that never answers", servers({silent}, ""), false, true, "error", "udp_blocked",
       "this side saw: UDP went unanswered: no answer from STUN server 127.0.0.1:"},
      {"a TURN server that refuses the credential", servers({coturn.url("turn")}, "not-the-password"), false, true,
       "error", "turn_refused",
       "this side saw: the TURN relay turned this side down: the server refused the credentials for Allocate"},
      {"a host that offers its relay only", servers({coturn.url("turn")}, coturn.kPassword), true, false, "up",
       "host_no_srflx", "  Why not direct: the host offered no server-reflexive address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A relayed pair may be nominated soon, before the quick checks give up.
    auto timing = quick_timing();
    timing.relay_acceptance = 100ms;
    restart([&](lab::TunnelsOptions& o) {
      o.host.ice_servers = c.ice_servers;
      o.host.agent.core.timing = timing;
      o.relay_only = c.relay_only_host;
    });
    if (c.host_unreachable) unreachable_host();
    for (const bool json : {true, false}) {
      TunnelRequest request = ticketed_request();
      request.tuning.agent.core.timing = timing;
      request.tuning.agent.core.timing.gather_timeout = 300ms;
      const Context ctx = Context::with_cancel(Context::background());
      const auto up_before = tunnels->host().tunnels_up();
      std::thread user([&] {
        for (int i = 0; i < 500 && tunnels->host().tunnels_up() == up_before && !c.host_unreachable; ++i) {
          std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
      });
      const int code = captured([&] { return run_tunnel(loop, c.host_unreachable ? Context::background() : ctx,
                                                        Output(json), request); });
      user.join();
      EXPECT_EQ(code, c.host_unreachable ? 1 : 0) << err;
      if (json) {
        bool found = false;
        for (const auto& e : json_lines(events)) {
          if (text_of(e, "event") != c.event) continue;
          found = true;
          EXPECT_EQ(text_of(e, "path_reason"), c.path_reason) << events;
        }
        EXPECT_TRUE(found) << events;
      } else {
        EXPECT_NE((c.host_unreachable ? err : events).find(c.line), std::string::npos) << events << err;
      }
    }
  }
}

// A lost path whose renewals find no path: the tunnel that then gives up says what the last
// renewal saw.
TEST_F(DarkPath, AClosedTunnelWhoseRenewalFoundNoPathSaysWhy) {
  TunnelRequest request = ticketed_request();
  request.tuning.agent.core.timing = quick_timing(3s);  // time for renewals to fail
  request.tuning.renew_after = 50ms;
  request.tuning.renew_retry_pause = 100ms;
  request.tuning.dial_limit = 500ms;
  EXPECT_EQ(captured([&] { return run_tunnel(loop, Context::background(), out, request); }), 1);
  const auto lines = json_lines(events);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text_of(lines.back(), "event"), "closed") << events;
  EXPECT_EQ(text_of(lines.back(), "reason"), "path_lost");
  // The host's renewed tunnels offered its addresses alone (the lab names no servers here).
  EXPECT_EQ(text_of(lines.back(), "path_reason"), "host_no_srflx") << events;
}

// A blackout shorter than the path may stay lost: lost, then recovered, each with its reason.
TEST_F(LabOnLoop, ABriefBlackoutIsLostThenRecovered) {
  restart([](lab::TunnelsOptions& o) { o.host.agent.core.timing = quick_timing(5s); });
  TunnelRequest request;
  request.tuning.agent.core.timing = quick_timing(5s);
  request.tuning.renew_after = 1h;  // recovered by itself, not renewed
  request.api = server.url();
  request.token = service.issue_ticket("s1");
  const Context ctx = Context::with_cancel(Context::background());
  std::thread user([&] {
    while (tunnels->host().tunnels_up() == 0) std::this_thread::sleep_for(5ms);
    tunnels->blackout(800ms);
    std::this_thread::sleep_for(2s);
    ctx.cancel();
  });
  EXPECT_EQ(captured([&] { return run_tunnel(loop, ctx, out, request); }), 0);
  user.join();
  std::vector<std::string> reasons;
  for (const auto& e : json_lines(events)) {
    if (!text_of(e, "reason").empty()) reasons.push_back(text_of(e, "event") + " " + text_of(e, "reason"));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"state path_lost", "state path_recovered", "closed disconnected"}))
      << events;
}

// The play session ends at the service while its path is lost: the renewal is refused, and
// the tunnel that then gives up was ended there.
TEST_F(LabOnLoop, ASessionEndedAtTheServiceClosesWithItsReason) {
  TunnelRequest request = quick_request();
  request.tuning.renew_after = 100ms;
  const account::Account ada{.api = server.url(), .token = "lab-token", .name = "Ada"};
  std::thread elsewhere([&] {
    for (int i = 0; i < 1000 && tunnels->host().tunnels_up() == 0; ++i) std::this_thread::sleep_for(10ms);
    service.end_session("session-1");
    tunnels->host().cut_paths();
  });
  const int code = captured([&] { return play(loop, Context::background(), out, ada, "den-pc", request); });
  elsewhere.join();
  EXPECT_EQ(code, 1);
  const auto lines = json_lines(events);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text_of(lines.back(), "event"), "closed");
  EXPECT_EQ(text_of(lines.back(), "reason"), "session_ended") << events;
}

// A client that went without a word: the host agent closes its end of the tunnel once the
// path has failed, device and all, instead of trying to reach that client for good.
TEST_F(LabOnLoop, TheHostClosesTheTunnelOfAClientThatHasGone) {
  TunnelRequest request = ticketed_request();
  const Context ctx = Context::with_cancel(Context::background());
  int open_while_up = -1;
  std::thread user([&] {
    while (tunnels->host().tunnels_up() == 0) std::this_thread::sleep_for(5ms);
    open_while_up = tunnels->host().tunnels_open();
    ctx.cancel();
  });
  EXPECT_EQ(captured([&] { return run_tunnel(loop, ctx, out, request); }), 0);
  user.join();
  EXPECT_EQ(open_while_up, 1);
  // The client's agent closed without telling the host: the host's checks fail after its
  // (shortened) silence, and the tunnel closes.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (tunnels->host().tunnels_open() > 0 && std::chrono::steady_clock::now() < until) {
    loop.restart();
    loop.run_for(20ms);
  }
  EXPECT_EQ(tunnels->host().tunnels_open(), 0);
}

// On a terminal the status line is drawn under the box and redrawn in place every period;
// lines written meanwhile go above it, and at the end it is erased and the summary follows.
TEST(StatusLine, IsRedrawnInPlaceAndGivesWayToTheSummary) {
  const testing::TempDir runtime;
  const testing::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()};
  boost::asio::io_context loop;
  lab::HttpServer server;
  lab::Service service{server, "lab-token", {"Ada", "ada@example.com", ""}};
  const Logger quiet{Level::error, [](std::string_view) {}};
  lab::TunnelsOptions options;
  options.executor = loop.get_executor();
  options.host.target = boost::asio::ip::make_address("127.0.0.20");
  options.host.speed_test_echoes = 0;
  options.host.speed_test_bytes = 0;
  lab::Tunnels tunnels(server, service, options, quiet);

  // A user who presses Ctrl+C once a few redraws have happened.
  const Context ctx = Context::with_cancel(Context::background());
  std::thread user([&] {
    while (tunnels.host().tunnels_up() == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(500ms);
    ctx.cancel();
  });
  TunnelRequest request;
  request.api = server.url();
  request.token = service.issue_ticket("s1");
  request.view.status_line = true;
  request.view.status_period = 100ms;
  ::testing::internal::CaptureStdout();
  const int code = run_tunnel(loop, ctx, Output(/*json=*/false), request);
  const std::string out = ::testing::internal::GetCapturedStdout();
  user.join();

  EXPECT_EQ(code, 0);
  const std::string drawn = "\r  p2p (host \u2194 host) \u00b7 round trip ";
  size_t draws = 0;
  for (size_t at = out.find(drawn); at != std::string::npos; at = out.find(drawn, at + 1)) ++draws;
  EXPECT_GE(draws, 3u) << out;
  const size_t box = out.find("shows the request.\n");
  ASSERT_NE(box, std::string::npos) << out;
  EXPECT_LT(box, out.find(drawn)) << "the status line comes under the box";
  // Erased before the closing line, and not drawn again under it.
  EXPECT_TRUE(out.ends_with("\x1b[K\r\x1b[Kdisconnecting\nup 0:00, received 0 B, sent 0 B, the path held\n")) << out;
}

}  // namespace
}  // namespace parlox::cli
