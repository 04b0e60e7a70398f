// "status" and "down": the tunnels that this user's other parlox processes run, asked
// through their control endpoints.
#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "cli/command_flags.hpp"
#include "cli/commands.hpp"
#include "cli/control.hpp"
#include "cli/output.hpp"
#include "cli/tunnel_view.hpp"
#include "cli/usage_faults.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

// How long "down" waits for the tunnel to have ended, and how often it looks.
constexpr auto kDownWait = 15s;
// The first look comes at once and the pause only after an answer, so 15 s allows at most about
// 150 looks, fewer when answers are slow.
constexpr auto kDownPoll = 100ms;

// The endpoint stays with its answer because "down" has to ask the same process again.
struct Running {
  control::Endpoint endpoint;
  Event tunnel;
};

// Every running tunnel that answers, as it answers: a "tunnel" event.
std::vector<Running> running_tunnels() {
  std::vector<Running> out;
  for (const auto& endpoint : control::endpoints()) {
    const auto reply = control::ask(endpoint, "status");
    Event tunnel;
    // An endpoint that is silent, or that answers with anything but a "tunnel" event, is passed
    // over without a fault, so an empty list means that no tunnel answered.
    if (!reply || !json::decode(*reply, tunnel) || tunnel.event != "tunnel") continue;
    out.push_back({endpoint, std::move(tunnel)});
  }
  return out;
}

// Name and id together give "Den PC (den-pc)". When they are equal the word appears once, when one
// is missing the other stands alone, and with neither it is "the host".
std::string host_of(const Event& tunnel) {
  if (tunnel.host_name.empty()) return tunnel.host_id.empty() ? "the host" : tunnel.host_id;
  if (tunnel.host_id.empty() || tunnel.host_id == tunnel.host_name) return tunnel.host_name;
  return tunnel.host_name + " (" + tunnel.host_id + ")";
}

// The figures of a "tunnel" event, as the status line shows them.
Sample sample_of(const Event& t) {
  // Figures missing from the event count as zero, except the round trip, which is then left unset
  // here.
  Sample s;
  auto& f = s.figures;
  f.path = {t.path, t.local, t.remote};
  f.up = std::chrono::seconds(t.up_s.value_or(0));
  if (t.round_trip_ms) {
    // Goes through a duration of doubles to keep the fraction: 12.5 ms becomes 12,500,000 ns.
    const std::chrono::duration<double, std::milli> ms(*t.round_trip_ms);
    f.round_trip = std::chrono::duration_cast<std::chrono::nanoseconds>(ms);
  }
  f.traffic.tcp_bytes_in = t.tcp_bytes_received.value_or(0);
  f.traffic.tcp_bytes_out = t.tcp_bytes_sent.value_or(0);
  f.traffic.udp_bytes_in = t.udp_bytes_received.value_or(0);
  f.traffic.udp_bytes_out = t.udp_bytes_sent.value_or(0);
  f.path_losses = t.path_losses.value_or(0);
  // Any other word leaves the path state at its default.
  if (t.path_state == "lost") f.path_state = connect::PathState::lost;
  if (t.path_state == "reconnecting") f.path_state = connect::PathState::reconnecting;
  s.sent_mbit_s = t.rate_sent_mbit_s.value_or(0);
  s.received_mbit_s = t.rate_received_mbit_s.value_or(0);
  return s;
}

// "Den PC (den-pc), pid 4242:" then the status line's figures and the address for
// Moonlight, or the step of a tunnel still being set up.
std::string status_lines(const Running& r) {
  const Event& t = r.tunnel;
  std::string lines = text::for_terminal(host_of(t)) + ", pid " + std::to_string(r.endpoint.pid) + ":\n";
  // The listen address tells the two forms apart: while it is empty there are no figures to show,
  // and the message says how far the set-up is.
  if (t.listen.empty()) return lines + "  setting up: " + text::for_terminal(t.message);
  return lines + status_text(sample_of(t)) + "\n  Add this host in Moonlight:  " + text::for_terminal(t.listen);
}

