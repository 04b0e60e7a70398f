// The two output modes of a command, its events, and the context that ends a waiting
// command on an interrupt.
//
// Text mode prints short human lines, with control characters in them replaced (host names,
// problem texts and ids come from the network); JSON mode (--json) prints one compact
// `Event` object per line, where JSON's escapes do that work. Every line is written whole in one write, so lines emitted from several tasks
// never interleave.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "account/account.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/interrupts.hpp"
#include "cli/reasons.hpp"
#include "protocol/protocol.hpp"

namespace parlox::cli {

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotSignedIn = 3;

// One JSON event line. Every member but `event` is left out when empty.
struct Event {
  std::string event;
  std::string message;
  std::string host_name;
  std::string better_path;
  std::string path;
  std::string local;
  std::string remote;
  std::string listen;
  std::string address;  // declared for the app's sake; no event sets it
  std::string code;
  std::string url;
  std::string name;
  std::string host_id;
  std::vector<protocol::PendingPair> requests;
  std::string status;
  std::optional<account::AgentLive> agent;
  std::optional<protocol::MeSession> session;
  // The figures of "stats" and "speed_test" events; "sent" is towards the host. Present
  // when set, zero included.
  std::optional<std::uint64_t> up_s;
  std::optional<std::uint64_t> path_losses;
  std::optional<double> round_trip_ms;
  std::optional<std::uint64_t> handshake_age_s;
  std::optional<std::uint64_t> tcp_bytes_sent;
  std::optional<std::uint64_t> tcp_bytes_received;
  std::optional<std::uint64_t> udp_bytes_sent;
  std::optional<std::uint64_t> udp_bytes_received;
  std::optional<std::uint64_t> udp_datagrams_sent;
  std::optional<std::uint64_t> udp_datagrams_received;
  std::optional<double> rate_sent_mbit_s;
  std::optional<double> rate_received_mbit_s;
  std::optional<double> speed_mbit_s;
  std::optional<std::uint64_t> speed_bytes;
  // Why: a word of `Reason` on "error", "closed" and the path's "state" events.
  std::string reason;
  // "stats" and "tunnel": what the path is doing now ("up", "lost", "reconnecting").
  std::string path_state;
  // "tunnel" (parlox status): the process that runs it.
  std::optional<std::uint64_t> pid;
  // "up": how this side's relay reaches its TURN server ("UDP", "TCP", "TLS") when the
  // local candidate is relayed.
  std::string relay_transport;
  // "up" over the relay, and "error" and "closed" when no path was found: what this side
  // saw, as a word of `connect::PathReason`.
  std::string path_reason;
  // "netcheck": which check a line tells of ("interfaces", "gateway", "port_mapping",
  // "service", "server", "mapping", "verdict") and its outcome as a word.
  std::string check;
  std::string result;
  std::string protocol;   // port_mapping: "PCP", "NAT-PMP", "UPnP IGD"
  std::string server;     // server: its URL; port_mapping: the gateway asked
  std::string transport;  // server: "UDP", "TCP", "TLS"
  std::string seen_as;    // server: this side's address as the server saw it; port_mapping: the mapping granted
  std::string relay;      // server, a TURN one: what became of the allocation
  std::vector<std::string> ipv4;  // interfaces: the addresses; gateway: the gateway
  std::vector<std::string> ipv6;

