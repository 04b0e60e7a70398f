// The program's usage text, written out here independently of the program, so that process
// tests compare against the text as it must read.
#pragma once

#include <string>

namespace parlox::testing {

inline const std::string kUsageText =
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
    "  update-app --path <exe> --current <version>   (the parlox app keeps itself up to date)\n";

}  // namespace parlox::testing
