// parlox-lab-service: the lab's account API, live channel and signaling, with a lab host
// agent as the far end of every tunnel, for the demo, the NAT lab and for trying the client
// by hand. It serves until it is interrupted (SIGINT or SIGTERM); SIGUSR1 stages a blackout.
//
//   parlox-lab-service [--listen IP] [--port N] [--public-url URL] [--token T]
//                      [--name NAME] [--email ADDRESS]
//                      [--confirm-after POLLS] [--pairing-on-connect]
//                      [--host-target IP] [--ports PORT/PROTO/PURPOSE,...]
//                      [--stun URL]... [--turn URL]... [--turn-user USER --turn-password PASSWORD]
//                      [--relay-only] [--host-url URL]
//                      [--answer-delay-ms N] [--no-answer] [--bad-addresses] [--blackout-s N]
//                      [--tls-cert FILE --tls-key FILE]
//
// It listens on --listen (127.0.0.1) and names itself in tickets and links by --public-url,
// by default its listening address: on a network, the address the clients reach. With
// --tls-cert and --tls-key (PEM files, a test's own CA's) it serves HTTPS.
//
// --confirm-after confirms every sign-in link after that many polls, as if the user had
// clicked; --pairing-on-connect announces a Moonlight device waiting for PIN 4321 on the
// host "den-pc" to every live channel that connects.
//
// Tunnels: the host's forwarded ports lead to --host-target (127.0.0.20, away from the
// client's 127.0.0.1 to 127.0.0.9); --ports replaces Moonlight's default port list in the
// answer; --stun and --turn name STUN and TURN servers to both sides (each as often as there
// are URLs, passed on as given: turn: and turns: over UDP, TCP or TLS) and --relay-only makes
// the host offer only its relay candidates there; --host-url hands every offer to a
// parlox-lab-host there instead of the host agent inside this process (the host's flags
// then go to that program); --answer-delay-ms, --no-answer and --bad-addresses stage a slow,
// silent or wrong host; SIGUSR1 drops every packet of the host for --blackout-s seconds (6).
// Besides the tickets of play sessions, the ticket "tunnel-lab" is always good.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "lab/program_help.hpp"
#include "lab/program_flags.hpp"
#include "lab/service.hpp"
#include "lab/termination.hpp"
#include "lab/tunnels.hpp"

// What --help prints: the synopsis above and the gist of it (the comment above says more).
constexpr std::string_view kUsage =
    "usage: parlox-lab-service [--listen IP] [--port N] [--public-url URL] [--token T]\n"
    "                          [--name NAME] [--email ADDRESS]\n"
    "                          [--confirm-after POLLS] [--pairing-on-connect]\n"
    "                          [--host-target IP] [--ports PORT/PROTO/PURPOSE,...]\n"
    "                          [--stun URL]... [--turn URL]... [--turn-user USER --turn-password PASSWORD]\n"
    "                          [--relay-only] [--host-url URL]\n"
    "                          [--answer-delay-ms N] [--no-answer] [--bad-addresses] [--blackout-s N]\n"
    "                          [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "The lab's account API, live channel and signaling, with a lab host agent as the far end of\n"
    "every tunnel, on --listen (127.0.0.1) and --port (7480) until SIGINT or SIGTERM; SIGUSR1\n"
    "drops every packet of the host for --blackout-s seconds (6). Its user's hosts are den-pc\n"
    "(online) and office-rig (offline): play on another is refused with 404, on office-rig with\n"
    "409. The ticket tunnel-lab is always good.\n";

int main(int argc, char** argv) {
  if (parlox::lab::help_asked(argc, argv, kUsage)) return 0;
  uint16_t port = 7480;
  std::string listen = "127.0.0.1";
  std::string public_url;
  std::string token = "lab-token";
  parlox::lab::Profile profile{"Ada Lovelace", "ada@example.com", ""};
  int confirm_after = -1;
  bool pairing_on_connect = false;
  parlox::lab::TunnelsOptions tunnels;
  tunnels.host.target = boost::asio::ip::make_address("127.0.0.20");
  parlox::lab::IceServerFlags servers;
  parlox::lab::TlsFlags tls;
  int blackout_s = 6;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--pairing-on-connect") pairing_on_connect = true;
    else if (flag == "--relay-only") tunnels.relay_only = true;
    else if (flag == "--no-answer") tunnels.never_answer = true;
    else if (flag == "--bad-addresses") tunnels.bad_addresses = true;
    else if (i + 1 >= argc) {
      std::cerr << "missing value for " << flag << "\n";
      return 2;
    } else {
      const std::string value = argv[++i];
      if (servers.take(flag, value) || tls.take(flag, value)) continue;
      auto taken = parlox::lab::take_host_flag(flag, value, tunnels, blackout_s);
      if (taken == parlox::lab::Taken::no) taken = parlox::lab::take_listen_flag(flag, value, listen, port);
      if (taken == parlox::lab::Taken::bad) return 2;
      if (taken == parlox::lab::Taken::yes) continue;
      if (flag == "--public-url") public_url = value;
      else if (flag == "--host-url") tunnels.remote_host_url = value;
      else if (flag == "--token") token = value;
      else if (flag == "--name") profile.display_name = value;
      else if (flag == "--email") profile.email = value;
      else if (flag == "--confirm-after") confirm_after = std::stoi(value);
      else if (flag == "--answer-delay-ms") tunnels.answer_delay = std::chrono::milliseconds(std::stoi(value));
      else {
        std::cerr << "unknown flag " << flag << "\n";
        return 2;
      }
    }
  }
  if (!parlox::lab::apply_servers(servers, tunnels)) return 2;
  std::optional<parlox::lab::TlsFiles> tls_files;
  if (!tls.files(tls_files)) return 2;

  const parlox::lab::TerminationSignals signals(SIGUSR1);
  const parlox::Logger log(parlox::Level::info, parlox::lab::print_line);

  const auto served = parlox::lab::serve(tls_files, port, listen);
  if (!served) return 1;
  parlox::lab::HttpServer& server = *served;
  if (!public_url.empty()) server.set_public_url(public_url);
  parlox::lab::Service service(server, token, profile);
  service.set_auto_confirm_after(confirm_after);
  service.set_journal([](const std::string& line) { parlox::lab::print_line("lab: " + line); });
  service.issue_ticket("lab");
  parlox::lab::Tunnels tunnel_routes(server, service, tunnels, log);
  if (pairing_on_connect) {
    std::thread([&server, &service] {
      int n = 0;
      for (;;) {
        if (!server.wait_for_peer(std::chrono::hours(1))) continue;
        const std::string secret = "demo-secret-" + std::to_string(++n);
        service.add_pending_pairing({"den-pc", "Den PC", secret, "192.168.1.42", "4321", true});
      }
    }).detach();
  }
  std::printf("lab service on %s\n", server.url().c_str());
  std::fflush(stdout);

  while (signals.wait() == SIGUSR1) tunnel_routes.blackout(std::chrono::seconds(blackout_s));
  // The announcing thread may be waiting on the server: leave without tearing down.
  std::fflush(stdout);
  std::_Exit(0);
}
