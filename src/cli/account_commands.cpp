// "whoami" and "logout".
#include <chrono>

#include "account/account.hpp"
#include "base/asio_context.hpp"
#include "base/flags.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"

namespace parlox::cli {
namespace {

// whoami must answer offline too: a profile refresh that takes longer is given up.
constexpr std::chrono::seconds kWhoamiRefreshLimit{5};
constexpr std::chrono::seconds kLogoutLimit{15};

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

}  // namespace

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

}  // namespace parlox::cli
