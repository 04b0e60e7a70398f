// The signed-in user's account: the account file, the JSON request under every API call,
// and the account-bound operations built on them.
//
// The account file is "account.json" in a "parlox" directory under the user's
// configuration directory: two-space indented JSON, directory 0700, file 0600. It is read
// afresh by every command and written whole; nothing else is stored.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace parlox::account {

// "not signed in: run parlox login"; returned, never wrapped, wherever no usable account
// exists or the API has just rejected the stored token.
extern const Error ErrNotSignedIn;

// The User-Agent of every API request; the entry point sets it to "parlox-client/<version>"
// before any command runs, and nothing writes it afterwards.
extern std::string UserAgent;

// Every API request ends after this long, connecting, redirects and answer included.
inline constexpr std::chrono::seconds kRequestTimeout{45};
// The most of an answer's body that is read; the rest is cut off.
inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;

// An API answer with status 400 or above. Its message is the detail, else the title in
// lower case.
class ProblemError : public Error::Node {
 public:
  ProblemError(int status, std::string title, std::string detail)
      : Status(status), Title(std::move(title)), Detail(std::move(detail)) {}
  std::string message() const override;

  int Status;
  std::string Title;
  std::string Detail;
};

// A host agent's update progress.
struct AgentUpdate {
  std::string State;
  std::string TargetVersion;
  int Progress = 0;
  std::string ReportedAt;

  static constexpr auto json_members() {
    return std::tuple{json::member("state", &AgentUpdate::State, json::omit_empty),
                      json::member("target_version", &AgentUpdate::TargetVersion, json::omit_empty),
                      json::member("progress", &AgentUpdate::Progress, json::omit_empty),
                      json::member("reported_at", &AgentUpdate::ReportedAt, json::omit_empty)};
  }
  friend bool operator==(const AgentUpdate&, const AgentUpdate&) = default;
};

// A host agent's version and update state.
struct AgentLive {
  std::string Version;
  std::optional<AgentUpdate> Update;

  static constexpr auto json_members() {
    return std::tuple{json::member("version", &AgentLive::Version, json::omit_empty),
                      json::member("update", &AgentLive::Update, json::omit_empty)};
  }
  friend bool operator==(const AgentLive&, const AgentLive&) = default;
};

// Reads an answer body into the caller's record.
using Decoder = std::function<Result<>(std::string_view body)>;

template <class T>
Decoder into(T& out) {
  return [&out](std::string_view body) { return json::decode(body, out); };
}

// The stored account, passed by value.
struct Account {
  std::string API;
  std::string Token;
  std::string Name;
  std::string Email;
  std::string Avatar;
  bool Host = false;

  static constexpr auto json_members() {
    return std::tuple{json::member("api", &Account::API),
                      json::member("token", &Account::Token),
                      json::member("name", &Account::Name),
                      json::member("email", &Account::Email, json::omit_empty),
                      json::member("avatar", &Account::Avatar, json::omit_empty),
                      json::member("host", &Account::Host, json::omit_empty)};
  }
  friend bool operator==(const Account&, const Account&) = default;

  // `call` against this account's API with its token; a 401 answer deletes the account
  // file and gives `ErrNotSignedIn`.
  boost::asio::awaitable<Result<>> Call(Context ctx, std::string method, std::string path,
                                        std::optional<boost::json::value> body = std::nullopt,
                                        Decoder out = nullptr) const;

  // The account with its profile (name, e-mail, avatar) as the API now has it; the file is
  // rewritten only when something changed.
  boost::asio::awaitable<Result<Account>> Refresh(Context ctx) const;
};

// The account file's full path, or why it cannot be formed.
Result<std::filesystem::path> path();

// The stored account; `ErrNotSignedIn` when there is none, or none with a token.
Result<Account> Load();

// Writes the account file whole (0600, in a 0700 directory).
Result<> save(const Account& account);

// Deletes the account file; every failure is ignored.
void forget();

// One JSON request: `body` (if any) sent compactly, the answer decoded by `out` (if any).
// A status of 400 or above gives a `ProblemError`.
boost::asio::awaitable<Result<>> call(Context ctx, std::string method, std::string base_url, std::string path,
                                      std::string token, std::optional<boost::json::value> body = std::nullopt,
                                      Decoder out = nullptr);

// Revokes the token at the API (whatever it answers) and deletes the account file.
boost::asio::awaitable<Result<>> Logout(Context ctx);

}  // namespace parlox::account
