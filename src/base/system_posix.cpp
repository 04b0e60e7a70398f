#include "base/system.hpp"

#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace parlox::sys {

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string system_program(const std::string& name) { return name; }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_standard_streams() {
  // A reader that went away (`| head -1`, a desktop app that closed our output) must not
  // kill the program at its next line: the write fails quietly and the clean-up (closing
  // the tunnel, stopping the play session) still runs. No socket write here wants SIGPIPE
  // either; they all report EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

// A dumb terminal (TERM=dumb, as editors' shells set it) moves the cursor but erases nothing.
bool output_redraws_in_place() {
  if (::isatty(1) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

namespace {

// One line of /proc/net/{tcp,udp}{,6}: the local address and port, the state, the inode.
struct SocketLine {
  net::IpAddress ip;
  std::uint16_t port = 0;
  unsigned state = 0;
  std::uint64_t inode = 0;
};

// The kernel prints each 32-bit word of an address in the machine's byte order.
std::optional<net::IpAddress> proc_address(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    try {
      value = static_cast<std::uint32_t>(std::stoul(std::string(hex.substr(word * 8, 8)), nullptr, 16));
    } catch (...) {
      return std::nullopt;
    }
    std::memcpy(&bytes[word * 4], &value, 4);
  }
  if (hex.size() == 8) return net::IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return net::IpAddress::v6(bytes);
}

std::vector<SocketLine> socket_lines(const std::string& file) {
  std::vector<SocketLine> out;
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const auto ip = proc_address(std::string_view(local).substr(0, colon));
    if (!ip) continue;
    try {
      out.push_back({*ip, static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                     static_cast<unsigned>(std::stoul(state, nullptr, 16)), std::stoull(inode)});
    } catch (...) {
    }
  }
  return out;
}

bool is_unspecified(const net::IpAddress& ip) { return ip == net::IpAddress{.family = ip.family}; }

// An IPv4 address as an IPv6 socket sees it (::ffff:a.b.c.d).
net::IpAddress mapped(const net::IpAddress& v4) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[10] = bytes[11] = 0xff;
  std::copy_n(v4.bytes.begin(), 4, bytes.begin() + 12);
  return net::IpAddress::v6(bytes);
}

// Whether a socket bound to `bound` holds `ip`'s port: the same address, the wildcard of
// its family, or an IPv6 wildcard that takes IPv4 too.
bool holds(const net::IpAddress& bound, const net::IpAddress& ip) {
  if (bound == ip || (bound.family == ip.family && is_unspecified(bound))) return true;
  return ip.family == net::Family::v4 && bound.family == net::Family::v6 &&
         (is_unspecified(bound) || bound == mapped(ip));
}

// The process with a descriptor on socket `inode`, among those this user may look into.
std::optional<PortHolder> owner_of(std::uint64_t inode) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code read_ec;
      if (std::filesystem::read_symlink(fd.path(), read_ec).string() != link) continue;
      PortHolder holder{std::stoull(pid), {}};
      std::ifstream comm(process.path() / "comm");
      std::getline(comm, holder.name);
      return holder;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PortHolder> port_holder(std::string_view protocol, const net::IpAddress& ip, std::uint16_t port) {
  constexpr unsigned kTcpListen = 0x0A;
  const bool tcp = protocol == "tcp";
  const std::string base = std::string("/proc/net/") + (tcp ? "tcp" : "udp");
  for (const auto& file : {base, base + "6"}) {
    for (const auto& line : socket_lines(file)) {
      if (line.port != port || (tcp && line.state != kTcpListen) || !holds(line.ip, ip)) continue;
      if (auto holder = owner_of(line.inode)) return holder;
    }
  }
  return std::nullopt;
}

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

}  // namespace parlox::sys
