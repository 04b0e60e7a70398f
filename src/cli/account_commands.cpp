// "login", "logout", "whoami" and "hosts".
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "account/account.hpp"
#include "base/asio_context.hpp"
#include "base/flags.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "build_config.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kHostLoginLimit = 30s;
// whoami must answer offline too: a profile refresh that takes longer is given up.
constexpr auto kWhoamiRefreshLimit = 5s;
constexpr auto kLogoutLimit = 15s;
constexpr auto kHostsLimit = 30s;
constexpr const char* kDefaultAgent = "127.0.0.1:47970";

// The bare object "whoami --json" prints: every member always written.
struct WhoamiJSON {
  std::string Name;
  std::string Email;
  std::string Avatar;
  std::string API;
  bool Host = false;

  static constexpr auto json_members() {
    return std::tuple{json::member("name", &WhoamiJSON::Name), json::member("email", &WhoamiJSON::Email),
                      json::member("avatar", &WhoamiJSON::Avatar), json::member("api", &WhoamiJSON::API),
                      json::member("host", &WhoamiJSON::Host)};
  }
};

// A wall-clock time as a deadline on the steady clock that contexts use.
Context::Clock::time_point steady_deadline(const Timestamp& at) {
  const auto remaining = at.to_system() - std::chrono::system_clock::now();
  const auto now = Context::Clock::now();
  if (remaining <= std::chrono::system_clock::duration::zero()) return now;
  if (remaining > std::chrono::hours(24 * 365)) return now + std::chrono::hours(24 * 365);
  return now + std::chrono::duration_cast<Context::Clock::duration>(remaining);
}

int loginThroughAgent(const Output& out, const std::string& agent) {
  auto account = run_to_completion(account::HostLogin(Context::with_timeout(Context::background(), kHostLoginLimit), agent));
  if (!account) return out.fail(account.error());
  out.emit(Event{.Event = "signed_in", .Name = account->Name}, "✔ signed in as " + account->Name + ", the owner of this host");
  return kExitOK;
}

int loginThroughBrowser(const Output& out, const std::string& api) {
  boost::asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), out.json());
  const Context& ctx = interrupt.context();

  auto link = run_to_completion(loop, account::StartLogin(ctx, api, sys::host_name()));
  if (!link) return out.fail(link.error());
  out.emit(Event{.Event = "link", .Code = link->Code, .URL = link->VerifyURL},
           "Confirm the code " + link->Code + " in your browser:\n  " + link->VerifyURL + "\nWaiting…");
  if (!out.json()) openBrowser(link->VerifyURL);  // the app opens it itself

  const Context until_expiry = Context::with_deadline(ctx, steady_deadline(link->ExpiresAt));
  auto account = run_to_completion(loop, account::FinishLogin(until_expiry, api, *link));
  if (!account) {
    if (is(account.error(), ErrDeadlineExceeded)) return out.fail(account::ErrSignInExpired);
    return out.fail(account.error());
  }
  out.emit(Event{.Event = "signed_in", .Name = account->Name}, "✔ signed in as " + account->Name);
  return kExitOK;
}

std::string hosts_line(const account::Host& host) {
  const std::string last = host.BetterPath.empty() ? "P2P tunnel: parlox play " + host.ID
                                                   : host.BetterPath + ", add " + host.Address + " in Moonlight";
  return text::pad_right(host.Name, 24) + " " + text::pad_right(host.Status, 8) + " " + text::pad_right(host.Role, 6) +
         " " + last;
}

}  // namespace

void openBrowser(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return;
  const std::string scheme = text::to_lower_ascii(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->host().empty()) return;
#if defined(_WIN32)
  sys::start_detached("rundll32", {"url.dll,FileProtocolHandler", url});
#elif defined(__APPLE__)
  sys::start_detached("open", {url});
#else
  sys::start_detached("xdg-open", {url});
#endif
}

int runLogin(const Args& args) {
  std::string api = build::kDefaultAPI;
  bool json = false;
  bool host = false;
  std::string agent = kDefaultAgent;
  FlagSet flags("login");
  flags.add("api", &api, "parlox API base URL");
  flags.add("json", &json, "print JSON events (the app opens the browser itself)");
  flags.add("host", &host, "sign in as the owner of this host PC, through its parlox agent");
  flags.add("agent", &agent, "the parlox agent's local API (with --host)");
  if (!flags.parse(args)) return kExitUsage;
  const Output out(json);
  return host ? loginThroughAgent(out, agent) : loginThroughBrowser(out, api);
}

int runWhoami(const Args& args) {
  bool json = false;
  FlagSet flags("whoami");
  flags.add("json", &json, "print JSON");
  if (!flags.parse(args)) return kExitUsage;
  const Output out(json);

  auto loaded = account::Load();
  if (!loaded) return out.fail(loaded.error());
  account::Account shown = *loaded;

  const Context ctx = Context::with_timeout(Context::background(), kWhoamiRefreshLimit);
  auto refreshed = run_to_completion(loaded->Refresh(ctx));
  if (refreshed) {
    shown = *refreshed;
  } else if (is(refreshed.error(), account::ErrNotSignedIn)) {
    return out.fail(refreshed.error());
  }  // any other failure: answer with what is stored

  if (json) {
    print_line(json::encode(WhoamiJSON{shown.Name, shown.Email, shown.Avatar, shown.API, shown.Host}));
  } else {
    print_line(shown.Name + " " + shown.Email);
  }
  return kExitOK;
}

int runLogout() {
  const Context ctx = Context::with_timeout(Context::background(), kLogoutLimit);
  auto result = run_to_completion(account::Logout(ctx));
  if (!result && !is(result.error(), account::ErrNotSignedIn)) {
    print_error_line("error: " + result.error().message());
    return kExitFailure;
  }
  print_line("signed out");
  return kExitOK;
}

int runHosts(const Args& args) {
  bool json = false;
  FlagSet flags("hosts");
  flags.add("json", &json, "print JSON");
  if (!flags.parse(args)) return kExitUsage;
  const Output out(json);

  auto loaded = account::Load();
  if (!loaded) return out.fail(loaded.error());
  auto hosts = run_to_completion(loaded->Hosts(Context::with_timeout(Context::background(), kHostsLimit)));
  if (!hosts) return out.fail(hosts.error());
  if (json) {
    print_line(json::encode(*hosts));
    return kExitOK;
  }
  for (const auto& host : *hosts) print_line(hosts_line(host));
  return kExitOK;
}

}  // namespace parlox::cli
