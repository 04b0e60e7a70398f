// The command handlers. Each takes the words after the command word and returns the
// process's exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"

namespace parlox::cli {

using Args = std::vector<std::string>;

// Writes the program's usage text to standard error.
void usage();

// Parses `args` with `flags`, the flag set of `command`. Gives the exit code when the
// handler must return at once: 0 after a request for help (-h, -help, --help, also after
// the command's words), with the command's page on standard output; 2 after a flag error,
// with the parser's diagnostic and flag list on standard error and then, when
// `usage_on_error`, the program's usage.
std::optional<int> parse_words(std::string_view command, FlagSet& flags, const Args& args, bool usage_on_error);

int run_login(const Args& args);
int run_logout(const Args& args);
int run_whoami(const Args& args);
int run_hosts(const Args& args);
int run_pairings(const Args& args);
int run_pair(const Args& args);
int run_ping(const Args& args);
int run_connect(const Args& args);
int run_probe(const Args& args);
int run_play(const Args& args);
int run_latest(const Args& args);
int run_update_app(const Args& args);
int run_status(const Args& args);
int run_down(const Args& args);
int run_netcheck(const Args& args);
int run_completion(const Args& args);
int run_help(const Args& args);
int run_version(const Args& args);

// Hands `url` to the user's browser, only when it is an absolute http or https URL: the
// link comes from the network and must not choose what gets run. Failures are not reported.
void open_browser(const std::string& url);

}  // namespace parlox::cli
