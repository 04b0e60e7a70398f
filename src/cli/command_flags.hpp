// Each command's flags, with their defaults and help texts, in one place: the handler parses
// into them, and help pages and completion scripts describe them from the same definitions.
#pragma once

#include <string>

#include "base/flags.hpp"

namespace parlox::cli {

struct LoginFlags {
  std::string api;  // the build's API
  bool json = false;
  bool host = false;
  std::string agent = "127.0.0.1:47970";
  LoginFlags();
  void define(FlagSet& flags);
};

// The --json of the commands that have nothing else, in their words.
inline constexpr const char* kPrintJson = "print JSON";
inline constexpr const char* kPairingsJson = "print JSON events, one per line, and stop when stdin closes";
inline constexpr const char* kLogoutJson = "accepted for the app's sake: logout prints one line either way";
inline constexpr const char* kLatestJson = "accepted for the app's sake: the answer is always JSON";
inline constexpr const char* kStatusJson = "print JSON, one line per tunnel";
inline constexpr const char* kNetcheckJson = "print JSON, one line per check";

// logout, whoami, hosts, pairings, pair, latest, status.
struct JsonFlag {
  explicit JsonFlag(std::string help) : help(std::move(help)) {}
  bool json = false;
  std::string help;
  void define(FlagSet& flags);
};

// connect and play; play has no --api.
struct TunnelFlags {
  explicit TunnelFlags(bool with_api);
  bool with_api;
  std::string api;
  std::string listen = "auto";
  bool json = false;
  bool verbose = false;
  int stats = 0;
  void define(FlagSet& flags);
};

struct ProbeFlags {
  ProbeFlags();
  std::string api;
  void define(FlagSet& flags);
};

// netcheck: a ticket is optional, and a bare one takes --api as connect's does.
struct NetcheckFlags {
  NetcheckFlags();
  std::string api;
  bool json = false;
  void define(FlagSet& flags);
};

struct PingFlags {
  int count = 5;
  void define(FlagSet& flags);
};

struct UpdateAppFlags {
  std::string path;
  std::string current;
  void define(FlagSet& flags);
};

// A command without flags still parses its words: -h asks for its page, and anything else
// that looks like a flag is an error.
struct NoFlags {
  void define(FlagSet&) {}
};

}  // namespace parlox::cli
