// coturn on loopback for the tests and benchmarks: a STUN and TURN server with one static
// long-term user, started fresh and stopped with the fixture. UDP always; TCP on the same
// port and TLS on a port of its own when asked.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ice/stun.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace parlox::ice::testing {

inline bool have_coturn() { return std::filesystem::exists("/usr/bin/turnserver"); }

// A UDP port that was free a moment ago.
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once a TCP connection to 127.0.0.1:port is taken.
inline bool tcp_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// True once a Binding request to 127.0.0.1:port is answered.
inline bool stun_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  stun::Message m;
  m.transaction_id[0] = 1;
  const auto bytes = *stun::emit(m);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::uint8_t buf[512];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0;
}

struct CoturnOptions {
  bool tcp = false;
  // A TLS listener with this certificate chain and key (PEM files).
  std::string certificate;
  std::string private_key;
  bool tls() const { return !certificate.empty(); }
};

class Coturn {
 public:
  static constexpr const char* kUser = "parlox";
  static constexpr const char* kPassword = "loopback-only-secret";
  static constexpr const char* kRealm = "parlox.test";

  // A loaded machine can make coturn slow to come up: give it time, and one more try on
  // another port.
  explicit Coturn(CoturnOptions options = {}) : options_(std::move(options)) {
    for (int attempt = 0; attempt < 2 && !ready_; ++attempt) {
      if (process_) {
        process_->send_signal(SIGTERM);
        process_->finish();
      }
      start(free_udp_port());
      for (int i = 0; i < 300 && !ready_; ++i) {
        ready_ = stun_answers(port_) && (!options_.tcp || tcp_accepts(port_)) &&
                 (!options_.tls() || tcp_accepts(tls_port_));
      }
    }
  }
  ~Coturn() { stop(); }

  // Ends the server, as a server that goes away does: its connections close.
  void stop() {
    if (!process_) return;
    process_->send_signal(SIGTERM);
    process_->send_signal(SIGCONT);  // a paused server takes its SIGTERM only once continued
    process_->finish();
    process_.reset();
  }

  // Stops and continues the server: in between it answers nothing, as a server that is
  // away for a moment.
  void pause() { process_->send_signal(SIGSTOP); }
  void resume() { process_->send_signal(SIGCONT); }

  bool ready() const { return ready_; }
  // What the server logged: the first thing to read when it did not come up.
  std::string log() const {
    std::ostringstream text;
    text << "coturn's log (" << log_path().string() << "):\n" << std::ifstream(log_path()).rdbuf();
    return text.str();
  }
  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string url(const char* scheme) const { return std::string(scheme) + ":127.0.0.1:" + std::to_string(port_); }

 private:
  void start(std::uint16_t port) {
    port_ = port;
    tls_port_ = options_.tls() ? free_udp_port() : 0;
    // The relay range must not hold the listening port.
    const int low = port_ < 50000 ? 50000 : 40000;
    const auto relay_low = std::to_string(low);
    const auto relay_high = std::to_string(low + 199);
    std::vector<std::string> args = {"-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port_),
                                     "--relay-ip=127.0.0.1", "--min-port=" + relay_low, "--max-port=" + relay_high,
                                     "--lt-cred-mech", std::string("--user=") + kUser + ":" + kPassword,
                                     std::string("--realm=") + kRealm, "--fingerprint", "--no-dtls",
                                     "--no-cli", "--allow-loopback-peers", "--relay-threads=2",
                                     "--simple-log", "--no-stdout-log", "--log-file=" + log_path().string(),
                                     "--userdb=" + (dir_.path() / "turndb").string(),
                                     "--pidfile=" + (dir_.path() / "pid").string()};
    if (!options_.tcp) args.push_back("--no-tcp");
    if (options_.tls()) {
      args.insert(args.end(), {"--tls-listening-port=" + std::to_string(tls_port_), "--cert=" + options_.certificate,
                               "--pkey=" + options_.private_key});
    } else {
      args.push_back("--no-tls");
    }
    process_ = std::make_unique<parlox::testing::Process>("/usr/bin/turnserver", args);
  }

  // A file, not a pipe: nobody reads a pipe while the test runs, and a full one would stall
  // the server.
  std::filesystem::path log_path() const { return dir_.path() / "turn.log"; }

  CoturnOptions options_;
  parlox::testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::unique_ptr<parlox::testing::Process> process_;
  bool ready_ = false;
};

}  // namespace parlox::ice::testing
