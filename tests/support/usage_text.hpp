// The program's usage text, written out here independently of the program, so that process
// tests compare against the text as it must read: the thirteen lines that have always
// opened it, then the commands, flags and exit codes added after them.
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
    "  update-app --path <exe> --current <version>   (the parlox app keeps itself up to date)\n"
    "  status                   the tunnels running on this PC (from another window)\n"
    "  down [<host>]            end a running tunnel, as Ctrl+C in its window would\n"
    "  netcheck [<ticket | parlox://connect?...>]   what this PC's network lets a tunnel do (with a ticket: a "
    "verdict)\n"
    "  completion bash|zsh|fish|powershell   completion of parlox's words in that shell\n"
    "  help [<command>]         a command's words, flags and an example (or: parlox <command> --help)\n"
    "  version                  the program's version\n"
    "\n"
    "flags (before the command's words):\n"
    "  --json                   JSON events, one per line, on standard output (as the desktop app reads them)\n"
    "  --verbose                debug logging on standard error (connect, play)\n"
    "  --stats SECONDS          with --json, a stats event every SECONDS while the tunnel is up (connect, play)\n"
    "\n"
    "exit codes: 0 done (also a tunnel you ended), 1 failed (also a tunnel that closed by itself),\n"
    "  2 wrong use, 3 not signed in\n";

}  // namespace parlox::testing
