// tinyproxy on loopback for the tests: a real web proxy (CONNECT and forwarded requests),
// started with a configuration in a temporary folder and stopped with the fixture.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace parlox::testing {

inline constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
inline bool have_tinyproxy() { return std::filesystem::exists(kTinyproxy); }

struct TinyproxyOptions {
  // Both set: the proxy asks for these credentials (tinyproxy takes letters, digits, "-"
  // and "_" in them).
  std::string user, password;
  // The only ports CONNECT may reach; empty: any.
  std::vector<uint16_t> connect_ports;
};

class Tinyproxy {
 public:
  explicit Tinyproxy(TinyproxyOptions options = {}) : options_(std::move(options)) {
    // The port is chosen here and bound by tinyproxy a moment later: another program may
    // take it in between, so a second try takes another.
    for (int attempt = 0; attempt < 2 && !ready_; ++attempt) {
      stop();
      start(free_tcp_port());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!ready_ && std::chrono::steady_clock::now() < until) {
        ready_ = accepts(port_);
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~Tinyproxy() { stop(); }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string name() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://[credentials@]127.0.0.1:<port>".
  std::string url(const std::string& credentials = "") const {
    return "http://" + (credentials.empty() ? "" : credentials + "@") + name();
  }
  // What the proxy logged: one "Request" line per request it took, with its request line.
  std::string log() const {
    std::ostringstream text;
    text << std::ifstream(dir_.path() / "tinyproxy.log").rdbuf();
    return text.str();
  }

  // A TCP port on 127.0.0.1 that was free a moment ago.
  static uint16_t free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  static bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  void start(uint16_t port) {
    port_ = port;
    const auto config = dir_.path() / "tinyproxy.conf";
    std::ofstream out(config);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nDisableViaHeader Yes\n"
        << "LogLevel Connect\nLogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\n";
    if (!options_.user.empty()) out << "BasicAuth " << options_.user << " " << options_.password << "\n";
    for (const uint16_t allowed : options_.connect_ports) out << "ConnectPort " << allowed << "\n";
    out.close();
    process_ = std::make_unique<Process>(kTinyproxy, std::vector<std::string>{"-d", "-c", config.string()});
  }

  void stop() {
    if (!process_) return;
    process_->send_signal(SIGTERM);
    process_->finish();
    process_.reset();
  }

  TinyproxyOptions options_;
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

}  // namespace parlox::testing
