// The built parlox binary opening real tunnels: the lab service's signaling routes, the lab
// host agent behind them (our own engine in the controlled role) and a Moonlight-like server
// with echoes behind that, all on this machine. What a user and the desktop app see: the
// events and their order, the listen address, the path, the faults, and the data that
// crosses the forwarded ports.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "ice/coturn.hpp"
#include "tunnel_fixture.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

TEST_F(TunnelCli, ConnectReportsEveryStepCarriesTcpAndUdpAndClosesWithStandardInput) {
  start();
  auto p = connect();
  ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
  const auto up = *up_event(events_of(p->output()));
  const std::string listen = member(up, "listen");
  EXPECT_TRUE(listen.starts_with("127.0.0.")) << listen;

  // Moonlight's ports on this PC reach the host's servers: TCP, UDP, and the HTTP ping.
  EXPECT_EQ(tcp_exchange(listen, 47984, "hello over tcp"), "hello over tcp");
  EXPECT_EQ(udp_exchange(listen, 47999, "hello over udp"), "hello over udp");
  const ProcessResult ping = testing::run_process(PARLOX_BINARY, {"ping", "--count", "3", listen});
  EXPECT_EQ(ping.exit_code, 0) << ping.err;
  EXPECT_GE(moonlight.requests_answered(), 3u);

  p->close_stdin();
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto events = events_of(r.out);
  std::vector<std::string> want{"info"};
  want.insert(want.end(), kProgress.begin(), kProgress.end());
  want.insert(want.end(), {"up", "closed: disconnected"});
  expect_words(event_words(events), want);
  EXPECT_EQ(member(events[0], "host_name"), "Den PC");
  EXPECT_EQ(member(up, "path"), "p2p");
  EXPECT_EQ(member(up, "local"), "host");
  EXPECT_EQ(member(up, "remote"), "host");

  // The host ran its speed test against our responder while the tunnel was up.
  const auto speed = tunnels->host().last_speed_test();
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->counted, 1u << 20);
}

// Waits until standard output holds `n` events named `name`; gives when it saw them.
std::optional<std::chrono::steady_clock::time_point> wait_for_events(Process& p, const std::string& name, size_t n,
                                                                     std::chrono::seconds limit) {
  const std::string marker = "{\"event\":\"" + name + "\"";
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    size_t seen = 0;
    for (size_t at = p.output().find(marker); at != std::string::npos; at = p.output().find(marker, at + 1)) ++seen;
    if (seen >= n) return std::chrono::steady_clock::now();
    p.wait_for_output("\n{never}", 20ms);  // reads what came meanwhile
  }
  return std::nullopt;
}

std::vector<std::string> keys_of(const json::object& event) {
  std::vector<std::string> keys;
  for (const auto& member : event) keys.emplace_back(member.key());
  return keys;
}

std::uint64_t count_of(const json::object& event, const char* name) {
  const auto* value = event.if_contains(name);
  return value != nullptr && value->is_int64() ? static_cast<std::uint64_t>(value->as_int64()) : ~0ull;
}

double number_of(const json::object& event, const char* name) {
  const auto* value = event.if_contains(name);
  return value != nullptr && value->is_number() ? value->to_number<double>() : -1;
}

