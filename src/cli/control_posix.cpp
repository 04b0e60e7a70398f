// The control endpoint over a Unix socket in a folder only this user can enter.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/asio_context.hpp"
#include "base/system.hpp"
#include "cli/control.hpp"

namespace parlox::cli::control {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSuffix = ".sock";

// $XDG_RUNTIME_DIR/parlox (a folder the system made for this user alone), else a folder of
// the user's own in the temp folder.
std::filesystem::path folder_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "parlox";
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / ("parlox-" + std::to_string(::geteuid()));
}

// The folder, when it is this user's own and nobody else's: a directory (not a link to
// one), owned by this user, closed to everyone else. In a shared temp folder another user
// could have made it first.
Result<std::filesystem::path> own_folder(bool create) {
  const std::filesystem::path folder = folder_path();
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail_with("control: mkdir " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_with("control: " + folder.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail_with("control: " + folder.string() + " is not a folder of this user's alone");
  }
  return folder;
}

bool fits_socket_path(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

// Whether the peer at the other end of `fd` runs as this user.
bool same_user(int fd) {
#if defined(SO_PEERCRED)
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

}  // namespace

struct Server::State {
  explicit State(asio::any_io_executor executor) : acceptor(executor) {}
  stream::acceptor acceptor;
  Handler handler;  // null once the server has gone
  std::optional<Error> failure;
  std::string name;
};

namespace {

// One request, one answer, within the exchange limit; the connection closes either way.
asio::awaitable<void> serve_one(std::shared_ptr<Server::State> state, stream::socket socket) {
  if (!same_user(socket.native_handle())) co_return;
  asio::steady_timer limit(socket.get_executor());
  limit.expires_after(kExchangeLimit);
  limit.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.close();
  });
  std::string request;
  auto [read_ec, n] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(request, kRequestLimit), '\n', kNoThrow);
  if (read_ec || !state->handler) co_return;
  request.resize(n - 1);
  std::string reply = state->handler(request);
  if (reply.size() > kReplyLimit - 1) reply.resize(kReplyLimit - 1);
  reply += '\n';
  co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
  limit.cancel();
}

asio::awaitable<void> accept_all(std::shared_ptr<Server::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(state->acceptor.get_executor(), serve_one(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor, Handler handler) : state_(std::make_shared<State>(executor)) {
  boost::system::error_code ec;
  // Twice at most: the last endpoint of another process may take the folder with it
  // between our making sure of it and our socket's going in.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto folder = own_folder(true);
    if (!folder) {
      state_->failure = folder.error();
      return;
    }
    state_->name = (*folder / (std::to_string(sys::process_id()) + std::string(kSuffix))).string();
    if (!fits_socket_path(state_->name)) {
      state_->failure = Error("control: the socket path " + state_->name + " is too long");
      return;
    }
    ::unlink(state_->name.c_str());  // a socket left by an earlier process of the same id
    state_->acceptor.close(ec);
    state_->acceptor.open(stream(), ec);
    if (!ec) state_->acceptor.bind(stream::endpoint(state_->name), ec);
    if (ec != boost::system::errc::no_such_file_or_directory) break;
  }
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    state_->failure = Error("control: listen " + state_->name + ": " + ec.message());
    state_->acceptor.close(ec);
    return;
  }
  state_->handler = std::move(handler);
  asio::co_spawn(executor, accept_all(state_), asio::detached);
}

// The socket goes with the process, and the folder with the last socket in it.
Server::~Server() {
  state_->handler = nullptr;
  if (!state_->acceptor.is_open()) return;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  ::unlink(state_->name.c_str());
  ::rmdir(std::filesystem::path(state_->name).parent_path().c_str());  // fails while others are in it
}

const std::optional<Error>& Server::failure() const { return state_->failure; }
const std::string& Server::name() const { return state_->name; }

namespace {

// A connected socket to `path`, or -1; a socket nobody listens on any more is removed.
int connect_to(const std::string& path) {
  if (!fits_socket_path(path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED) ::unlink(path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for `events` on `fd` until `until`; false when the time ran out or it failed.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

std::vector<Endpoint> endpoints() {
  std::vector<Endpoint> out;
  auto folder = own_folder(false);
  if (!folder) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(kSuffix)) continue;
    const std::string pid = file.substr(0, file.size() - kSuffix.size());
    if (pid.empty() || pid.size() > 19 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::uint64_t id = std::stoull(pid);
    if (id == sys::process_id()) continue;
    out.push_back({entry.path().string(), id});
  }
  std::sort(out.begin(), out.end(), [](const Endpoint& a, const Endpoint& b) { return a.pid < b.pid; });
  if (out.size() > kMostEndpoints) out.resize(kMostEndpoints);
  return out;
}

std::optional<std::string> ask(const Endpoint& at, std::string_view request, std::chrono::milliseconds limit) {
  const int fd = connect_to(at.name);
  if (fd < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string line = std::string(request.substr(0, kRequestLimit - 1)) + "\n";
  std::string reply;
  bool answered = false;
  for (std::string_view rest = line; !rest.empty();) {
    if (!wait_for(fd, POLLOUT, until)) break;
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
    if (rest.empty()) answered = true;
  }
  while (answered && reply.size() < kReplyLimit && wait_for(fd, POLLIN, until)) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kReplyLimit - reply.size()), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  const auto end = reply.find('\n');
  if (end == std::string::npos) return std::nullopt;
  reply.resize(end);
  return reply;
}

}  // namespace parlox::cli::control
