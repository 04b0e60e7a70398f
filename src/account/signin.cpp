// Sign-in through a device link or the local agent, the profile refresh, and sign-out.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/account.hpp"
#include "base/asio_context.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/text.hpp"

namespace parlox::account {

const Error ErrSignInExpired("the sign-in expired; start it again");
const Error ErrNoAgent("no parlox agent on this PC");
const Error ErrAgentGaveNoAccount("the parlox agent gave no account");

namespace {

namespace asio = boost::asio;

// The user as the profile, the poll answer and the agent's answer carry it.
struct User {
  std::string display_name;
  std::string email;
  std::string avatar_url;

  static constexpr auto json_members() {
    return std::tuple{json::member("display_name", &User::display_name), json::member("email", &User::email),
                      json::member("avatar_url", &User::avatar_url)};
  }
};

struct PollAnswer {
  std::string status;
  std::string token;
  User user_info;

  static constexpr auto json_members() {
    return std::tuple{json::member("status", &PollAnswer::status), json::member("token", &PollAnswer::token),
                      json::member("user", &PollAnswer::user_info)};
  }
};

struct AgentAnswer {
  std::string api;
  std::string token;
  User user_info;

  static constexpr auto json_members() {
    return std::tuple{json::member("api", &AgentAnswer::api), json::member("token", &AgentAnswer::token),
                      json::member("user", &AgentAnswer::user_info)};
  }
};

// The values go into `Account` by position, so their order must follow its fields. `host` is true
// for an account taken from the local agent and false for one from a device link.
Account account_of(std::string api, std::string token, const User& user, bool host) {
  return Account{std::move(api), std::move(token), user.display_name, user.email, user.avatar_url, host};
}

// False for errors that are not an HTTP answer, such as a lost connection, because those carry no
// `ProblemError`.
bool is_problem(const Error& err, int status) {
  const auto* problem = err.as<ProblemError>();
  return problem != nullptr && problem->status == status;
}

}  // namespace

// First half of the device link sign-in. The link it returns has to be handed to `finish_login`,
// which polls with its `poll_token`.
asio::awaitable<Result<Link>> start_login(Context ctx, std::string api, std::string device_name) {
  Link link;
  boost::json::object body{{"device_name", device_name}};
  auto sent = co_await call(std::move(ctx), "POST", std::move(api), "/app/links", "", boost::json::value(std::move(body)),
                            into(link));
  if (!sent) co_return fail_with(sent.error());
  co_return link;
}

asio::awaitable<Result<Account>> finish_login(Context ctx, std::string api, Link link) {
  // Not a coroutine itself: it moves its arguments into the longer form and returns that
  // awaitable.
  return finish_login(std::move(ctx), std::move(api), std::move(link), kPollRetryPause);
}

// Polls until one of three things happens: a token arrives and the account is saved, the API
// answers 410, or a poll fails once the context has ended. Other failures are taken as passing and
// tried again after `retry_pause`.
asio::awaitable<Result<Account>> finish_login(Context ctx, std::string api, Link link,
                                             std::chrono::milliseconds retry_pause) {
  for (;;) {
    // Made anew on each turn, so nothing from an earlier answer can pass for this one's token.
    PollAnswer answer;
    boost::json::object body{{"poll_token", link.poll_token}};
    // `ctx` and `api` are copied, not moved, because the next turn needs them again.
    auto polled = co_await call(ctx, "POST", api, "/app/links/token", "", boost::json::value(std::move(body)),
                                into(answer));
    if (!polled) {
      // Tested before the context, so an expired link is reported as expired even if the context
      // has ended too.
      if (is_problem(polled.error(), 410)) co_return fail_with(ErrSignInExpired);
      if (auto ended = ctx.err()) co_return fail_with(*ended);
      // The pause does not watch the context: an end meanwhile shows at the next failure.
      co_await sleep_for(Context::background(), retry_pause);
      continue;
    }
    if (answer.token.empty()) continue;  // not confirmed yet: ask again at once
    Account account = account_of(api, answer.token, answer.user_info, false);
    // The account is given back only once it is stored; a failed save fails the sign-in although a
    // token was issued.
    if (auto saved = save(account); !saved) co_return fail_with(saved.error());
    co_return account;
  }
}

namespace {

// The agent's answer to a bare POST: no body, no headers of ours.
asio::awaitable<Result<http::Response>> ask_agent(Context ctx, std::string url) {
  http::Options options;
  options.timeout = kAgentTimeout;
  options.body_limit = kAgentBodyLimit;
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  co_return co_await http::send_once(std::move(ctx), std::move(request), std::move(options));
}

}  // namespace

asio::awaitable<Result<Account>> host_login(Context ctx, std::string agent_address) {
  const std::string url = "http://" + agent_address + "/v1/account";
  if (auto valid = http::check_url(url); !valid) co_return fail_with(valid.error());
  auto response = co_await ask_agent(std::move(ctx), url);
  // Whatever the transport error was, it is reported as a missing agent.
  if (!response) co_return fail_with(ErrNoAgent);
  // The agent explains a refusal in plain text, so its trimmed body becomes the error message.
  if (response->status != 200) co_return fail_with(std::string(text::trim_space(response->body)));

  AgentAnswer answer;
  if (!json::decode(response->body, answer) || answer.token.empty()) co_return fail_with(ErrAgentGaveNoAccount);
  // The API address comes from the agent's answer, not from the caller, so that it goes with the
  // token.
  Account account = account_of(answer.api, answer.token, answer.user_info, true);
  if (auto saved = save(account); !saved) co_return fail_with(saved.error());
  co_return account;
}

// Leaves this object unchanged and returns the updated copy, which the caller has to use from then
// on.
asio::awaitable<Result<Account>> Account::refresh(Context ctx) const {
  User profile;
  auto fetched = co_await call(std::move(ctx), "GET", "/me", std::nullopt, into(profile));
  // After a 401, `call` has already forgotten the account. Returning here keeps `save` from
  // writing it back.
  if (!fetched) co_return fail_with(fetched.error());
  // Starting from a copy keeps the API address, the token and the host flag, which the profile
  // does not carry.
  Account updated = *this;
  updated.name = profile.display_name;
  updated.email = profile.email;
  updated.avatar = profile.avatar_url;
  // An unchanged profile needs no write to disk.
  if (updated == *this) co_return updated;
  if (auto saved = save(updated); !saved) co_return fail_with(saved.error());
  co_return updated;
}

asio::awaitable<Result<>> logout(Context ctx) {
  // Loaded first because the revocation needs the saved token. If loading fails, nothing is
  // revoked or removed.
  auto account = load();
  if (!account) co_return fail_with(account.error());
  // The local sign-out goes ahead whatever the API says to the revocation.
  (void)co_await account->call(std::move(ctx), "DELETE", "/app/token");
  auto file = path();
  if (!file) co_return fail_with(file.error());
  auto removed = files::remove_file(*file);
  // A 401 to the revocation has already deleted the file; that is the sign-out we wanted.
  if (!removed && files::is_not_found(removed.error())) co_return Result<>{};
  co_return removed;
}

}  // namespace parlox::account