  static constexpr auto json_members() {
    using E = cli::Event;
    return std::tuple{json::member("event", &E::event),
                      json::member("message", &E::message, json::omit_empty),
                      json::member("host_name", &E::host_name, json::omit_empty),
                      json::member("better_path", &E::better_path, json::omit_empty),
                      json::member("path", &E::path, json::omit_empty),
                      json::member("local", &E::local, json::omit_empty),
                      json::member("remote", &E::remote, json::omit_empty),
                      json::member("listen", &E::listen, json::omit_empty),
                      json::member("address", &E::address, json::omit_empty),
                      json::member("code", &E::code, json::omit_empty),
                      json::member("url", &E::url, json::omit_empty),
                      json::member("name", &E::name, json::omit_empty),
                      json::member("host_id", &E::host_id, json::omit_empty),
                      json::member("requests", &E::requests, json::omit_empty),
                      json::member("status", &E::status, json::omit_empty),
                      json::member("agent", &E::agent, json::omit_empty),
                      json::member("session", &E::session, json::omit_empty),
                      json::member("up_s", &E::up_s, json::omit_empty),
                      json::member("path_losses", &E::path_losses, json::omit_empty),
                      json::member("round_trip_ms", &E::round_trip_ms, json::omit_empty),
                      json::member("handshake_age_s", &E::handshake_age_s, json::omit_empty),
                      json::member("tcp_bytes_sent", &E::tcp_bytes_sent, json::omit_empty),
                      json::member("tcp_bytes_received", &E::tcp_bytes_received, json::omit_empty),
                      json::member("udp_bytes_sent", &E::udp_bytes_sent, json::omit_empty),
                      json::member("udp_bytes_received", &E::udp_bytes_received, json::omit_empty),
                      json::member("udp_datagrams_sent", &E::udp_datagrams_sent, json::omit_empty),
                      json::member("udp_datagrams_received", &E::udp_datagrams_received, json::omit_empty),
                      json::member("rate_sent_mbit_s", &E::rate_sent_mbit_s, json::omit_empty),
                      json::member("rate_received_mbit_s", &E::rate_received_mbit_s, json::omit_empty),
                      json::member("speed_mbit_s", &E::speed_mbit_s, json::omit_empty),
                      json::member("speed_bytes", &E::speed_bytes, json::omit_empty),
                      json::member("reason", &E::reason, json::omit_empty),
                      json::member("path_state", &E::path_state, json::omit_empty),
                      json::member("pid", &E::pid, json::omit_empty),
                      json::member("relay_transport", &E::relay_transport, json::omit_empty),
                      json::member("path_reason", &E::path_reason, json::omit_empty),
                      json::member("check", &E::check, json::omit_empty),
                      json::member("result", &E::result, json::omit_empty),
                      json::member("protocol", &E::protocol, json::omit_empty),
                      json::member("server", &E::server, json::omit_empty),
                      json::member("transport", &E::transport, json::omit_empty),
                      json::member("seen_as", &E::seen_as, json::omit_empty),
                      json::member("relay", &E::relay, json::omit_empty),
                      json::member("ipv4", &E::ipv4, json::omit_empty),
                      json::member("ipv6", &E::ipv6, json::omit_empty)};
  }
};

class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }

  // JSON mode: the event as one line. Text mode: `text` and a line feed, nothing if empty.
  void emit(const Event& event, std::string_view text) const;
  // Reports a failure ("error" event in JSON mode with the message and its reason, "error:
  // ..." on standard error) and gives the exit code: 3 when it is, or wraps, the
  // not-signed-in error, else 1. The reason is `reason_of(err)` unless given. A command the
  // user cancelled says just "cancelled" in text mode: its message would read as a fault.
  int fail(const Error& err, std::optional<Reason> reason = std::nullopt) const;

 private:
  bool json_;
};

// Writes `line` and a line feed to standard output in one write, as it is: JSON and texts
// of our own.
void print_line(std::string_view line);
// The same for a human line that may hold text from the network: control characters are
// replaced (`text::for_terminal`), line feeds kept. Standard error always gets this form.
void print_text_line(std::string_view line);
void print_error_line(std::string_view line);

// A context that ends on an interrupt (SIGINT, SIGTERM, SIGHUP; on Windows the console's
// events) and, in JSON mode, when standard input reaches its end (a thread reads and
// discards it). `stop()` ends the context and the registration; the destructor stops too.
// Lives on the loop of `executor`.
class Interruptible {
 public:
  Interruptible(boost::asio::any_io_executor executor, bool json);
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;
  ~Interruptible();

  const Context& context() const { return ctx_; }
  // A context that ends on the next interrupt from now on: for a clean-up that a second
  // Ctrl+C cuts short. The end of standard input, which comes once, does not end it.
  Context next_interrupt() const;
  void stop();

 private:
  struct Later;
  Context ctx_;
  std::shared_ptr<Later> later_;
  std::unique_ptr<InterruptWatch> watch_;
};

}  // namespace parlox::cli