// With --stats 1 the app gets a "stats" event every second, and one more before "closed",
// whose counts are what crossed the forwarded ports: a known TCP exchange to the byte, and
// the UDP datagrams the test sent and got back. The host's speed test shows as an event.
TEST_F(TunnelCli, StatsEventsCountWhatCrossedThePorts) {
  start();
  auto p = connect({"--stats", "1"});
  ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
  const std::string listen = member(*up_event(events_of(p->output())), "listen");

  // Small enough to sit in the socket buffers whole: the exchange sends it all before reading.
  const std::string block(30'000, 'x');
  EXPECT_TRUE(tcp_exchange(listen, 47984, block) == block);
  // Each datagram waits for its echo; one lost either way is sent again.
  constexpr int kDatagrams = 20;
  constexpr size_t kDatagramSize = 1000;
  std::uint64_t sends = 0;
  {
    Fd s(AF_INET, SOCK_DGRAM);
    const timeval limit{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto to = address_of(listen, 47999);
    const std::string datagram(kDatagramSize, 'u');
    for (int echoed = 0; echoed < kDatagrams && sends < 3 * kDatagrams;) {
      ::sendto(s.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++sends;
      char buf[2048];
      if (::recv(s.fd, buf, sizeof buf, 0) == static_cast<ssize_t>(kDatagramSize)) ++echoed;
    }
  }

  const auto first = wait_for_events(*p, "stats", 1, kUpWithin);
  const auto second = wait_for_events(*p, "stats", 2, kUpWithin);
  ASSERT_TRUE(first && second) << p->output();
  EXPECT_GE(*second - *first, 800ms) << "one second apart";
  p->close_stdin();
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const auto events = events_of(r.out);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(member(events.back(), "event"), "closed");
  const json::object& last = events[events.size() - 2];
  ASSERT_EQ(member(last, "event"), "stats") << r.out;
  EXPECT_EQ(keys_of(last),
            (std::vector<std::string>{"event", "path", "local", "remote", "up_s", "path_losses", "round_trip_ms",
                                      "handshake_age_s", "tcp_bytes_sent", "tcp_bytes_received", "udp_bytes_sent",
                                      "udp_bytes_received", "udp_datagrams_sent", "udp_datagrams_received",
                                      "rate_sent_mbit_s", "rate_received_mbit_s", "path_state"}));
  EXPECT_EQ(member(last, "path"), "p2p");
  EXPECT_EQ(member(last, "path_state"), "up");
  EXPECT_EQ(count_of(last, "tcp_bytes_sent"), block.size());
  EXPECT_EQ(count_of(last, "tcp_bytes_received"), block.size());
  EXPECT_EQ(count_of(last, "udp_datagrams_sent"), sends);
  const std::uint64_t received = count_of(last, "udp_datagrams_received");
  EXPECT_GE(received, static_cast<std::uint64_t>(kDatagrams));
  EXPECT_LE(received, sends);
  EXPECT_EQ(count_of(last, "udp_bytes_sent"), sends * kDatagramSize);
  EXPECT_EQ(count_of(last, "udp_bytes_received"), received * kDatagramSize);
  EXPECT_GT(number_of(last, "round_trip_ms"), 0);
  EXPECT_EQ(count_of(last, "path_losses"), 0u);
  EXPECT_LE(count_of(last, "handshake_age_s"), count_of(last, "up_s"));

  // The host's speed test against our responder, as this side saw it.
  const auto speed = std::find_if(events.begin(), events.end(),
                                  [](const json::object& e) { return member(e, "event") == "speed_test"; });
  ASSERT_NE(speed, events.end()) << r.out;
  EXPECT_EQ(count_of(*speed, "speed_bytes"), 1u << 20);
  EXPECT_GT(number_of(*speed, "speed_mbit_s"), 0);
  EXPECT_GT(number_of(*speed, "round_trip_ms"), 0) << "the host echoes three times before it counts";
}

// Text mode with standard output on a pipe: the next step and the speed-test line, then the
// summary after "disconnecting"; no status line (nothing is redrawn in a log).
TEST_F(TunnelCli, TextModeOnAPipeGetsLinesButNoStatusLine) {
  start();
  auto p = parlox({"connect", "--api", server.url(), service.issue_ticket("by-hand")});
  ASSERT_TRUE(p->wait_for_output("speed test from the host: ", kUpWithin)) << p->output();
  const std::string add = "Add this host in Moonlight:  ";
  const size_t at = p->output().find(add);
  ASSERT_NE(at, std::string::npos) << p->output();
  const size_t from = at + add.size();
  const std::string listen = p->output().substr(from, p->output().find('\n', from) - from);
  EXPECT_EQ(tcp_exchange(listen, 48010, std::string(5000, 'r')), std::string(5000, 'r'));
  p->send_signal(SIGINT);
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  Moonlight may ask for a PIN when you add the host: parlox pairings (in another window) "
                       "shows the request.\n"),
            std::string::npos)
      << r.out;
  const auto lines = lines_of(r.out);
  const auto speed = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("speed test from the host: "); });
  ASSERT_NE(speed, lines.end());
  EXPECT_NE(speed->find(" Mb/s over 1 MiB, round trip "), std::string::npos) << *speed;
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "disconnecting");
  EXPECT_TRUE(lines.back().starts_with("up 0:0")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(", received 5.0 kB, sent 5.0 kB, the path held")) << lines.back();
}

