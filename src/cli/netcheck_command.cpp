// "netcheck": what this PC's network lets a tunnel do, one line (or "netcheck" event) per
// finding as it is known, and with a ticket a verdict at the end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>

#include "base/asio_context.hpp"
#include "base/event.hpp"
#include "cli/command_flags.hpp"
#include "cli/commands.hpp"
#include "cli/hints.hpp"
#include "cli/output.hpp"
#include "cli/tunnel_routine.hpp"
#include "cli/usage_faults.hpp"
#include "connect/netcheck.hpp"

namespace parlox::cli {
namespace {

namespace asio = boost::asio;
namespace nc = connect::netcheck;

constexpr const char* kEvent = "netcheck";

// One finding: the line for people, which the event carries as its message too.
void emit_line(const Output& out, Event event, const std::string& line) {
  // The event is taken by value so that its name and message can be filled in here; callers set
  // only the fields of their own finding.
  event.event = kEvent;
  event.message = line;
  out.emit(event, line);
}

std::vector<std::string> texts_of(const std::vector<net::IpAddress>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

// An empty list gives `none` and not an empty text, so a line never ends in a bare colon; {"a",
// "b"} gives "a, b".
std::string joined(const std::vector<std::string>& words, std::string_view none = "none") {
  if (words.empty()) return std::string(none);
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// The division is done in double, so fractions survive: 12,345,678 ns gives "12.3 ms".
std::string milliseconds(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(d).count());
  return text;
}

// An absent time stays absent, which leaves `round_trip_ms` out of the JSON line; a zero would be
// written as if it had been measured.
std::optional<double> milliseconds_of(const std::optional<ice::Duration>& d) {
  if (!d) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*d).count();
}

void report_local(const Output& out, const nc::LocalNetwork& local) {
  const auto v4 = texts_of(local.ipv4);
  const auto v6 = texts_of(local.ipv6);
  emit_line(out, Event{.check = "interfaces", .ipv4 = v4, .ipv6 = v6},
            "interfaces: IPv4 " + joined(v4) + "; IPv6 " + joined(v6));
  // Each list holds one gateway or nothing, so `joined` writes "none" for a missing one and the
  // event leaves out that member.
  std::vector<std::string> g4, g6;
  if (local.gateway_v4) g4.push_back(local.gateway_v4->to_string());
  if (local.gateway_v6) g6.push_back(local.gateway_v6->to_string());
  emit_line(out, Event{.check = "gateway", .ipv4 = g4, .ipv6 = g6},
            "default gateway: IPv4 " + joined(g4) + "; IPv6 " + joined(g6));
}

void report_port_mapping(const Output& out, const nc::LocalNetwork& local,
                         const std::vector<nc::PortMappingCheck>& checks) {
  // An empty list is reported as a finding of its own, so the "port_mapping" check still has a
  // line when no protocol was tried.
  if (checks.empty()) {
    emit_line(out, Event{.check = "port_mapping", .result = "not_asked"},
              "port mapping: not asked (no IPv4 default gateway)");
    return;
  }
  const std::string gateway = local.gateway_v4 ? local.gateway_v4->to_string() : std::string();
  for (const auto& c : checks) {
    const std::string protocol(portmap::to_string(c.protocol));
    // Without a granted address this stays empty, and `seen_as` is then left out of the event.
    const std::string external = c.external ? c.external->to_string() : std::string();
    std::string text = "port mapping: " + protocol + " at " + gateway + ": ";
    if (c.answer == nc::Answer::answered) text += "granted " + external + " (deleted again)";
    else if (c.answer == nc::Answer::no_answer) text += "no answer";
    else text += "refused (" + c.why + ")";
    emit_line(out,
              Event{.check = "port_mapping",
                    .result = std::string(nc::to_string(c.answer)),
                    .protocol = protocol,
                    .server = gateway,
                    .seen_as = external},
              text);
  }
}

// Builds the line in the order binding, address seen, relay, detail, for example "<url> over UDP:
// answered in 12.3 ms, this side seen as <address>, relay refused (<detail>)". Each part after the
// first is added only when the result has something to say about it.
std::string server_text(const nc::ServerCheck& s) {
  const auto& r = s.result;
  std::string text = s.url + " over " + std::string(ice::to_string(s.transport)) + ": ";
  switch (r.binding) {
    // An answer that carries no time is shown as "0.0 ms" here, while the event leaves
    // `round_trip_ms` out.
    case nc::Answer::answered: text += "answered in " + milliseconds(r.round_trip.value_or(ice::Duration{})); break;
    case nc::Answer::refused: text += "answered with an error"; break;
    case nc::Answer::no_answer: text += "no answer"; break;
    case nc::Answer::unreachable: text += "unreachable"; break;
    case nc::Answer::not_asked: text += "not asked"; break;
  }
  if (r.mapped) text += ", this side seen as " + r.mapped->to_string();
  if (s.turn && r.relay == nc::Answer::answered) {
    text += ", relay granted" + (r.relayed ? " at " + r.relayed->to_string() : std::string()) + " (released again)";
  } else if (s.turn && r.relay == nc::Answer::refused) {
    // The missing answer to the allocation is told only when the binding fared differently; after
    // a silent binding the line already says "no answer", and a second silence adds nothing.
    text += ", relay refused";
  } else if (s.turn && r.relay == nc::Answer::no_answer && r.binding != nc::Answer::no_answer) {
    text += ", no answer to the allocation";
  }
  // The detail explains a failure, so it is dropped once the relay was granted, and also after a
  // silent binding, where "no answer" says enough.
  if (!r.detail.empty() && r.relay != nc::Answer::answered && r.binding != nc::Answer::no_answer) {
    text += " (" + r.detail + ")";
  }
  return text;
}

void report_servers(const Output& out, const nc::ServersReport& report) {
  const std::string count = std::to_string(report.servers.size());
  // Without a host name the text speaks of "the ticket", while the event gets the empty name and
  // so has no `host_name` member.
  emit_line(out, Event{.host_name = report.host_name, .check = "service"},
            "servers named for " + (report.host_name.empty() ? std::string("the ticket") : report.host_name) + ": " +
                count);
  for (const auto& s : report.servers) {
    const auto& r = s.result;
    emit_line(out,
              Event{.round_trip_ms = milliseconds_of(r.round_trip),
                    .check = "server",
                    .result = std::string(nc::to_string(r.binding)),
                    .server = s.url,
                    .transport = std::string(ice::to_string(s.transport)),
                    .seen_as = r.mapped ? r.mapped->to_string() : std::string(),
                    .relay = std::string(nc::to_string(r.relay))},
              server_text(s));
  }
  const auto& m = report.mapping;
  std::string text = "mapping: ";
  std::string seen;
  // Each pair reads "<address seen> to <server>", so a reader can compare what the different
  // servers saw.
  for (const auto& [server, mapped] : m.seen) {
    seen += (seen.empty() ? "" : ", ") + mapped.to_string() + " to " + server.to_string();
  }
  // The pairs back up both definite outcomes; for an unknown mapping the text says what was needed
  // to decide it.
  switch (m.behaviour) {
    case nc::Mapping::endpoint_independent: text += "endpoint-independent (" + seen + ")"; break;
    case nc::Mapping::varies: text += "varies by destination (" + seen + ")"; break;
    case nc::Mapping::unknown: text += "unknown (it takes two server addresses that answer over UDP)"; break;
  }
  emit_line(out, Event{.check = "mapping", .result = std::string(nc::to_string(m.behaviour))}, text);
}

// `servers` has three states that `run_netcheck` tells apart: no value (no ticket, nothing asked),
// an error (the check itself failed), and a report.
struct Found {
  std::vector<nc::PortMappingCheck> port_mapping;
  std::optional<Result<nc::ServersReport>> servers;
};

// The port mapping and the servers at once: both wait on silence.
asio::awaitable<Found> check(const Context& ctx, const std::optional<connect::DeepLink>& ticket,
                             const nc::LocalNetwork& local, const nc::Options& options) {
  const auto executor = co_await asio::this_coro::executor;
  Found found;
  // The flag, not the notification, is what the loop at the end tests: the port mapping may finish
  // while the servers are still being checked, before anyone waits on `done`.
  bool mapped = false;
  parlox::Event done(executor);
  // The completion handler writes to `found`, `mapped` and `done` in this coroutine's frame. The
  // final wait therefore has to come before `co_return`, or the handler would write into a frame
  // that is gone.
  asio::co_spawn(executor, nc::check_port_mapping(local, options),
                 [&](std::exception_ptr, std::vector<nc::PortMappingCheck> checks) {
                   found.port_mapping = std::move(checks);
                   mapped = true;
                   done.notify();
                 });
  // Without a ticket there is no service to ask, and `servers` keeps no value.
  if (ticket) found.servers = co_await nc::check_servers(ctx, ticket->api_url, ticket->token, local, options);
  while (!mapped) co_await done.wait();
  co_return found;
}

}  // namespace

int run_netcheck(const Args& args) {
  NetcheckFlags given;
  FlagSet flags("netcheck");
  given.define(flags);
  if (auto done = parse_words("netcheck", flags, args, true)) return *done;
  std::optional<connect::DeepLink> ticket;
  // A ticket is optional, so the positionals are checked only when there are some. A bad one ends
  // the command as a usage fault before the network is looked at.
  if (!flags.args().empty()) {
    if (!positionals_ok(flags, args, {"netcheck", "ticket", "a ticket or a parlox://connect link, or nothing"})) {
      return kExitUsage;
    }
    auto parsed = parse_ticket(given.api, flags.args()[0]);
    if (!parsed) {
      print_error_line("error: " + parsed.error().message());
      return kExitUsage;
    }
    ticket = *parsed;
  }

  asio::io_context loop;
  const Output out(given.json);
  // A check of a few seconds, as ping is: it ends on an interrupt, not with standard input.
  Interruptible interrupt(loop.get_executor(), /*json=*/false);
  // Read and printed before the loop runs, so these two lines appear at once and do not wait for
  // the slower checks.
  const auto local = nc::local_network();
  report_local(out, local);
  const nc::Options options;
  // `check` takes `local`, `ticket` and `options` by reference; they are locals of this function,
  // which stays here until the coroutine has completed.
  const Found found = run_to_completion(loop, check(interrupt.context(), ticket, local, options));
  report_port_mapping(out, local, found.port_mapping);
  // This must be read before `interrupt.stop()`, which cancels the same context: asked afterwards,
  // each run would look cancelled. The port mapping lines above are printed even after an
  // interrupt.
  const bool cancelled = interrupt.context().done();
  interrupt.stop();
  if (cancelled) return out.fail(ErrCanceled);
  if (!found.servers) return kExitOk;
  if (!*found.servers) {
    return fail_with_hint(out, found.servers->error(), flags.args()[0].starts_with("parlox://") ? "" : kCheckApiFlag);
  }
  const auto& servers = **found.servers;
  report_servers(out, servers);
  const auto verdict = nc::verdict_of(servers, found.port_mapping);
  // Built by hand and not through `emit_line`, because the message and the printed line differ:
  // only the line gets the "verdict: " prefix. The exit code is 0 whatever the verdict says, since
  // the check itself succeeded.
  Event event{.event = kEvent,
              .message = verdict.text,
              .check = "verdict",
              .result = std::string(nc::to_string(verdict.kind))};
  out.emit(event, "verdict: " + verdict.text);
  return kExitOk;
}

}  // namespace parlox::cli
