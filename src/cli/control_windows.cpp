// The control endpoint over a named pipe that only this user may open.
#include <winsock2.h>
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "base/system.hpp"
#include "base/text_windows.hpp"
#include "cli/control.hpp"

namespace parlox::cli::control {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr DWORD kPipeBuffer = 4096;

// A handle closed when it goes.
struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE h) : h(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  bool ok() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// The user a process runs as; empty when it cannot be read.
std::vector<unsigned char> token_user_of(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token.h, TokenUser, user.data(), size, &size)) return {};
  return user;
}

PSID sid_of(std::vector<unsigned char>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

std::vector<unsigned char>& own_user() {
  static std::vector<unsigned char> user = token_user_of(::GetCurrentProcess());
  return user;
}

// "S-1-5-21-...": this user's SID as text, which names the pipes and their DACL.
std::wstring own_sid_text() {
  auto& user = own_user();
  if (user.empty()) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid_of(user), &text)) return {};
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

std::wstring pipe_prefix() { return L"\\\\.\\pipe\\parlox-" + own_sid_text() + L"-"; }

std::wstring pipe_name(std::uint64_t pid) { return pipe_prefix() + std::to_wstring(pid); }

Error system_error(const std::string& what) {
  const error_code ec(static_cast<int>(::GetLastError()), asio::error::get_system_category());
  return Error("control: " + what + ": " + ec.message());
}

// ConnectNamedPipe on the loop: completes once a client has opened the pipe.
template <class Token>
auto async_wait_for_client(asio::windows::stream_handle& pipe, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&pipe](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        asio::windows::overlapped_ptr op(pipe.get_executor(),
                                         [shared](error_code ec, std::size_t) { std::move (*shared)(ec); });
        const BOOL connected = ::ConnectNamedPipe(pipe.native_handle(), op.get());
        const DWORD last = ::GetLastError();
        if (!connected && last == ERROR_PIPE_CONNECTED) {
          op.complete(error_code(), 0);  // the client came before the call
        } else if (!connected && last != ERROR_IO_PENDING) {
          op.complete(error_code(static_cast<int>(last), asio::error::get_system_category()), 0);
        } else {
          op.release();
        }
      },
      token);
}

}  // namespace

struct Server::State {
  explicit State(asio::any_io_executor executor) : pipe(executor) {}
  asio::windows::stream_handle pipe;
  Handler handler;  // null once the server has gone
  std::optional<Error> failure;
  std::string name;
};

namespace {

// One request, one answer, within the exchange limit; then the client's end is awaited (a
// pipe disconnected before its client read would lose the answer) and the pipe is free for
// the next client.
asio::awaitable<void> serve_one(const std::shared_ptr<Server::State>& state) {
  asio::steady_timer limit(state->pipe.get_executor());
  limit.expires_after(kExchangeLimit);
  limit.async_wait([state](error_code ec) {
    if (!ec) state->pipe.cancel();
  });
  std::string request;
  auto [read_ec, n] =
      co_await asio::async_read_until(state->pipe, asio::dynamic_buffer(request, kRequestLimit), '\n', kNoThrow);
  if (!read_ec && state->handler) {
    request.resize(n - 1);
    std::string reply = state->handler(request);
    if (reply.size() > kReplyLimit - 1) reply.resize(kReplyLimit - 1);
    reply += '\n';
    auto [write_ec, written] = co_await asio::async_write(state->pipe, asio::buffer(reply), kNoThrow);
    if (!write_ec) {
      char rest[64];
      (void)co_await state->pipe.async_read_some(asio::buffer(rest), kNoThrow);  // ends as the client goes
    }
    (void)written;
  }
  limit.cancel();
  if (state->pipe.is_open()) ::DisconnectNamedPipe(state->pipe.native_handle());
}

asio::awaitable<void> serve_all(std::shared_ptr<Server::State> state) {
  while (state->pipe.is_open()) {
    const auto [ec] = co_await async_wait_for_client(state->pipe, kNoThrow);
    if (!state->pipe.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      ::DisconnectNamedPipe(state->pipe.native_handle());
      continue;
    }
    co_await serve_one(state);
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor, Handler handler) : state_(std::make_shared<State>(executor)) {
  const std::wstring sid = own_sid_text();
  if (sid.empty()) {
    state_->failure = system_error("this user's SID");
    return;
  }
  const std::wstring name = pipe_name(sys::process_id());
  state_->name = text::utf8_from_wide(name);
  // Full access for this user alone; nobody else, not even to look.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    state_->failure = system_error("the pipe's DACL");
    return;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // The first instance of its name, or none: a pipe of that name made by someone else first
  // must not be answered for.
  const HANDLE pipe = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer, kPipeBuffer, 0,
      &attributes);
  const DWORD created = ::GetLastError();
  ::LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    ::SetLastError(created);
    state_->failure = system_error("create " + state_->name);
    return;
  }
  error_code ec;
  state_->pipe.assign(pipe, ec);
  if (ec) {
    ::CloseHandle(pipe);
    state_->failure = Error("control: " + state_->name + ": " + ec.message());
    return;
  }
  state_->handler = std::move(handler);
  asio::co_spawn(executor, serve_all(state_), asio::detached);
}