TEST_F(TunnelCli, PlayStartsASessionAndStopsItExactlyOnce) {
  start();
  sign_in();
  const struct {
    bool json;
    std::string up_text;
  } cases[] = {{true, "\"event\":\"up\""}, {false, "Add this host in Moonlight:"}};
  for (const auto& c : cases) {
    auto p = parlox(c.json ? std::vector<std::string>{"play", "--json", "den-pc"} : std::vector<std::string>{"play", "den-pc"});
    ASSERT_TRUE(p->wait_for_output(c.up_text, kUpWithin)) << p->output();
    // The desktop app closes standard input; a user at a console presses Ctrl+C.
    if (c.json) p->close_stdin();
    else p->send_signal(SIGINT);
    const ProcessResult r = p->finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.json) {
      const auto words = event_words(events_of(r.out));
      ASSERT_GE(words.size(), 3u);
      EXPECT_EQ(words.front(), "state: starting a session on the host");
      EXPECT_EQ(words[1], "info");
      EXPECT_EQ(words.back(), "closed: disconnected");
    } else {
      EXPECT_NE(r.out.find("… fetching STUN/TURN servers"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("✔ tunnel up over p2p (host ↔ host)"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("disconnecting"), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(service.started_sessions().size(), 2u);
  EXPECT_EQ(service.stopped_sessions(), (std::vector<std::string>{"session-1", "session-2"}));
  EXPECT_EQ(requests_to("/sessions/session-1/stop"), 1u);
  EXPECT_EQ(requests_to("/sessions/session-2/stop"), 1u);
}

TEST_F(TunnelCli, ListenAddressIsTheFirstFreeOneOrTheOneAsked) {
  start();
  {
    const Squatter other_program("127.0.0.1", 47984);
    ASSERT_TRUE(other_program.taken);
    auto p = connect();
    ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
    // 127.0.0.2 unless something holds one of its ports too; then the next free one.
    const std::string listen = member(*up_event(events_of(p->output())), "listen");
    EXPECT_TRUE(listen.starts_with("127.0.0.") && listen != "127.0.0.1") << listen;
    EXPECT_EQ(udp_exchange(listen, 48100, "video?"), "video?");
    p->close_stdin();
    EXPECT_EQ(p->finish().exit_code, 0);
  }
  {
    auto p = connect({"--listen", "127.0.0.7"});
    ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
    EXPECT_EQ(member(*up_event(events_of(p->output())), "listen"), "127.0.0.7");
    EXPECT_EQ(tcp_exchange("127.0.0.7", 48010, "rtsp?"), "rtsp?");
    p->close_stdin();
    EXPECT_EQ(p->finish().exit_code, 0);
  }
}

// With every address of auto taken, nothing is asked of the service: the error names the
// port and what holds it (this test's own process here).
TEST_F(TunnelCli, EveryAddressTakenIsFoundBeforeAnyRequest) {
  start();
  std::vector<std::unique_ptr<Squatter>> others;
  for (int i = 1; i <= 9; ++i) {
    others.push_back(std::make_unique<Squatter>("127.0.0." + std::to_string(i), 47984));
    ASSERT_TRUE(others.back()->taken) << i;
  }
  auto p = connect();
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 1);
  const auto events = events_of(r.out);
  ASSERT_EQ(events.size(), 1u) << r.out;
  EXPECT_EQ(member(events[0], "event"), "error");
  EXPECT_EQ(member(events[0], "reason"), "ports_unavailable");
  EXPECT_EQ(member(events[0], "message"), "none of 127.0.0.1\u2026127.0.0.9 has Moonlight's ports free: 127.0.0.1:47984 "
                                          "(tcp) is in use by tunnel_cli_test (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(requests_to("/tunnels/ice-servers"), 0u);
}

TEST_F(TunnelCli, ThePortListDecidesTheAddressGivenToMoonlight) {
  const struct {
    std::vector<protocol::MoonlightPort> ports;
    std::string suffix;  // after the listen IP
  } cases[] = {
      {{{48989, "tcp", "Moonlight HTTP"}, {5201, "tcp", "iperf"}}, ":48989"},
      {{{5201, "tcp", "iperf"}, {5201, "udp", "iperf"}}, ""},
  };
  for (const auto& c : cases) {
    restart_with([&](lab::TunnelsOptions& o) { o.host.ports = c.ports; });
    auto p = connect();
    ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
    const std::string listen = member(*up_event(events_of(p->output())), "listen");
    const std::string ip = listen.substr(0, listen.find(':'));
    EXPECT_EQ(listen, ip + c.suffix);
    // The custom port is forwarded; Moonlight's default ports are not.
    EXPECT_EQ(tcp_exchange(ip, 5201, "custom"), "custom");
    EXPECT_FALSE(tcp_exchange(ip, 47984, "default"));
    p->close_stdin();
    EXPECT_EQ(p->finish().exit_code, 0);
  }
}

TEST_F(TunnelCli, RelayOnlyHostIsReachedThroughCoturn) {
  if (!ice::testing::have_coturn()) GTEST_SKIP() << "coturn is not installed (scripts/setup.sh installs it)";
  const ice::testing::Coturn coturn;
  ASSERT_TRUE(coturn.ready()) << coturn.log();
  lab::TunnelsOptions options;
  options.relay_only = true;
  options.host.ice_servers = {{{coturn.url("stun"), coturn.url("turn")}, coturn.kUser, coturn.kPassword}};
  start(options);
  auto p = connect();
  ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
  const auto events = events_of(p->output());
  const auto up = *up_event(events);
  EXPECT_EQ(member(up, "path"), "relay");
  EXPECT_EQ(member(up, "remote"), "relay");
  EXPECT_EQ(udp_exchange(member(up, "listen"), 47999, "through the relay"), "through the relay");
  const auto words = event_words(events);
  EXPECT_NE(std::find(words.begin(), words.end(), "state: host side: 1 TURN relay address"), words.end())
      << ::testing::PrintToString(words);
  p->close_stdin();
  EXPECT_EQ(p->finish().exit_code, 0);
}

// A host that answers late (well within the request's 45 s) is waited for; its agent was
// listening all along. With --verbose, WireGuard's own lines go to standard error with the
// rest of the log: standard output holds events only (events_of checks every line).
TEST_F(TunnelCli, ALateAnswerStillOpensTheTunnel) {
  restart_with([](lab::TunnelsOptions& o) { o.answer_delay = 1500ms; });
  auto p = connect({"--verbose"});
  ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
  EXPECT_EQ(udp_exchange(member(*up_event(events_of(p->output())), "listen"), 48200, "audio?"), "audio?");
  p->close_stdin();
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(events_of(r.out).empty());
  EXPECT_NE(r.err.find("level=DEBUG"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("from=wg"), std::string::npos) << r.err;
}

// A reader that went away (`parlox play --json den-pc | head -1`) must not keep the program
// from its clean-up: the events it can no longer write are dropped, the session stopped.
TEST_F(TunnelCli, AClosedStandardOutputStillLetsPlayStopItsSession) {
  start();
  sign_in();
  auto p = parlox({"play", "--json", "den-pc"});
  ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
  p->close_stdout();
  p->close_stdin();
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(service.stopped_sessions(), std::vector<std::string>{"session-1"});
}

// Only the start request's answer names the session the service made: an interrupt while it
// is on its way waits for that answer, then stops the session.
TEST_F(TunnelCli, AnInterruptDuringTheStartRequestStillStopsTheSessionItMade) {
  start();
  sign_in();
  server.route("POST", "/sessions", [](const lab::RecordedRequest&) {
    lab::Reply reply = lab::Reply::json(201, R"({"id":"session-late"})");
    reply.delay = 1500ms;
    return reply;
  });
  auto p = parlox({"play", "--json", "den-pc"});
  ASSERT_TRUE(p->wait_for_output("starting a session on the host", kUpWithin)) << p->output();
  std::this_thread::sleep_for(200ms);  // the request is out
  p->close_stdin();
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 1);
  const auto events = events_of(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(member(events.back(), "message").ends_with("context canceled")) << r.out;
  EXPECT_EQ(requests_to("/sessions/session-late/stop"), 1u);
}

// The real 5 seconds of silence before a path counts as lost, waited out once.
// A blackout of the host longer than the path may stay lost before it is renewed: the path is
// reported lost once, then recovered, by itself or by a new tunnel (whichever is up first once
// the host answers again), and the forwarded ports carry traffic again.
TEST_F(TunnelCli, ABlackoutIsReportedAsLostOnceThenRecovered) {
  start();
  auto p = connect();
  ASSERT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
  tunnels->blackout(6s);
  const auto recovered = [&p] {
    for (int i = 0; i < 100; ++i) {
      if (p->wait_for_output("path recovered", 100ms) || p->wait_for_output("reconnected over", 100ms)) return true;
    }
    return false;
  };
  ASSERT_TRUE(recovered()) << p->output();
  const std::string listen = member(*up_event(events_of(p->output())), "listen");
  EXPECT_EQ(udp_exchange(listen, 47999, "after the blackout"), "after the blackout");
  p->close_stdin();
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 0);
  const auto words = event_words(events_of(r.out));
  const auto up = std::find(words.begin(), words.end(), "up");
  ASSERT_NE(up, words.end());
  const std::vector<std::string> after_up(up + 1, words.end());
  const std::vector<std::vector<std::string>> either{
      {"state: path lost, trying to recover", "state: path recovered", "closed: disconnected"},
      {"state: path lost, trying to recover", "state: path lost, reconnecting", "state: path recovered",
       "closed: disconnected"},
      {"state: path lost, trying to recover", "state: path lost, reconnecting",
       "state: reconnected over p2p (host \u2194 host)", "closed: disconnected"},
  };
  EXPECT_NE(std::find(either.begin(), either.end(), after_up), either.end()) << r.out;
}

TEST_F(TunnelCli, SignalingFaultsEndTheRunWithTheServicesWords) {
  const struct {
    const char* name;
    std::function<void(TunnelCli&)> stage;
    std::string error;  // the "error: " line on standard error
    std::string reason;
  } cases[] = {
      {"ice servers 500",
       [](TunnelCli& t) {
         t.server.route("POST", "/tunnels/ice-servers", [](const lab::RecordedRequest&) {
           return lab::Reply::json(500, R"({"title":"Internal Server Error","detail":"the relay pool is empty"})");
         });
       },
       "error: internal server error: the relay pool is empty", "service_error"},
      {"offer 503 without a problem body",
       [](TunnelCli& t) {
         t.server.route("POST", "/tunnels", [](const lab::RecordedRequest&) { return lab::Reply::empty(503); });
       },
       "error: api returned 503 Service Unavailable", "service_error"},
      {"unknown ticket", [](TunnelCli& t) { t.ticket_override = "tunnel-nobody"; },
       "error: unauthorized: the tunnel token is not valid", "ticket_refused"},
      {"session already stopped",
       [](TunnelCli& t) {
         t.ticket_override = t.service.issue_ticket("session-9");
         t.service.end_session("session-9");
       },
       "error: gone: the session of this tunnel token has ended", "ticket_refused"},
      {"bad tunnel addresses", [](TunnelCli& t) { t.restart_with([](lab::TunnelsOptions& o) { o.bad_addresses = true; }); },
       "error: tunnel: invalid tunnel address \"client.invalid\"", "tunnel_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ticket_override.clear();
    restart_with([](lab::TunnelsOptions&) {});
    c.stage(*this);
    std::vector<std::string> args{"connect", "--json", "--api", server.url()};
    args.push_back(ticket_override.empty() ? service.issue_ticket("by-hand") : ticket_override);
    const ProcessResult r = parlox(args)->finish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error + "\n"), std::string::npos) << r.err;
    const auto events = events_of(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_FALSE(up_event(events));
    EXPECT_EQ(member(events.back(), "reason"), c.reason);
  }
}

// The desktop app closes standard input (and a user presses Ctrl+C) whenever it likes: in
// each phase of the set-up the run ends at once with the cancellation, and a play session
// that was started is still stopped.
TEST_F(TunnelCli, StandardInputClosedInEachPhaseEndsTheRunAndStopsTheSession) {
  // An answer whose one candidate nobody answers at: the dial goes on until it is ended.
  const std::string unreachable = R"({"tunnel_id":"t","wireguard_public_key":")" + std::string(43, 'A') +
                                  R"(=","ice_ufrag":"hostufrag","ice_pwd":"hostpasswordhostpassword",)"
                                  R"("candidates":["1 1 udp 2130706431 127.0.0.1 9 typ host"],)"
                                  R"("agent_address":"100.64.0.1","client_address":"100.64.0.2","ports":[]})";
  const struct {
    const char* phase;  // the last event before standard input closes
    const char* route;
    lab::Reply reply;
  } cases[] = {
      // The probe's request hangs.
      {"starting a session on the host", "/tunnels/ice-servers", lab::Reply{.hang = true}},
      {"asking the host to answer", "/tunnels", lab::Reply{.hang = true}},
      {"trying every pair: direct first, then through the TURN relay", "/tunnels", lab::Reply::json(200, unreachable)},
  };
  start();
  sign_in();
  int session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    start();  // the routes of the last case go
    server.route("POST", c.route, [reply = c.reply](const lab::RecordedRequest&) { return reply; });
    auto p = parlox({"play", "--json", "den-pc"});
    ++session;
    ASSERT_TRUE(p->wait_for_output(std::string("\"message\":\"") + c.phase + "\"", kUpWithin)) << p->output();
    std::this_thread::sleep_for(200ms);  // into the request or the dial that follows the message
    p->close_stdin();
    const ProcessResult r = p->finish();
    EXPECT_EQ(r.exit_code, 1);
    const auto events = events_of(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(member(events.back(), "event"), "error");
    EXPECT_TRUE(member(events.back(), "message").ends_with("context canceled")) << r.out;
    EXPECT_EQ(member(events.back(), "reason"), "cancelled");
    EXPECT_EQ(r.err.find("ice failed"), std::string::npos) << r.err;
    EXPECT_EQ(requests_to("/sessions/session-" + std::to_string(session) + "/stop"), 1u);
  }
}

// Whichever step of play fails, the run ends with the service's words, and a session that was
// started is stopped exactly once; one that was not is never stopped.
TEST_F(TunnelCli, PlayFailuresAtEachStepStopTheSessionOnlyIfOneStarted) {
  // In this order: each case's fault stays on its route (the account routes cannot be put
  // back), and each later case fails at an earlier step; `start` puts the signaling routes back.
  const struct {
    const char* route;
    int status;
    std::string title;
    std::string detail;
    std::string error;  // the account API gives the detail; signaling, "<title>: <detail>"
    size_t stops;
  } cases[] = {
      {"/tunnels", 502, "Bad Gateway", "the host did not answer", "error: bad gateway: the host did not answer", 1},
      {"/tunnels/ice-servers", 429, "Too Many Requests", "slow down", "error: too many requests: slow down", 1},
      {"/sessions/*/tunnel-token", 500, "Internal Server Error", "no ticket today", "error: no ticket today", 1},
      {"/sessions", 503, "Service Unavailable", "the host pool is full", "error: the host pool is full", 0},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    start();
    // The reply is made here: the route outlives the case table on the server's thread.
    const json::object body{{"status", c.status}, {"title", c.title}, {"detail", c.detail}};
    server.route("POST", c.route, [reply = lab::Reply::json(c.status, json::serialize(body))](
                                      const lab::RecordedRequest&) { return reply; });
    const size_t stops_before = service.stopped_sessions().size();
    const ProcessResult r = parlox({"play", "--json", "den-pc"})->finish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error + "\n"), std::string::npos) << r.err;
    const auto events = events_of(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(member(events.back(), "event"), "error");
    EXPECT_EQ(service.stopped_sessions().size() - stops_before, c.stops);
  }
}

}  // namespace
}  // namespace parlox::cli
