// The command handlers. Each takes the words after the command word and returns the
// process's exit code.
#pragma once

#include <string>
#include <vector>

namespace parlox::cli {

using Args = std::vector<std::string>;

// Writes the program's usage text to standard error.
void usage();

int run_login(const Args& args);
int run_logout();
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

// Hands `url` to the user's browser, only when it is an absolute http or https URL: the
// link comes from the network and must not choose what gets run. Failures are not reported.
void open_browser(const std::string& url);

}  // namespace parlox::cli
