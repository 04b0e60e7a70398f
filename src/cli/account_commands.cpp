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
#include "cli/command_flags.hpp"
#include "cli/commands.hpp"
#include "cli/hints.hpp"
#include "cli/output.hpp"
#include "cli/usage_faults.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kHostLoginLimit = 30s;
// whoami must answer offline too: a profile refresh that takes longer is given up.
constexpr auto kWhoamiRefreshLimit = 5s;
constexpr auto kLogoutLimit = 15s;
constexpr auto kHostsLimit = 30s;

// The bare object "whoami --json" prints: every member always written.
struct WhoamiJson {
  std::string name;
  std::string email;
  std::string avatar;
  std::string api;
  bool host = false;

  static constexpr auto json_members() {
    return std::tuple{json::member("name", &WhoamiJson::name), json::member("email", &WhoamiJson::email),
                      json::member("avatar", &WhoamiJson::avatar), json::member("api", &WhoamiJson::api),
                      json::member("host", &WhoamiJson::host)};
  }
};

// A wall-clock time as a deadline on the steady clock that contexts use. A link without an
// expiry carries the zero time, which (like any time the clock cannot hold) must read as
// already past: differences are taken only between times known to be in order, since one
// taken from the clock's lowest value wraps around to a time far ahead.
Context::Clock::time_point steady_deadline(const Timestamp& at) {
  constexpr auto kLongest = std::chrono::hours(24 * 365);
  const auto now = Context::Clock::now();
  if (at.is_zero()) return now;
  const auto expires = at.to_system();
  const auto wall_now = std::chrono::system_clock::now();
  if (expires <= wall_now) return now;
  if (expires - kLongest >= wall_now) return now + kLongest;
  return now + std::chrono::duration_cast<Context::Clock::duration>(expires - wall_now);
}

int login_through_agent(const Output& out, const std::string& agent) {
  auto account = run_to_completion(account::host_login(Context::with_timeout(Context::background(), kHostLoginLimit), agent));
  if (!account) return out.fail(account.error());
  out.emit(Event{.event = "signed_in", .name = account->name}, "✔ signed in as " + text::for_terminal(account->name) + ", the owner of this host");
  return kExitOk;
}

int login_through_browser(const Output& out, const std::string& api) {
  boost::asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), out.json());
  const Context& ctx = interrupt.context();

  auto link = run_to_completion(loop, account::start_login(ctx, api, sys::host_name()));
  if (!link) return fail_with_hint(out, link.error(), kCheckApiFlag);
  out.emit(Event{.event = "link", .code = link->code, .url = link->verify_url},
           "Confirm the code " + text::for_terminal(link->code) + " in your browser:\n  " +
               text::for_terminal(link->verify_url) + "\nWaiting…");
  if (!out.json()) open_browser(link->verify_url);  // the app opens it itself

  const Context until_expiry = Context::with_deadline(ctx, steady_deadline(link->expires_at));
  auto account = run_to_completion(loop, account::finish_login(until_expiry, api, *link));
  if (!account) {
    if (is(account.error(), ErrDeadlineExceeded)) return out.fail(account::ErrSignInExpired);
    return out.fail(account.error());
  }
  out.emit(Event{.event = "signed_in", .name = account->name}, "✔ signed in as " + text::for_terminal(account->name));
  return kExitOk;
}

// Every field came from the network: each is shown on one line, and the suggested command
// quotes the id so that copying it runs nothing but parlox.
std::string hosts_line(const account::Host& host) {
  const auto shown = [](const std::string& field) { return text::for_terminal(field); };
  const std::string last = host.better_path.empty()
                               ? "P2P tunnel: parlox play " + shown(text::shell_word(host.id))
                               : shown(host.better_path) + ", add " + shown(host.address) + " in Moonlight";
  return text::pad_right(shown(host.name), 24) + " " + text::pad_right(shown(host.status), 8) + " " +
         text::pad_right(shown(host.role), 6) + " " + last;
}

}  // namespace

void open_browser(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return;
  const std::string scheme = text::to_lower_ascii(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->host().empty()) return;
#if defined(_WIN32)
  sys::start_detached(sys::system_program("rundll32.exe"), {"url.dll,FileProtocolHandler", url});
#elif defined(__APPLE__)
  sys::start_detached("open", {url});
#else
  sys::start_detached("xdg-open", {url});
#endif
}

int run_login(const Args& args) {
  LoginFlags given;
  FlagSet flags("login");
  given.define(flags);
  if (auto done = parse_words("login", flags, args, false)) return *done;
  const Output out(given.json);
  return given.host ? login_through_agent(out, given.agent) : login_through_browser(out, given.api);
}

int run_whoami(const Args& args) {
  JsonFlag given(kPrintJson);
  FlagSet flags("whoami");
  given.define(flags);
  if (auto done = parse_words("whoami", flags, args, false)) return *done;
  const bool json = given.json;
  const Output out(json);

  auto loaded = account::load();
  if (!loaded) return out.fail(loaded.error());
  account::Account shown = *loaded;

  const Context ctx = Context::with_timeout(Context::background(), kWhoamiRefreshLimit);
  auto refreshed = run_to_completion(loaded->refresh(ctx));
  if (refreshed) {
    shown = *refreshed;
  } else if (is(refreshed.error(), account::ErrNotSignedIn)) {
    return out.fail(refreshed.error());
  }  // any other failure: answer with what is stored

  if (json) {
    print_line(json::encode(WhoamiJson{shown.name, shown.email, shown.avatar, shown.api, shown.host}));
  } else {
    print_text_line(text::for_terminal(shown.name) + " " + text::for_terminal(shown.email));
  }
  return kExitOk;
}

int run_logout(const Args& args) {
  JsonFlag given(kLogoutJson);
  FlagSet flags("logout");
  given.define(flags);
  if (auto done = parse_words("logout", flags, args, true)) return *done;
  // A word here is a mistake ("parlox logout den-pc"): nothing is signed out on a guess.
  if (!no_words_ok("logout", flags)) return kExitUsage;
  const Context ctx = Context::with_timeout(Context::background(), kLogoutLimit);
  auto result = run_to_completion(account::logout(ctx));
  if (!result && !is(result.error(), account::ErrNotSignedIn)) {
    print_error_line("error: " + result.error().message());
    return kExitFailure;
  }
  print_line("signed out");
  return kExitOk;
}

int run_hosts(const Args& args) {
  JsonFlag given(kPrintJson);
  FlagSet flags("hosts");
  given.define(flags);
  if (auto done = parse_words("hosts", flags, args, false)) return *done;
  const bool json = given.json;
  const Output out(json);

  auto loaded = account::load();
  if (!loaded) return out.fail(loaded.error());
  auto hosts = run_to_completion(loaded->hosts(Context::with_timeout(Context::background(), kHostsLimit)));
  if (!hosts) return fail_with_hint(out, hosts.error(), kCheckAccountApi);
  if (json) {
    print_line(json::encode(*hosts));
    return kExitOk;
  }
  for (const auto& host : *hosts) print_line(hosts_line(host));
  return kExitOk;
}

}  // namespace parlox::cli