// The id must match exactly, the name in any case: "den pc" finds "Den PC", but "DEN-PC" does not
// find the id "den-pc".
bool names(const Event& tunnel, std::string_view host) {
  return tunnel.host_id == host || text::to_lower(tunnel.host_name) == text::to_lower(host);
}

// Whether the endpoint has gone within `limit`: the tunnel has ended.
bool gone_within(const control::Endpoint& endpoint, std::chrono::nanoseconds limit) {
  // Silence is the sign of the end: the loop runs for as long as the endpoint answers. It asks
  // before it looks at the clock, so even a limit of zero gets one question, and a slow last
  // answer can carry the wait past the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (control::ask(endpoint, "status")) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kDownPoll);
  }
  return true;
}

}  // namespace

int run_status(const Args& args) {
  JsonFlag given(kStatusJson);
  FlagSet flags("status");
  given.define(flags);
  if (auto done = parse_words("status", flags, args, true)) return *done;
  if (!no_words_ok("status", flags)) return kExitUsage;
  const Output out(given.json);
  const auto tunnels = running_tunnels();
  // No tunnel is a failure with a reason of its own, so a script can tell it from the exit code.
  if (tunnels.empty()) return out.fail(Error("no tunnel is running"), Reason::no_tunnel);
  for (const auto& r : tunnels) {
    // Each tunnel gets a JSON line of its own; there is no array around them.
    if (given.json) print_line(json::encode(r.tunnel));
    else print_text_line(status_lines(r));
  }
  return kExitOk;
}

// Without a word it ends the one running tunnel and refuses to choose among several. With a word
// it ends every tunnel that matches, which can be more than one when hosts share a name.
int run_down(const Args& args) {
  NoFlags given;
  FlagSet flags("down");
  given.define(flags);
  if (auto done = parse_words("down", flags, args, true)) return *done;
  if (flags.args().size() > 1) {
    usage_fault("down takes one host's name or id at most; " + std::to_string(flags.args().size()) +
                " words were given");
    return kExitUsage;
  }
  // "down" has no JSON form, so its faults go out as text.
  const Output out(false);
  std::vector<Running> chosen = running_tunnels();
  if (!flags.args().empty()) {
    const std::string& host = flags.args()[0];
    std::erase_if(chosen, [&host](const Running& r) { return !names(r.tunnel, host); });
    if (chosen.empty()) return out.fail(Error("no tunnel to " + quote(host) + " is running"), Reason::no_tunnel);
  } else if (chosen.empty()) {
    return out.fail(Error("no tunnel is running"), Reason::no_tunnel);
  } else if (chosen.size() > 1) {
    std::string fault = std::to_string(chosen.size()) + " tunnels are running; name the host:";
    for (const auto& r : chosen) {
      // The id is preferred, since two hosts may share a name. The fault reads "2 tunnels are
      // running; name the host: parlox down den-pc, parlox down attic".
      const std::string& word = r.tunnel.host_id.empty() ? r.tunnel.host_name : r.tunnel.host_id;
      fault += " parlox down " + text::shell_word(word.empty() ? "?" : word) + ",";
    }
    // Takes off the last comma; the loop ran at least twice, so there is one.
    fault.pop_back();
    usage_fault(fault);
    return kExitUsage;
  }
  // A tunnel that does not end sets the code but does not stop the loop, so the others are still
  // asked, and a later success does not clear the failure.
  int code = kExitOk;
  for (const auto& r : chosen) {
    const std::string host = host_of(r.tunnel);
    // The wait begins only after the request was answered; without an answer the failure is told
    // at once, not after 15 s.
    if (!control::ask(r.endpoint, "down") || !gone_within(r.endpoint, kDownWait)) {
      code = out.fail(Error("the tunnel to " + host + " did not end"), Reason::failed);
      continue;
    }
    print_text_line("✔ disconnected from " + host);
  }
  return code;
}

}  // namespace parlox::cli
