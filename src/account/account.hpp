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
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timestamp.hpp"
#include "protocol/protocol.hpp"

namespace parlox::account {

// "not signed in: run parlox login"; returned, never wrapped, wherever no usable account
// exists or the API has just rejected the stored token.
extern const Error ErrNotSignedIn;

// The User-Agent of every API request: "parlox-client/<version>".
const std::string& user_agent();

// Every API request ends after this long, connecting, redirects and answer included.
inline constexpr std::chrono::seconds kRequestTimeout{45};
// The most of an answer's body that is read; the rest is cut off.
inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;

// An API answer with status 400 or above. Its message is the detail, else the title in
// lower case.
class ProblemError : public Error::Node {
 public:
  ProblemError(int status, std::string title, std::string detail)
      : status(status), title(std::move(title)), detail(std::move(detail)) {}
  std::string message() const override;

  int status;
  std::string title;
  std::string detail;
};

// A host agent's update progress.
struct AgentUpdate {
  std::string state;
  std::string target_version;
  int progress = 0;
  std::string reported_at;

  static constexpr auto json_members() {
    return std::tuple{json::member("state", &AgentUpdate::state, json::omit_empty),
                      json::member("target_version", &AgentUpdate::target_version, json::omit_empty),
                      json::member("progress", &AgentUpdate::progress, json::omit_empty),
                      json::member("reported_at", &AgentUpdate::reported_at, json::omit_empty)};
  }
  friend bool operator==(const AgentUpdate&, const AgentUpdate&) = default;
};

// A host agent's version and update state.
struct AgentLive {
  std::string version;
  std::optional<AgentUpdate> update;

  static constexpr auto json_members() {
    return std::tuple{json::member("version", &AgentLive::version, json::omit_empty),
                      json::member("update", &AgentLive::update, json::omit_empty)};
  }
  friend bool operator==(const AgentLive&, const AgentLive&) = default;
};

// One host PC that the user may play on, with its address details folded in.
struct Host {
  std::string id;
  std::string name;
  std::string role;
  std::string status;
  std::string backend;
  std::string better_path;    // "lan" or "direct": Moonlight reaches the host without the tunnel
  std::string address;        // what to add in Moonlight for that better path
  std::string relay_address;  // where Moonlight reaches the host through the service's relay
  std::optional<AgentUpdate> update;

  static constexpr auto json_members() {
    return std::tuple{json::member("id", &Host::id),
                      json::member("name", &Host::name),
                      json::member("role", &Host::role),
                      json::member("status", &Host::status),
                      json::member("backend", &Host::backend, json::omit_empty),
                      json::member("better_path", &Host::better_path, json::omit_empty),
                      json::member("address", &Host::address, json::omit_empty),
                      json::member("relay_address", &Host::relay_address, json::omit_empty),
                      json::member("update", &Host::update, json::omit_empty)};
  }
  friend bool operator==(const Host&, const Host&) = default;
};

// What the connection run needs to open the tunnel of a play session.
struct Ticket {
  std::string token;
  std::string api_url;
  std::string better_path;

  static constexpr auto json_members() {
    return std::tuple{json::member("token", &Ticket::token), json::member("api_url", &Ticket::api_url),
                      json::member("better_path", &Ticket::better_path, json::omit_empty)};
  }
};

// A host agent's live status, as the live channel reports it.
struct HostLive {
  std::string host_id;
  std::string status;
  std::optional<AgentLive> agent;

  static constexpr auto json_members() {
    return std::tuple{json::member("host_id", &HostLive::host_id),
                      json::member("status", &HostLive::status, json::omit_empty),
                      json::member("agent", &HostLive::agent, json::omit_empty)};
  }
};

// What the live channel hands on, one callback per kind of news.
using PairingCallback = std::function<void(const std::string& host_id, const std::string& host_name,
                                           const std::vector<protocol::PendingPair>& requests)>;
using HostCallback =
    std::function<void(const std::string& host_id, const std::string& status, const std::optional<AgentLive>& agent)>;
using SessionCallback = std::function<void(const protocol::MeSession& session)>;

// Reads an answer body into the caller's record.
using Decoder = std::function<Result<>(std::string_view body)>;

template <class T>
Decoder into(T& out) {
  return [&out](std::string_view body) { return json::decode(body, out); };
}

// The stored account, passed by value.
struct Account {
  std::string api;
  std::string token;
  std::string name;
  std::string email;
  std::string avatar;
  bool host = false;

  static constexpr auto json_members() {
    return std::tuple{json::member("api", &Account::api),
                      json::member("token", &Account::token),
                      json::member("name", &Account::name),
                      json::member("email", &Account::email, json::omit_empty),
                      json::member("avatar", &Account::avatar, json::omit_empty),
                      json::member("host", &Account::host, json::omit_empty)};
  }
  friend bool operator==(const Account&, const Account&) = default;

