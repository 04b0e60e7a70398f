// What a person at a terminal and the desktop app are told, as processes of the built binary
// against the lab: the reason of each fault, a closed terminal, a narrow one, ports that
// another parlox holds, a set-up cut short, a slow stop at the service, and "status" and
// "down" from another window through the running tunnel's control endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "base/text.hpp"
#include "tunnel_fixture.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

// The last event of a finished command's standard output.
json::object last_event(const ProcessResult& r) {
  const auto events = events_of(r.out);
  return events.empty() ? json::object{} : events.back();
}

std::string listen_of(const Process& p) { return member(*up_event(events_of(p.output())), "listen"); }

// The host's end on an address of its own, away from the other tunnel tests' (they may run
// at the same time on a shared machine).
class FrontEnd : public TunnelCli {
 public:
  FrontEnd() : TunnelCli("127.0.0.21") {}
  // A tunnel up in JSON mode.
  std::unique_ptr<Process> connected(std::vector<std::string> extra = {}) {
    auto p = connect(std::move(extra));
    EXPECT_TRUE(p->wait_for_output("\"event\":\"up\"", kUpWithin)) << p->output();
    return p;
  }
  std::unique_ptr<Squatter> squatter;  // a port a case holds while its command runs
};

// Each fault that a process meets, with the reason the app is given for it; the message
// stays the service's or the program's words.
TEST_F(FrontEnd, EachFaultGivesTheAppItsReason) {
  using Words = std::vector<std::string>;
  const struct {
    const char* name;
    std::function<Words(FrontEnd&)> stage;  // gives the command's words
    std::string reason;
    std::string message;  // "" when the case does not fix it
    int exit_code = 1;
  } cases[] = {
      {"no account", [](FrontEnd&) { return Words{"play", "--json", "den-pc"}; }, "not_signed_in",
       "not signed in: run parlox login", 3},
      {"nothing listens at the API",
       [](FrontEnd&) { return Words{"connect", "--json", "--api", "http://127.0.0.1:1", "t"}; }, "service_unreachable",
       ""},
      {"a host the service does not know",
       [](FrontEnd& t) {
         t.sign_in();
         return Words{"play", "--json", "no-such-pc"};
       },
       "host_not_found", "no host no-such-pc among yours"},
      {"an offline host",
       [](FrontEnd& t) {
         t.sign_in();
         return Words{"play", "--json", "office-rig"};
       },
       "host_offline", "Office Rig is offline"},
      {"the service fails the start",
       [](FrontEnd& t) {
         t.sign_in();
         t.server.route("POST", "/sessions", [](const lab::RecordedRequest&) {
           return lab::Reply::json(503, R"({"title":"Service Unavailable","detail":"the host pool is full"})");
         });
         return Words{"play", "--json", "den-pc"};
       },
       "service_error", "the host pool is full"},
      {"a ticket the service never issued",
       [](FrontEnd& t) { return Words{"connect", "--json", "--api", t.server.url(), "tunnel-nobody"}; },
       "ticket_refused", "unauthorized: the tunnel token is not valid"},
      {"a host whose answer cannot be used",
       [](FrontEnd& t) {
         t.restart_with([](lab::TunnelsOptions& o) { o.bad_addresses = true; });
         return Words{"connect", "--json", "--api", t.server.url(), t.service.issue_ticket("x")};
       },
       "tunnel_failed", "tunnel: invalid tunnel address \"client.invalid\""},
      {"Moonlight's ports held on the address asked",
       [](FrontEnd& t) {
         t.squatter = std::make_unique<Squatter>("127.0.0.8", 47989);
         return Words{"connect", "--json", "--listen", "127.0.0.8", "--api", t.server.url(), t.service.issue_ticket("x")};
       },
       "ports_unavailable", ""},
      {"no tunnel runs", [](FrontEnd&) { return Words{"status", "--json"}; }, "no_tunnel", "no tunnel is running"},
      {"an account file that cannot be read",
       [](FrontEnd& t) {
         std::filesystem::create_directories(t.config.path() / "parlox" / "account.json");
         return Words{"whoami", "--json"};
       },
       "failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config.path() / "parlox");
    start();
    const ProcessResult r = run(c.stage(*this));
    squatter.reset();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const auto event = last_event(r);
    EXPECT_EQ(member(event, "event"), "error") << r.out;
    EXPECT_EQ(member(event, "reason"), c.reason) << r.out;
    if (!c.message.empty()) {
      EXPECT_EQ(member(event, "message"), c.message);
    }
  }
  EXPECT_TRUE(service.stopped_sessions().empty()) << "no session was started, so none is stopped";
}

// Closing the terminal of a waiting play ends it as SIGTERM does: the tunnel closes and the
// play session is stopped, once.
TEST_F(FrontEnd, AClosedTerminalEndsPlayAndStopsItsSession) {
  start();
  sign_in();
  auto p = on_terminal({"play", "den-pc"});
  ASSERT_TRUE(p->wait_for_output("Ctrl+C disconnects", kUpWithin)) << p->output();
  p->hang_up();
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.signal, 0) << "ended by the hang-up itself";
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(service.stopped_sessions(), std::vector<std::string>{"session-1"});
  EXPECT_EQ(requests_to("/sessions/session-1/stop"), 1u);
}

