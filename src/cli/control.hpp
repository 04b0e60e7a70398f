// The local control endpoint of a running tunnel: "parlox status" and "parlox down" in
// another window ask the "connect" or "play" that runs it. Each such process opens one
// endpoint that only the same user can reach, and that goes with the process:
//
//   POSIX    a Unix socket "<pid>.sock" in a folder of the user's own, mode 0700:
//            $XDG_RUNTIME_DIR/parlox, else <temp folder>/parlox-<uid>; a peer of another
//            user is refused by its credentials too
//   Windows  a named pipe \\.\pipe\parlox-<user's SID>-<pid> whose DACL lets in the user
//            alone, local clients only; a client checks the server's user before it asks
//
// One request per connection: a word and a line feed ("status", "down"), at most
// `kRequestLimit` bytes, answered with one line of at most `kReplyLimit` bytes; each side
// gives up on the other after `kExchangeLimit`. Nothing else is written to disk.
// control_posix.cpp and control_windows.cpp implement it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace parlox::cli::control {

inline constexpr std::size_t kRequestLimit = 64;
inline constexpr std::size_t kReplyLimit = 64 * 1024;
inline constexpr std::chrono::milliseconds kExchangeLimit{2000};
// The most endpoints asked at once: more running tunnels than a person opens by hand.
inline constexpr std::size_t kMostEndpoints = 64;

// Answers one request (without its line feed) with one line (without its line feed). Runs
// on the loop of the server's executor.
using Handler = std::function<std::string(std::string_view request)>;

class Server {
 public:
  // Opens this process's endpoint; `failure()` says why when it could not.
  Server(boost::asio::any_io_executor executor, Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the endpoint and removes it; the handler is not called again.
  ~Server();

  const std::optional<Error>& failure() const;
  // Where it listens (a socket's path, a pipe's name), for log lines.
  const std::string& name() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One endpoint of a running parlox of this user.
struct Endpoint {
  std::string name;  // a socket's path, a pipe's name
  std::uint64_t pid = 0;
};

// Every endpoint of this user's running parloxes but this process's own, in the order of
// their process ids; at most `kMostEndpoints`. An endpoint whose process has gone
// (a socket nobody listens on) is removed on the way.
std::vector<Endpoint> endpoints();

// Sends `request` to `at` and gives its answer; nothing when it cannot be reached or does
// not answer in time.
std::optional<std::string> ask(const Endpoint& at, std::string_view request,
                               std::chrono::milliseconds limit = kExchangeLimit);

}  // namespace parlox::cli::control
