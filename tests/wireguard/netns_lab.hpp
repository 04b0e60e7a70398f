// A network namespace for meeting wireguard-go: made on construction, deleted with every
// wireguard-go started in it on destruction. Sockets are opened inside it by switching
// the calling thread's namespace for a moment, or for a whole scope. Root only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace parlox::wireguard::testing {

// Runs a shell command quietly; true when it exits with 0.
inline bool quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether wireguard-go can be met here; otherwise the reason to skip.
inline std::string why_no_wireguard_go() {
  if (geteuid() != 0) return "needs root";
  if (!quietly("command -v wireguard-go") || !quietly("command -v wg")) return "wireguard-go or wg not installed";
  return {};
}

inline std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An IPv4 socket address for the plain socket calls of the kernel's side.
inline sockaddr_in ipv4_endpoint(const char* address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

class NetnsLab {
 public:
  // `tag` keeps the namespaces of one process apart.
  explicit NetnsLab(const std::string& tag) : name_("parlox-" + tag + "-" + std::to_string(getpid())) {
    made_ = quietly("ip netns add " + name_) && quietly("ip -n " + name_ + " link set lo up");
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab() {
    for (const pid_t pid : wireguard_go_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (made_) quietly("ip netns del " + name_);
  }

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  // A command run inside the namespace.
  bool exec(const std::string& command) const { return quietly("ip netns exec " + name_ + " " + command); }
  bool ip(const std::string& arguments) const { return quietly("ip -n " + name_ + " " + arguments); }

  // Starts wireguard-go in the foreground on a new TUN interface; true once it is there.
  bool start_wireguard_go(const std::string& interface) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("ip", "ip", "netns", "exec", name_.c_str(), "wireguard-go", "-f", interface.c_str(), nullptr);
      ::_exit(127);
    }
    wireguard_go_.push_back(pid);
    for (int i = 0; i < 100; ++i) {
      if (ip("link show " + interface)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Gives `interface` its key, port and one peer, then an address and brings it up.
  // `peer` holds the rest of the peer's `wg set` words (allowed-ips, endpoint, ...).
  bool configure_wireguard(const std::string& interface, std::span<const std::uint8_t> private_key,
                           std::uint16_t port, std::span<const std::uint8_t> peer_public_key,
                           const std::string& peer, const std::string& address_with_prefix) const {
    const std::string key_file = "/tmp/" + name_ + "-" + interface + ".key";
    std::ofstream(key_file) << base64(private_key) << "\n";
    const bool set = exec("wg set " + interface + " private-key " + key_file + " listen-port " + std::to_string(port) +
                          " peer " + base64(peer_public_key) + " " + peer);
    std::remove(key_file.c_str());
    return set && ip("addr add " + address_with_prefix + " dev " + interface) && ip("link set " + interface + " up");
  }

  // The wireguard-go processes started here, for reading their CPU time from /proc.
  const std::vector<pid_t>& wireguard_go_pids() const { return wireguard_go_; }

  // The namespace as a file for setns, or -1.
  int open_handle() const { return ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC); }

 private:
  std::string name_;
  bool made_ = false;
  std::vector<pid_t> wireguard_go_;
};

// Moves the calling thread into a namespace until the scope ends. Threads started inside
// the scope are born in it.
class InsideNamespace {
 public:
  explicit InsideNamespace(const NetnsLab& lab) : own_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int theirs = lab.open_handle();
    entered_ = own_ >= 0 && theirs >= 0 && ::setns(theirs, CLONE_NEWNET) == 0;
    if (theirs >= 0) ::close(theirs);
  }
  InsideNamespace(const InsideNamespace&) = delete;
  InsideNamespace& operator=(const InsideNamespace&) = delete;
  ~InsideNamespace() {
    // A thread left in the wrong namespace would quietly break every later test.
    if (entered_ && ::setns(own_, CLONE_NEWNET) != 0) std::abort();
    if (own_ >= 0) ::close(own_);
  }
  bool entered() const { return entered_; }

 private:
  int own_;
  bool entered_ = false;
};

}  // namespace parlox::wireguard::testing