// Each drawing of the status line ("\r", the text, erase to the end): its text.
std::vector<std::string> drawings(const std::string& out) {
  std::vector<std::string> found;
  for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
    const size_t end = out.find("\x1b[K", at);
    if (end == std::string::npos) break;
    const std::string text = out.substr(at + 1, end - at - 1);
    if (!text.empty() && text.find_first_of("\r\n") == std::string::npos) found.push_back(text);
  }
  return found;
}

// On a terminal of 40 columns the status line is cut to fit (a line that wrapped would
// leave a copy of itself at each redraw), and once the user disconnects it is not drawn
// again under the closing lines.
TEST_F(FrontEnd, OnANarrowTerminalTheStatusLineFitsAndGoesBeforeTheLastLines) {
  start();
  auto p = on_terminal({"connect", "--api", server.url(), service.issue_ticket("by-hand")}, 40);
  ASSERT_TRUE(p->wait_for_output("Ctrl+C disconnects", kUpWithin)) << p->output();
  for (int i = 0; i < 100 && drawings(p->output()).size() < 2; ++i) p->wait_for_output("\n{never}", 50ms);
  p->send_signal(SIGINT);
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 0);
  const auto drawn = drawings(r.out);
  ASSERT_GE(drawn.size(), 2u) << r.out;
  for (const auto& text : drawn) {
    EXPECT_LE(text::utf8_width(text), 39u) << text;
    EXPECT_TRUE(text.starts_with("  p2p (host \u2194 host)")) << text;
  }
  EXPECT_TRUE(drawn.back().ends_with("\u2026")) << "cut: " << drawn.back();
  const size_t closing = r.out.find("disconnecting");
  ASSERT_NE(closing, std::string::npos);
  EXPECT_EQ(r.out.find("  p2p", closing), std::string::npos) << r.out.substr(closing);
}

