// The two output modes of a command, its events, and the context that ends a waiting
// command on an interrupt.
//
// Text mode prints short human lines; JSON mode (--json) prints one compact `Event` object
// per line. Every line is written whole in one write, so lines emitted from several tasks
// never interleave.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "account/account.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "protocol/protocol.hpp"

namespace parlox::cli {

// Exit codes of the process.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotSignedIn = 3;

// One JSON event line. Every member but `event` is left out when empty.
struct Event {
  std::string Event;
  std::string Message;
  std::string HostName;
  std::string BetterPath;
  std::string Path;
  std::string Local;
  std::string Remote;
  std::string Listen;
  std::string Address;  // declared for the app's sake; no event sets it
  std::string Code;
  std::string URL;
  std::string Name;
  std::string HostID;
  std::vector<protocol::PendingPair> Requests;
  std::string Status;
  std::optional<account::AgentLive> Agent;
  std::optional<protocol::MeSession> Session;

  static constexpr auto json_members() {
    using E = cli::Event;
    return std::tuple{json::member("event", &E::Event),
                      json::member("message", &E::Message, json::omit_empty),
                      json::member("host_name", &E::HostName, json::omit_empty),
                      json::member("better_path", &E::BetterPath, json::omit_empty),
                      json::member("path", &E::Path, json::omit_empty),
                      json::member("local", &E::Local, json::omit_empty),
                      json::member("remote", &E::Remote, json::omit_empty),
                      json::member("listen", &E::Listen, json::omit_empty),
                      json::member("address", &E::Address, json::omit_empty),
                      json::member("code", &E::Code, json::omit_empty),
                      json::member("url", &E::URL, json::omit_empty),
                      json::member("name", &E::Name, json::omit_empty),
                      json::member("host_id", &E::HostID, json::omit_empty),
                      json::member("requests", &E::Requests, json::omit_empty),
                      json::member("status", &E::Status, json::omit_empty),
                      json::member("agent", &E::Agent, json::omit_empty),
                      json::member("session", &E::Session, json::omit_empty)};
  }
};

class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }

  // JSON mode: the event as one line. Text mode: `text` and a line feed, nothing if empty.
  void emit(const Event& event, std::string_view text) const;
  // Reports a failure ("error" event in JSON mode, "error: ..." on standard error in both)
  // and gives the exit code: 3 when it is, or wraps, the not-signed-in error, else 1.
  int fail(const Error& err) const;

 private:
  bool json_;
};

// Writes `line` and a line feed to standard output / standard error in one write.
void print_line(std::string_view line);
void print_error_line(std::string_view line);

// A context that ends on SIGINT or SIGTERM and, in JSON mode, when standard input reaches
// its end (a thread reads and discards it). `stop()` ends the context and the signal
// registration; the destructor stops too. Lives on the loop of `executor`.
class Interruptible {
 public:
  Interruptible(boost::asio::any_io_executor executor, bool json);
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;
  ~Interruptible();

  const Context& context() const { return ctx_; }
  void stop();

 private:
  struct Signals;
  Context ctx_;
  std::unique_ptr<Signals> signals_;
};

}  // namespace parlox::cli
