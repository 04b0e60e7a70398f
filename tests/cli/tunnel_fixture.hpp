// The lab behind the built parlox binary, for the process tests of its tunnels: the lab
// service's signaling routes, the lab host agent behind them (our own engine in the
// controlled role) and a Moonlight-like server with echoes behind that, all on this machine;
// the client side of the forwarded ports as plain sockets, as Moonlight opens them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lab/echo.hpp"
#include "lab/http_server.hpp"
#include "lab/moonlight.hpp"
#include "lab/service.hpp"
#include "lab/tunnels.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tunnel_events.hpp"

namespace parlox::cli {

namespace json = boost::json;
using testing::Process;
using testing::ProcessOptions;
using testing::ProcessResult;

inline constexpr const char* kToken = "lab-token";

// ---- the client side of the forwarded ports: plain sockets, as Moonlight opens them

struct Fd {
  int fd;
  explicit Fd(int domain, int type) : fd(::socket(domain, type, 0)) {
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Fd() { ::close(fd); }
};

inline sockaddr_in address_of(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Sends `text` over a new TCP connection and reads as much back.
inline std::optional<std::string> tcp_exchange(const std::string& ip, uint16_t port, const std::string& text) {
  Fd s(AF_INET, SOCK_STREAM);
  const auto to = address_of(ip, port);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  if (::send(s.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return std::nullopt;
  std::string got(text.size(), '\0');
  for (size_t have = 0; have < got.size();) {
    const auto n = ::recv(s.fd, got.data() + have, got.size() - have, 0);
    if (n <= 0) return std::nullopt;
    have += static_cast<size_t>(n);
  }
  return got;
}

// Sends a datagram and waits for one back; UDP may lose either on a loaded machine, so the
// datagram goes again, up to three times, as an application over UDP would send it again.
inline std::optional<std::string> udp_exchange(const std::string& ip, uint16_t port, const std::string& text) {
  Fd s(AF_INET, SOCK_DGRAM);
  const timeval limit{2, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto to = address_of(ip, port);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::sendto(s.fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char buf[2048];
    const auto n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// A TCP listener that holds an address and port, as another program would. When some other
// socket holds it already (another test's client, a server's ephemeral port), the port is
// just as taken.
struct Squatter {
  Fd s{AF_INET, SOCK_STREAM};
  Squatter(const std::string& ip, uint16_t port) {
    const auto at = address_of(ip, port);
    const int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = ::bind(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    taken = (bound && ::listen(s.fd, 1) == 0) || (!bound && errno == EADDRINUSE);
  }
  bool taken = false;
};

// "info", "state: fetching STUN/TURN servers", ..., "up", "closed: disconnected".
inline std::vector<std::string> event_words(const std::vector<json::object>& events) {
  std::vector<std::string> words;
  for (const auto& e : events) {
    const std::string message = member(e, "message");
    words.push_back(member(e, "event") + (message.empty() ? "" : ": " + message));
  }
  return words;
}

inline const std::vector<std::string> kProgress = {
    "state: fetching STUN/TURN servers",
    "state: gathering network candidates",
    "state: this side: ",  // the rest counts this machine's addresses
    "state: asking the host to answer",
    "state: host side: ",
    "state: trying every pair: direct first, then through the TURN relay",
    "state: direct path found (host \u2194 host)",
    "state: starting WireGuard over it",
    "state: opening Moonlight's ports on this PC",
};

// The words match the expected ones, where an expected word ending in ": " is a prefix.
inline void expect_words(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with(": ")) EXPECT_TRUE(got[i].starts_with(want[i])) << i << ": " << got[i];
    else EXPECT_EQ(got[i], want[i]) << i;
  }
}

// Public: the cases of a table stage their faults through it.
class TunnelCli : public ::testing::Test {
 public:
  // `target`: where the host's forwarded ports lead, an address of the test's own.
  explicit TunnelCli(std::string target = kHostTarget)
      : host_target(std::move(target)),
        moonlight(host_target, 47989),
        echoes(host_target, {47984, 48010, 5201}, {47999, 48100, 48200, 5201}) {
    service.set_journal([this](const std::string& line) { note(line); });
  }
  ~TunnelCli() override {
    server.stop();  // the service's journal writes into this fixture from the server's thread
    if (::testing::Test::HasFailure()) std::cerr << "lab log:\n" << lab_log();
  }

  void start(lab::TunnelsOptions options = {}) {
    options.host.target = boost::asio::ip::make_address(host_target);
    options.host.speed_test_bytes = 1 << 20;
    tunnels.reset();
    tunnels.emplace(server, service, std::move(options), host_log);
  }
  void restart_with(const std::function<void(lab::TunnelsOptions&)>& change) {
    lab::TunnelsOptions options;
    change(options);
    start(std::move(options));
  }

  // The account file in a folder of the test's; the control endpoints of running tunnels,
  // which "status" and "down" look for, in another: this test's processes see only each other.
  ProcessOptions options() const {
    ProcessOptions options;
    options.env["XDG_CONFIG_HOME"] = config.path().string();
    options.env["XDG_RUNTIME_DIR"] = runtime.path().string();
    return options;
  }
  std::unique_ptr<Process> parlox(const std::vector<std::string>& args) const {
    ProcessOptions o = options();
    o.keep_stdin_open = true;  // as the desktop app keeps it open while it wants the tunnel
    return std::make_unique<Process>(PARLOX_BINARY, args, o);
  }
  // A command of a person at a terminal window of `columns` columns.
  std::unique_ptr<Process> on_terminal(const std::vector<std::string>& args, unsigned short columns = 80) const {
    ProcessOptions o = options();
    o.terminal_columns = columns;
    return std::make_unique<Process>(PARLOX_BINARY, args, o);
  }
  // A command to its end; standard input stays open, as the app keeps it.
  ProcessResult run(const std::vector<std::string>& args) const {
    ProcessOptions o = options();
    o.keep_stdin_open = true;
    return testing::run_process(PARLOX_BINARY, args, o);
  }
  std::unique_ptr<Process> connect(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"connect", "--json", "--api", server.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(service.issue_ticket("by-hand"));
    return parlox(args);
  }
  void sign_in() const {
    const auto file = config.path() / "parlox" / "account.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"api":")" << server.url() << R"(","token":")" << kToken
                        << R"(","name":"Ada","email":"ada@example.com"})";
  }
  size_t requests_to(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path() == path ? 1 : 0;
    return n;
  }

  void note(const std::string& line) {
    std::lock_guard lock(mu_);
    log_ += line;
    if (!line.ends_with('\n')) log_ += '\n';
  }
  std::string lab_log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  lab::HttpServer server;
  lab::Service service{server, kToken, {"Ada", "ada@example.com", ""}};
  std::string host_target;
  lab::MoonlightServer moonlight;
  lab::EchoServer echoes;
  std::mutex mu_;
  std::string log_;
  Logger host_log{Level::info, [this](std::string_view line) { note(std::string(line)); }};
  std::optional<lab::Tunnels> tunnels;
  testing::TempDir config;
  testing::TempDir runtime;
  std::string ticket_override;  // the ticket a case hands the client instead of a good one
};

}  // namespace parlox::cli