Server::~Server() {
  state_->handler = nullptr;
  error_code ignored;
  state_->pipe.close(ignored);
}

const std::optional<Error>& Server::failure() const { return state_->failure; }
const std::string& Server::name() const { return state_->name; }

namespace {

// Whether the pipe's server runs as this user: a pipe of our name made by another user,
// with a DACL that lets us in, must not be told anything or believed.
bool served_by_this_user(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return false;
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.ok()) return false;
  auto theirs = token_user_of(process.h);
  auto& ours = own_user();
  return !theirs.empty() && !ours.empty() && ::EqualSid(sid_of(theirs), sid_of(ours));
}

// One overlapped read or write on `pipe`, waited for until `until`; the bytes moved, or
// nothing when it failed or the time ran out (the operation is then cancelled).
std::optional<DWORD> transfer(HANDLE pipe, bool write, void* data, DWORD size,
                              std::chrono::steady_clock::time_point until) {
  const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.ok()) return std::nullopt;
  OVERLAPPED op{};
  op.hEvent = event.h;
  const BOOL done = write ? ::WriteFile(pipe, data, size, nullptr, &op) : ::ReadFile(pipe, data, size, nullptr, &op);
  if (!done && ::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(event.h, static_cast<DWORD>(std::max<long long>(0, left.count()))) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &op);
    DWORD ignored = 0;
    ::GetOverlappedResult(pipe, &op, &ignored, TRUE);
    return std::nullopt;
  }
  DWORD moved = 0;
  if (!::GetOverlappedResult(pipe, &op, &moved, FALSE)) return std::nullopt;
  return moved;
}

}  // namespace

std::vector<Endpoint> endpoints() {
  std::vector<Endpoint> out;
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.ok()) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // Every process is asked for, whatever its program is named: the app may ship parlox
  // under a name of its own. A pipe that is not there fails at once.
  for (BOOL more = ::Process32FirstW(snapshot.h, &entry); more && out.size() < kMostEndpoints;
       more = ::Process32NextW(snapshot.h, &entry)) {
    const std::uint64_t pid = entry.th32ProcessID;
    if (pid == 0 || pid == sys::process_id()) continue;
    const std::wstring name = pipe_name(pid);
    if (!::WaitNamedPipeW(name.c_str(), 1) && ::GetLastError() != ERROR_SEM_TIMEOUT) continue;
    out.push_back({text::utf8_from_wide(name), pid});
  }
  std::sort(out.begin(), out.end(), [](const Endpoint& a, const Endpoint& b) { return a.pid < b.pid; });
  return out;
}

std::optional<std::string> ask(const Endpoint& at, std::string_view request, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::wstring name = text::wide_from_utf8(at.name);
  // Identification only: the server may learn who asks, but not act as this user.
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!pipe.ok() && ::GetLastError() == ERROR_PIPE_BUSY &&
      ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(limit.count()))) {
    pipe.h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  if (!pipe.ok() || !served_by_this_user(pipe.h)) return std::nullopt;
  std::string line = std::string(request.substr(0, kRequestLimit - 1)) + "\n";
  if (transfer(pipe.h, true, line.data(), static_cast<DWORD>(line.size()), until) != line.size()) return std::nullopt;
  std::string reply;
  while (reply.size() < kReplyLimit && reply.find('\n') == std::string::npos) {
    char buf[4096];
    const DWORD room = static_cast<DWORD>(std::min(sizeof buf, kReplyLimit - reply.size()));
    const auto n = transfer(pipe.h, false, buf, room, until);
    if (!n || *n == 0) break;
    reply.append(buf, *n);
  }
  const auto end = reply.find('\n');
  if (end == std::string::npos) return std::nullopt;
  reply.resize(end);
  return reply;
}

}  // namespace parlox::cli::control
