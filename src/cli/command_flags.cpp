/*
 * Ties each command's flags to the fields that receive them. A handler builds the struct, which
 * sets the defaults, calls define to give the FlagSet each field's address, name and help text,
 * then parses and reads the fields. Parsing writes through those addresses, so the struct must
 * stay in place until it is done.
 */
#include "cli/command_flags.hpp"

#include "build_config.hpp"

namespace parlox::cli {
namespace {

constexpr const char* kApiHelp = "parlox API base URL";
constexpr const char* kListenHelp = "address Moonlight will connect to (auto: the first free of 127.0.0.1…127.0.0.9)";
constexpr const char* kTunnelJsonHelp = "print JSON events, one per line, and disconnect when stdin closes";
constexpr const char* kStatsHelp = "with --json, a stats event every `SECONDS` while the tunnel is up (0: none)";

}  // namespace

// Set here rather than in the header, so that the header needs no build_config.hpp.
LoginFlags::LoginFlags() : api(build::kDefaultApi) {}

void LoginFlags::define(FlagSet& flags) {
  flags.add("api", &api, kApiHelp);
  flags.add("json", &json, "print JSON events (the app opens the browser itself)");
  flags.add("host", &host, "sign in as the owner of this host PC, through its parlox agent");
  flags.add("agent", &agent, "the parlox agent's local API (with --host)");
}

// The help text belongs to the instance: whoami passes kPrintJson, logout kLogoutJson.
void JsonFlag::define(FlagSet& flags) { flags.add("json", &json, help); }

TunnelFlags::TunnelFlags(bool with_api) : with_api(with_api), api(build::kDefaultApi) {}

void TunnelFlags::define(FlagSet& flags) {
  // Without this flag, as for play, the api field keeps the build's default.
  if (with_api) flags.add("api", &api, kApiHelp);
  flags.add("listen", &listen, kListenHelp);
  flags.add("json", &json, kTunnelJsonHelp);
  flags.add("verbose", &verbose, "debug logging");
  flags.add("stats", &stats, kStatsHelp);
}

ProbeFlags::ProbeFlags() : api(build::kDefaultApi) {}

void ProbeFlags::define(FlagSet& flags) { flags.add("api", &api, kApiHelp); }

NetcheckFlags::NetcheckFlags() : api(build::kDefaultApi) {}

void NetcheckFlags::define(FlagSet& flags) {
  flags.add("api", &api, kApiHelp);
  flags.add("json", &json, kNetcheckJson);
}

void PingFlags::define(FlagSet& flags) { flags.add("count", &count, "round trips to measure"); }

void UpdateAppFlags::define(FlagSet& flags) {
  flags.add("path", &path, "the app's exe");
  flags.add("current", &current, "the app's version");
}

}  // namespace parlox::cli