  // `call` against this account's API with its token; a 401 answer deletes the account
  // file and gives `ErrNotSignedIn`.
  boost::asio::awaitable<Result<>> call(Context ctx, std::string method, std::string path,
                                        std::optional<boost::json::value> body = std::nullopt,
                                        Decoder out = nullptr) const;

  // The account with its profile (name, e-mail, avatar) as the API now has it; the file is
  // rewritten only when something changed.
  boost::asio::awaitable<Result<Account>> refresh(Context ctx) const;

  // The hosts the user may play on (at most 100; never null).
  boost::asio::awaitable<Result<std::vector<account::Host>>> hosts(Context ctx) const;
  // Starts a play session on the host; gives the session's id (empty if the answer had none).
  boost::asio::awaitable<Result<std::string>> start_session(Context ctx, std::string host_id) const;
  boost::asio::awaitable<Result<Ticket>> tunnel_ticket(Context ctx, std::string session_id) const;
  boost::asio::awaitable<Result<>> stop_session(Context ctx, std::string session_id) const;

  // Reads the live channel until it ends and hands its news to the callbacks, one at a
  // time, in arrival order; always ends with an error (`ErrNotSignedIn` after a 401
  // handshake, which also deletes the account file). `on_open`, when set, is told once the
  // channel's handshake has been answered.
  boost::asio::awaitable<Result<>> watch_pairings(Context ctx, PairingCallback on_pairing, HostCallback on_host,
                                                 SessionCallback on_session,
                                                 std::function<void()> on_open = nullptr) const;
  // Confirms a waiting Moonlight device's PIN; true when the device is now bound to the user.
  boost::asio::awaitable<Result<bool>> confirm_pairing(Context ctx, std::string host_id, std::string pair_secret,
                                                      std::string pin) const;
};

// The account file's full path, or why it cannot be formed.
Result<std::filesystem::path> path();

// The stored account; `ErrNotSignedIn` when there is none, or none with a token.
Result<Account> load();

// Writes the account file whole (0600, in a 0700 directory).
Result<> save(const Account& account);

// Deletes the account file; every failure is ignored.
void forget();

// One JSON request: `body` (if any) sent compactly, the answer decoded by `out` (if any).
// A status of 400 or above gives a `ProblemError`.
boost::asio::awaitable<Result<>> call(Context ctx, std::string method, std::string base_url, std::string path,
                                      std::string token, std::optional<boost::json::value> body = std::nullopt,
                                      Decoder out = nullptr);

// The id as one URL path segment: letters, digits and -_.~$&+:=@ stay, every other byte
// becomes %XX.
std::string escape_segment(std::string_view segment);

// The live channel's URL for an API base URL (ws:// or wss://, path "/me/live").
std::string live_url(std::string_view api);

// The live channel's limits.
inline constexpr std::chrono::seconds kLiveHandshakeLimit{15};
inline constexpr size_t kLiveMessageLimit = 1024 * 1024;

// Revokes the token at the API (whatever it answers) and deletes the account file.
boost::asio::awaitable<Result<>> logout(Context ctx);

// ---- sign-in ---------------------------------------------------------------------------

// The device link of a browser sign-in.
struct Link {
  std::string code;
  std::string poll_token;
  std::string verify_url;
  Timestamp expires_at;  // the zero time when the answer lacks it

  static constexpr auto json_members() {
    return std::tuple{json::member("code", &Link::code), json::member("poll_token", &Link::poll_token),
                      json::member("verify_url", &Link::verify_url), json::member("expires_at", &Link::expires_at)};
  }
};

// "the sign-in expired; start it again"
extern const Error ErrSignInExpired;
// "no parlox agent on this PC": nothing answered at the agent's address in time.
extern const Error ErrNoAgent;
// "the parlox agent gave no account": it answered 200 without a usable account.
extern const Error ErrAgentGaveNoAccount;

// A failed poll is tried again after this pause (an empty answer at once).
inline constexpr std::chrono::seconds kPollRetryPause{2};
// The local agent must answer within this limit.
inline constexpr std::chrono::seconds kAgentTimeout{30};
inline constexpr size_t kAgentBodyLimit = 1024 * 1024;

// Asks the API for a device link named after this computer.
boost::asio::awaitable<Result<Link>> start_login(Context ctx, std::string api, std::string device_name);

// Polls until the link is confirmed (the account is then saved), expires (410), or `ctx`
// ends. The caller bounds it with the link's expiry.
boost::asio::awaitable<Result<Account>> finish_login(Context ctx, std::string api, Link link);
boost::asio::awaitable<Result<Account>> finish_login(Context ctx, std::string api, Link link,
                                                    std::chrono::milliseconds retry_pause);

// Takes over the host owner's account from the local parlox agent at `agent_address`
// (host and port) and saves it.
boost::asio::awaitable<Result<Account>> host_login(Context ctx, std::string agent_address);

}  // namespace parlox::account