// A second play on the address another parlox's tunnel holds is refused before its session
// starts, naming that tunnel; so is a --listen that is no address at all.
TEST_F(FrontEnd, ASecondPlayOnPortsAnotherParloxHoldsIsRefusedBeforeItsSession) {
  start();
  sign_in();
  auto first = connected();
  const std::string taken = listen_of(*first);

  const ProcessResult second = run({"play", "--listen", taken, "den-pc"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  const std::string holder = "is in use by another parlox (the tunnel to Den PC, pid " + std::to_string(first->pid()) +
                             "): use --listen auto or another address\n";
  EXPECT_TRUE(second.err.starts_with("error: " + taken + ":")) << second.err;
  EXPECT_TRUE(second.err.ends_with(holder)) << second.err;

  const ProcessResult bogus = run({"play", "--listen", "bogus", "den-pc"});
  EXPECT_EQ(bogus.exit_code, 2);
  EXPECT_EQ(bogus.out, "") << "nothing started";
  EXPECT_EQ(bogus.err, "error: --listen must be auto or an IP address\n");
  EXPECT_TRUE(service.started_sessions().empty());

  first->close_stdin();
  EXPECT_EQ(first->finish().exit_code, 0);
}

// Ctrl+C while the host is asked to answer: the person is told "cancelled", not a request's
// fault; the session that was started is stopped.
TEST_F(FrontEnd, ASetUpCutShortSaysCancelledInTextMode) {
  start();
  sign_in();
  server.route("POST", "/tunnels", [](const lab::RecordedRequest&) { return lab::Reply{.hang = true}; });
  auto p = on_terminal({"play", "den-pc"});
  ASSERT_TRUE(p->wait_for_output("… asking the host to answer", kUpWithin)) << p->output();
  std::this_thread::sleep_for(200ms);  // the offer is out
  p->send_signal(SIGINT);
  const ProcessResult r = p->finish();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\ncancelled\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;
  EXPECT_EQ(requests_to("/sessions/session-1/stop"), 1u);
}

// A stop request that the service is slow to answer says that it waits, and a second Ctrl+C
// leaves it to the service at once.
TEST_F(FrontEnd, ASlowStopSaysItWaitsAndASecondInterruptEndsIt) {
  start();
  sign_in();
  server.route("POST", "/sessions/*/stop", [](const lab::RecordedRequest&) {
    lab::Reply reply = lab::Reply::empty(204);
    reply.delay = 30s;
    return reply;
  });
  auto p = on_terminal({"play", "den-pc"});
  ASSERT_TRUE(p->wait_for_output("Ctrl+C disconnects", kUpWithin)) << p->output();
  p->send_signal(SIGINT);
  ASSERT_TRUE(p->wait_for_output(
      "… waiting for the service to stop the play session (Ctrl+C again leaves it to the service)", 10s))
      << p->output();
  const auto second = std::chrono::steady_clock::now();
  p->send_signal(SIGINT);
  const ProcessResult r = p->finish();
  EXPECT_LT(std::chrono::steady_clock::now() - second, 5s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(requests_to("/sessions/session-1/stop"), 1u);
}

// "status" in another window tells the running tunnel's host, path and the address to add
// in Moonlight; "down" ends it as Ctrl+C in its window would.
TEST_F(FrontEnd, StatusAndDownReachTheTunnelFromAnotherProcess) {
  start();
  auto p = connected();
  const std::string listen = listen_of(*p);

  const ProcessResult text = run({"status"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Den PC, pid " + std::to_string(p->pid()) + ":\n  p2p (host \u2194 host)")) << text.out;
  EXPECT_TRUE(text.out.ends_with("\n  Add this host in Moonlight:  " + listen + "\n")) << text.out;

  const ProcessResult json = run({"status", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const auto tunnels = events_of(json.out);
  ASSERT_EQ(tunnels.size(), 1u) << json.out;
  EXPECT_EQ(member(tunnels[0], "event"), "tunnel");
  EXPECT_EQ(member(tunnels[0], "host_name"), "Den PC");
  EXPECT_EQ(member(tunnels[0], "path"), "p2p");
  EXPECT_EQ(member(tunnels[0], "path_state"), "up");
  EXPECT_EQ(member(tunnels[0], "listen"), listen);
  ASSERT_TRUE(tunnels[0].contains("pid"));
  EXPECT_EQ(tunnels[0].at("pid").to_number<int>(), p->pid());

  const ProcessResult down = run({"down"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(down.out, "✔ disconnected from Den PC\n");
  const ProcessResult ended = p->finish();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(member(last_event(ended), "event"), "closed");
  EXPECT_EQ(member(last_event(ended), "reason"), "disconnected");

  const ProcessResult none = run({"status"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "error: no tunnel is running\n");
}

// With two tunnels running, "down" alone does not guess; naming the host ends its tunnel only.
TEST_F(FrontEnd, DownNamesTheTunnelWhenSeveralRun) {
  start();
  sign_in();
  auto by_link = connected();
  auto by_play = parlox({"play", "--json", "den-pc"});
  ASSERT_TRUE(by_play->wait_for_output("\"event\":\"up\"", kUpWithin)) << by_play->output();

  const ProcessResult unsure = run({"down"});
  EXPECT_EQ(unsure.exit_code, 2);
  EXPECT_TRUE(unsure.err.starts_with("2 tunnels are running; name the host: parlox down ")) << unsure.err;

  const ProcessResult one = run({"down", "den-pc"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "✔ disconnected from Den PC (den-pc)\n");
  EXPECT_EQ(by_play->finish().exit_code, 0);
  EXPECT_EQ(service.stopped_sessions(), std::vector<std::string>{"session-1"});

  const ProcessResult nobody = run({"down", "office-rig"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_EQ(nobody.err, "error: no tunnel to \"office-rig\" is running\n");
  EXPECT_EQ(run({"down"}).exit_code, 0) << "the one left";
  EXPECT_EQ(by_link->finish().exit_code, 0);
}

// What a process of this user (or, `user` set, of that one) reads from the socket at `path`
// after asking "status": the answer, or nothing when the other end closed unanswered.
std::string ask_socket_as(const std::string& path, std::optional<unsigned> user) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) ::_exit(2);
    // The endpoint may have closed a refused connection already: no SIGPIPE for that.
    (void)!::send(fd, "status\n", 7, MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(fds[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the connection itself must go through (status " << status << ")";
  return got;
}

// Another user gets nothing from this user's tunnel, even with its folder opened to them:
// the endpoint closes their connection unanswered, and their own "status" takes no folder
// but their own.
TEST_F(FrontEnd, TheControlEndpointAnswersOnlyItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: switching to another user needs root";
  constexpr unsigned kNobody = 65534;
  start();
  auto p = connected();
  const auto folder = runtime.path() / "parlox";
  const std::string socket = (folder / (std::to_string(p->pid()) + ".sock")).string();
  ASSERT_TRUE(std::filesystem::exists(socket));
  // Opened up as a careless administrator might: the folder and the socket's mode no longer
  // stand in the way, only the peer's credentials.
  ::chmod(runtime.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ::chmod(socket.c_str(), 0777);
  EXPECT_NE(ask_socket_as(socket, std::nullopt).find("\"event\":\"tunnel\""), std::string::npos);
  EXPECT_EQ(ask_socket_as(socket, kNobody), "");

  ProcessOptions as_nobody = options();
  as_nobody.user = kNobody;
  const ProcessResult theirs = testing::run_process(PARLOX_BINARY, {"status"}, as_nobody);
  EXPECT_EQ(theirs.exit_code, 1) << theirs.err;
  EXPECT_EQ(theirs.err, "error: no tunnel is running\n");

  p->close_stdin();
  EXPECT_EQ(p->finish().exit_code, 0);
}

}  // namespace
}  // namespace parlox::cli
