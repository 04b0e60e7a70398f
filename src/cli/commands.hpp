// The command handlers. Each takes the words after the command word and returns the
// process's exit code.
#pragma once

#include <string>
#include <vector>

namespace parlox::cli {

using Args = std::vector<std::string>;

// Writes the program's usage text to standard error.
void usage();

int runLogin(const Args& args);
int runLogout();
int runWhoami(const Args& args);
int runHosts(const Args& args);
int runPairings(const Args& args);
int runPair(const Args& args);
int runPing(const Args& args);
int runLatest(const Args& args);
int runUpdateApp(const Args& args);

// Hands `url` to the user's browser, only when it is an absolute http or https URL: the
// link comes from the network and must not choose what gets run. Failures are not reported.
void openBrowser(const std::string& url);

}  // namespace parlox::cli
