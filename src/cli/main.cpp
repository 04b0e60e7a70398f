// The entry point: the command table, the usage text and the version line.
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "base/system.hpp"
#include "build_config.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"

namespace parlox::cli {
namespace {

constexpr std::string_view kUsage =
    "usage: parlox <command> [--json]\n"
    "  login [--api URL]        sign in with your parlox account (through the browser)\n"
    "  login --host             on a host PC, sign in as its owner through the parlox agent\n"
    "  hosts                    the hosts you can play on\n"
    "  play <host id>           start a session and open the P2P tunnel to it\n"
    "  connect <ticket | parlox://connect?...> [--listen auto|IP]\n"
    "  probe <ticket | parlox://connect?...>\n"
    "  ping <address>           how long the host's Moonlight server takes to answer (the tunnel's end, or its LAN "
    "address)\n"
    "  pairings                 Moonlight devices waiting for their PIN on your hosts\n"
    "  pair <host id> <pair secret> <PIN>   confirm the PIN Moonlight shows\n"
    "  whoami | logout\n"
    "  latest                   the published release, as JSON\n"
    "  update-app --path <exe> --current <version>   (the parlox app keeps itself up to date)";

struct Command {
  std::string_view word;
  int (*handler)(const Args&);
};

constexpr Command kCommands[] = {
    {"login", run_login},
    {"logout", [](const Args&) { return run_logout(); }},
    {"whoami", run_whoami},
    {"hosts", run_hosts},
    {"play", run_play},
    {"connect", run_connect},
    {"probe", run_probe},
    {"ping", run_ping},
    {"pairings", run_pairings},
    {"pair", run_pair},
    {"latest", run_latest},
    {"update-app", run_update_app},
};

int dispatch(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    usage();
    return kExitUsage;
  }
  const std::string_view word = argv[1];
  if (word == "version" || word == "--version") {
    print_line(std::string("parlox client ") + build::kVersion);
    return kExitOk;
  }
  for (const auto& command : kCommands) {
    if (command.word == word) return command.handler(Args(argv.begin() + 2, argv.end()));
  }
  usage();
  return kExitUsage;
}

}  // namespace

void usage() { print_error_line(kUsage); }

}  // namespace parlox::cli

int main(int argc, char** argv) {
  parlox::sys::prepare_standard_streams();
  return parlox::cli::dispatch(parlox::sys::utf8_arguments(argc, argv));
}
