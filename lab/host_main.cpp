// parlox-lab-host: the lab's host agent as a program of its own, so that it can sit on
// another machine or behind a NAT of its own (a network namespace behind a router) while
// the lab's service runs elsewhere. The service (`--host-url`) hands it every offer on
// "POST /tunnels" and passes its answer on; it takes the tickets that the service checked.
// It serves until it is interrupted (SIGINT or SIGTERM); SIGUSR1 stages a blackout.
//
//   parlox-lab-host [--listen IP] [--port N] [--host-target IP] [--ports PORT/PROTO/PURPOSE,...]
//                   [--stun URL]... [--turn URL]... [--turn-user USER --turn-password PASSWORD]
//                   [--relay-only] [--blackout-s N] [--verbose] [--tls-cert FILE --tls-key FILE]
//
// --listen (127.0.0.1) and --port (7490) are where the service reaches it, over HTTPS with
// --tls-cert and --tls-key; the ICE agent gathers on every address of the machine but
// loopback. --verbose adds the ICE agent's debug lines. The other flags mean what they mean
// to parlox-lab-service.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "lab/program_help.hpp"
#include "lab/program_flags.hpp"
#include "lab/termination.hpp"
#include "lab/tunnels.hpp"

// What --help prints: the synopsis above and the gist of it.
constexpr std::string_view kUsage =
    "usage: parlox-lab-host [--listen IP] [--port N] [--host-target IP] [--ports PORT/PROTO/PURPOSE,...]\n"
    "                       [--stun URL]... [--turn URL]... [--turn-user USER --turn-password PASSWORD]\n"
    "                       [--relay-only] [--blackout-s N] [--verbose] [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "The lab's host agent as a program of its own, for a host behind a NAT of its own: a\n"
    "parlox-lab-service (--host-url) hands it every offer on POST /tunnels. Listens on --listen\n"
    "(127.0.0.1) and --port (7490) until SIGINT or SIGTERM; SIGUSR1 stages a blackout. The\n"
    "other flags mean what they mean to parlox-lab-service.\n";

int main(int argc, char** argv) {
  if (parlox::lab::help_asked(argc, argv, kUsage)) return 0;
  uint16_t port = 7490;
  std::string listen = "127.0.0.1";
  parlox::lab::TunnelsOptions tunnels;
  tunnels.host.target = boost::asio::ip::make_address("127.0.0.20");
  parlox::lab::IceServerFlags servers;
  parlox::lab::TlsFlags tls;
  int blackout_s = 6;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--relay-only" || flag == "--verbose") {
      (flag == "--verbose" ? verbose : tunnels.relay_only) = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << flag << "\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (servers.take(flag, value) || tls.take(flag, value)) continue;
    auto taken = parlox::lab::take_host_flag(flag, value, tunnels, blackout_s);
    if (taken == parlox::lab::Taken::no) taken = parlox::lab::take_listen_flag(flag, value, listen, port);
    if (taken == parlox::lab::Taken::bad) return 2;
    if (taken == parlox::lab::Taken::no) {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (!parlox::lab::apply_servers(servers, tunnels)) return 2;
  std::optional<parlox::lab::TlsFiles> tls_files;
  if (!tls.files(tls_files)) return 2;

  const parlox::lab::TerminationSignals signals(SIGUSR1);
  const parlox::Logger log(verbose ? parlox::Level::debug : parlox::Level::info, parlox::lab::print_line);
  tunnels.host.agent.core.log = log;
  const auto served = parlox::lab::serve(tls_files, port, listen);
  if (!served) return 1;
  parlox::lab::HttpServer& server = *served;
  parlox::lab::Tunnels tunnel_routes(server, tunnels, log);
  std::printf("lab host on %s\n", server.url().c_str());
  std::fflush(stdout);

  while (signals.wait() == SIGUSR1) tunnel_routes.blackout(std::chrono::seconds(blackout_s));
  std::fflush(stdout);
  std::_Exit(0);
}
