// A small Internet in network namespaces, with real Linux NAT between a client and a host
// (root only). Every address below lives only inside the namespaces the lab makes:
//
//   client ─── router A ───┐                         ┌─── router B ─── host
//   10.0.1.2   10.0.1.1    │                         │    10.0.2.1     10.0.2.2
//              198.51.100.1 ──────── internet ──────── 192.0.2.1
//                              203.0.113.10: coturn and the lab's service
//                              203.0.113.11: the service over HTTPS on 443, where asked
//                              203.0.113.12: a web proxy (tinyproxy), where asked
//                              203.0.113.13: the same coturn, named as the STUN server
//
// The internet namespace routes between the two routers' outer links and holds the
// servers. The host namespace runs the lab's host agent as a program of its own and the
// Moonlight stand-in behind it; router B forwards the agent's signaling port (TCP) to it,
// so that the service can hand it offers. Each router is a netfilter NAT of one kind; a
// router can also drop UDP for a while, forget its mappings and take a new outer address,
// the faults a home network meets.
//
// STUN and TURN are one coturn at two addresses, as a service names two servers: a router that
// maps per destination shows this side two mappings.
//
// Names carry the process id and a tag, so labs of parallel tests never meet; what a test
// that died left behind is swept by the next one.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace parlox::nat {

using namespace std::chrono_literals;

// What a command printed, and whether it exited with 0.
struct CommandResult {
  bool ok = false;
  std::string output;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[512];
  while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) result.output.append(buf, n);
  result.ok = ::pclose(pipe) == 0;
  return result;
}

// Why the lab cannot run here; empty when it can.
inline std::string why_no_nat_lab() {
  if (::geteuid() != 0) return "the NAT lab needs root (network namespaces, netfilter)";
  for (const char* tool : {"ip", "iptables", "conntrack", "turnserver", "tinyproxy"}) {
    if (!run_command(std::string("command -v ") + tool).ok) {
      return std::string(tool) + " is not installed (scripts/setup.sh installs it)";
    }
  }
  return {};
}

inline constexpr const char* kPrefix = "pxnat";

// The web proxy of the rows whose client reaches the world only through it.
inline constexpr const char* kProxyIp = "203.0.113.12";
inline constexpr std::uint16_t kProxyPort = 3128;

// Deletes the namespaces of labs whose process is gone.
inline void sweep_abandoned_namespaces() {
  const auto list = run_command("ip netns list");
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    const auto dash = name.find('-');
    const int pid = std::atoi(name.substr(std::string_view(kPrefix).size(), dash).c_str());
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0) run_command("ip netns del " + name);
  }
}

class Namespace {
 public:
  Namespace(const std::string& tag, const std::string& role)
      : name_(std::string(kPrefix) + std::to_string(::getpid()) + "-" + tag + "-" + role) {
    made_ = run_command("ip netns add " + name_).ok && ip("link set lo up");
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  ~Namespace() {
    if (made_) run_command("ip netns del " + name_);
  }

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  // The words that run a program inside.
  std::vector<std::string> exec_words() const { return {"netns", "exec", name_}; }
  CommandResult exec(const std::string& command) const { return run_command("ip netns exec " + name_ + " " + command); }
  bool ip(const std::string& arguments) const { return run_command("ip -n " + name_ + " " + arguments).ok; }

  // Runs `body` on a thread of its own inside the namespace: its sockets are the
  // namespace's.
  void inside(const std::function<void()>& body) const {
    std::thread([&] {
      const int handle = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = handle >= 0 && ::setns(handle, CLONE_NEWNET) == 0;
      if (handle >= 0) ::close(handle);
      if (entered) body();
    }).join();
  }

 private:
  std::string name_;
  bool made_ = false;
};

// The kinds of home and carrier routers the rows meet.
enum class RouterKind {
  // MASQUERADE keeps a mapping per inside address and port (the port itself where free);
  // connection tracking lets in only answers to what went out.
  filtering,
  // A new random outer port for every destination (--random-fully): no two peers see the
  // same mapping.
  symmetric,
  // As filtering, and UDP leaves only towards the TURN server.
  udp_to_turn_only,
  // Every UDP datagram that reaches the outer address goes to the one inside machine.
  forwards_everything,
  // As filtering, and no UDP leaves at all: TCP only.
  udp_blocked,
  // As filtering, and only TCP to port 443 leaves.
  tcp_443_only,
  // As filtering, and only TCP to the web proxy leaves.
  proxy_only,
};

inline const char* to_string(RouterKind kind) {
  switch (kind) {
    case RouterKind::filtering: return "filtering";
    case RouterKind::symmetric: return "symmetric";
    case RouterKind::udp_to_turn_only: return "UDP to TURN only";
    case RouterKind::forwards_everything: return "forwards everything in";
    case RouterKind::udp_blocked: return "UDP blocked";
    case RouterKind::tcp_443_only: return "TCP 443 only";
    case RouterKind::proxy_only: return "web proxy only";
  }
  return "?";
}

// One of the two sides: a router namespace with its outer ("wan") and inner ("lan") links,
// and the machine behind it.
struct Site {
  Namespace router;
  Namespace machine;
  std::string wan_ip;      // the router's outer address, /24
  std::string uplink_ip;   // the internet's end of the outer link
  std::string lan_prefix;  // "10.0.1": router .1, machine .2
  std::string machine_ip() const { return lan_prefix + ".2"; }

  Site(const std::string& tag, const std::string& side, std::string wan, std::string uplink, std::string lan)
      : router(tag, side + "r"), machine(tag, side), wan_ip(std::move(wan)), uplink_ip(std::move(uplink)),
        lan_prefix(std::move(lan)) {}

  bool iptables(const std::string& rule) const { return router.exec("iptables " + rule).ok; }

  bool apply(RouterKind kind, const std::string& turn_ip) const {
    const std::string masquerade = kind == RouterKind::symmetric ? "-j MASQUERADE --random-fully" : "-j MASQUERADE";
    bool ok = iptables("-t nat -A POSTROUTING -o wan " + masquerade) &&
              iptables("-A INPUT -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT") &&
              iptables("-A INPUT -i wan -j DROP") &&
              iptables("-A FORWARD -i wan -m conntrack --ctstate ESTABLISHED,RELATED,DNAT -j ACCEPT") &&
              iptables("-A FORWARD -i wan -j DROP");
    if (kind == RouterKind::udp_to_turn_only) {
      ok = ok && iptables("-I FORWARD 1 -i lan -p udp -d " + turn_ip + " --dport 3478 -j ACCEPT") &&
           iptables("-I FORWARD 2 -i lan -p udp -j DROP");
    }
    if (kind == RouterKind::forwards_everything) {
      ok = ok && iptables("-t nat -A PREROUTING -i wan -p udp -j DNAT --to-destination " + machine_ip());
    }
    if (kind == RouterKind::udp_blocked) ok = ok && iptables("-I FORWARD 1 -i lan -p udp -j DROP");
    if (kind == RouterKind::tcp_443_only) {
      ok = ok && iptables("-I FORWARD 1 -i lan -p tcp --dport 443 -j ACCEPT") && iptables("-I FORWARD 2 -i lan -j DROP");
    }
    if (kind == RouterKind::proxy_only) {
      ok = ok &&
           iptables(std::string("-I FORWARD 1 -i lan -p tcp -d ") + kProxyIp + " --dport " + std::to_string(kProxyPort) +
                    " -j ACCEPT") &&
           iptables("-I FORWARD 2 -i lan -j DROP");
    }
    return ok;
  }

  // A TCP port of the router that leads to the same port of the machine.
  bool forward_tcp(std::uint16_t port) const {
    return iptables("-t nat -A PREROUTING -i wan -p tcp --dport " + std::to_string(port) + " -j DNAT --to-destination " +
                    machine_ip() + ":" + std::to_string(port));
  }

  // UDP through the router stops (both ways) until `restore_udp`: an outage upstream.
  bool drop_udp() const { return iptables("-I FORWARD 1 -p udp -j DROP"); }
  bool restore_udp() const { return iptables("-D FORWARD -p udp -j DROP"); }
  // From now on, each UDP datagram through the router is lost with this probability, each
  // way alike: Wi-Fi on a bad day.
  bool lose_udp_at_random(double probability) const {
    return iptables("-I FORWARD 1 -p udp -m statistic --mode random --probability " + std::to_string(probability) +
                    " -j DROP");
  }
  // The router forgets every mapping, as after a reboot.
  bool flush_mappings() const { return router.exec("conntrack -F").ok; }
  // A new outer address in the same network (a DHCP renewal); the mappings go with it.
  bool readdress(const std::string& new_wan_ip) {
    const bool ok = router.ip("addr flush dev wan") && router.ip("addr add " + new_wan_ip + "/24 dev wan") &&
                    router.ip("route replace default via " + uplink_ip) && flush_mappings();
    if (ok) wan_ip = new_wan_ip;
    return ok;
  }
  // Direct traffic with `peer_ip` blocked (both ways) until `open_to`.
  bool block(const std::string& peer_ip) const {
    return iptables("-I FORWARD 1 -d " + peer_ip + " -j DROP") && iptables("-I FORWARD 1 -s " + peer_ip + " -j DROP");
  }
  bool open_to(const std::string& peer_ip) const {
    return iptables("-D FORWARD -d " + peer_ip + " -j DROP") && iptables("-D FORWARD -s " + peer_ip + " -j DROP");
  }
};

// A program started inside a namespace. Its output goes to a file (a pipe that nobody
// reads while the row runs would stall it), except, where asked, standard output: the
// client's events, read as they come.
class Program {
 public:
  enum class Output { file, events_on_stdout };

  Program(const Namespace& ns, std::filesystem::path log, const std::string& program,
          const std::vector<std::string>& args, Output output = Output::file,
          std::map<std::string, std::string> env = {})
      : log_(std::move(log)), output_(output) {
    std::string command = "exec ip netns exec " + ns.name() + " " + quote(program);
    for (const auto& arg : args) command += " " + quote(arg);
    command += output == Output::file ? " >" + quote(log_.string()) + " 2>&1" : " 2>" + quote(log_.string());
    testing::ProcessOptions options;
    options.env = std::move(env);
    // The client runs until its standard input closes, as under the desktop app.
    options.keep_stdin_open = output == Output::events_on_stdout;
    process_ = std::make_unique<testing::Process>("/bin/sh", std::vector<std::string>{"-c", command}, options);
  }

  // Waits until the program has written `text` (to standard output where that is watched,
  // else to its file).
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    if (output_ == Output::events_on_stdout) return process_->wait_for_output(text, limit);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  const std::string& output() const { return process_->output(); }
  testing::Process& process() { return *process_; }
  std::string log() const {
    std::ostringstream text;
    text << std::ifstream(log_).rdbuf();
    return text.str();
  }
  std::string name() const { return log_.filename().string(); }

  static std::string quote(const std::string& word) {
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

 private:
  std::filesystem::path log_;
  Output output_;
  std::unique_ptr<testing::Process> process_;
};

struct Programs {
  std::string parlox;
  std::string service;
  std::string host;
  std::string moonlight;
};

// Which servers the service names to both sides. Besides the UDP ones, turn_tcp names
// coturn over TCP on 3478 and turns_443 over TLS on 443.
enum class Servers { stun_and_turn, turn_only, turn_tcp, turns_443 };

// Whose certificate coturn's TLS listener serves: of the authority both sides trust (the
// usual roots setting names it), or of another.
enum class TurnCertificate { trusted, other_authority };

struct LabSetup {
  RouterKind client_router = RouterKind::filtering;
  RouterKind host_router = RouterKind::filtering;
  Servers servers = Servers::stun_and_turn;
  TurnCertificate turn_certificate = TurnCertificate::trusted;
  // The service over HTTPS on 443 of its own address, as a real one is, instead of plain
  // HTTP on 7480.
  bool api_on_443 = false;
  // The client reaches everything through the web proxy (HTTPS_PROXY).
  bool through_proxy = false;
};

class Lab {
 public:
  static constexpr const char* kServersIp = "203.0.113.10";
  static constexpr const char* kApiIp = "203.0.113.11";
  static constexpr const char* kStunIp = "203.0.113.13";
  static constexpr std::uint16_t kServicePort = 7480;
  static constexpr std::uint16_t kHostPort = 7490;
  static constexpr const char* kMoonlightIp = "127.0.0.20";  // inside the host's namespace
  static constexpr const char* kTurnUser = "parlox";
  static constexpr const char* kTurnPassword = "nat-lab-only-secret";

  Lab(const std::string& tag, const LabSetup& setup, Programs programs)
      : setup_(setup),
        programs_(std::move(programs)),
        internet_(tag, "net"),
        client_(tag, "c", "198.51.100.1", "198.51.100.254", "10.0.1"),
        host_(tag, "h", "192.0.2.1", "192.0.2.254", "10.0.2") {
    if (!build_network(setup)) return;
    if (!start_servers(setup)) return;
    ready_ = true;
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  // The programs end before their namespaces go (members go in reverse order).
  ~Lab() = default;

  bool ready() const { return ready_; }
  // What went wrong while building, and the servers' logs.
  std::string report() const {
    std::string out = error_;
    for (const auto* p : {coturn_.get(), service_.get(), host_agent_.get(), moonlight_.get(), proxy_.get()}) {
      if (p != nullptr) out += "\n--- " + p->name() + ":\n" + p->log();
    }
    return out;
  }

  // `parlox connect --json --verbose` with the lab's standing ticket, in the client's
  // namespace; its events on standard output, its log in a file.
  std::unique_ptr<Program> connect() const {
    return std::make_unique<Program>(
        client_.machine, dir_.path() / "parlox.log", programs_.parlox,
        std::vector<std::string>{"connect", "--json", "--verbose", "--api", service_url(), "tunnel-lab"},
        Program::Output::events_on_stdout, client_env());
  }
  // What the client machine's programs run with: the lab's authority trusted, and the web
  // proxy where the row has one.
  std::map<std::string, std::string> client_env() const {
    std::map<std::string, std::string> env = trust();
    if (setup_.through_proxy) env["HTTPS_PROXY"] = std::string("http://") + kProxyIp + ":" + std::to_string(kProxyPort);
    return env;
  }
  // Waits until the host agent has logged `text`.
  bool host_agent_logged(const std::string& text, std::chrono::milliseconds limit) const {
    return host_agent_->wait_for(text, limit);
  }
  // What the web proxy logged: a line per CONNECT it took.
  std::string proxy_log() const { return proxy_ ? proxy_->log() : std::string(); }
  // A command of the client machine (the parlox binary, run to its end).
  testing::ProcessResult run_on_client(const std::vector<std::string>& args) const {
    std::vector<std::string> words = client_.machine.exec_words();
    words.insert(words.end(), args.begin(), args.end());
    return testing::run_process("/usr/sbin/ip", words, {.env = client_env()});
  }

  std::string service_url() const {
    if (setup_.api_on_443) return std::string("https://") + kApiIp;
    return std::string("http://") + kServersIp + ":" + std::to_string(kServicePort);
  }
  Site& client() { return client_; }
  Site& host() { return host_; }
  // The host agent's program: SIGUSR1 stages a blackout of its tunnels (--blackout-s, 6 s).
  Program& host_agent() { return *host_agent_; }
  const Namespace& client_machine() const { return client_.machine; }

 private:
  bool fail(std::string what) {
    error_ += what + "\n";
    return false;
  }
  bool check(bool ok, const std::string& what) { return ok || fail("could not " + what); }

  bool link_site(Site& site, const std::string& uplink_name) {
    const auto& r = site.router;
    const auto& m = site.machine;
    return check(r.made() && m.made(), "make the namespaces of " + r.name()) &&
           check(run_command("ip link add wan netns " + r.name() + " type veth peer name " + uplink_name + " netns " +
                             internet_.name())
                     .ok,
                 "link " + r.name() + " to the internet") &&
           check(run_command("ip link add lan netns " + r.name() + " type veth peer name eth0 netns " + m.name()).ok,
                 "link " + m.name() + " to its router") &&
           check(internet_.ip("addr add " + site.uplink_ip + "/24 dev " + uplink_name) &&
                     internet_.ip("link set " + uplink_name + " up") &&
                     r.ip("addr add " + site.wan_ip + "/24 dev wan") && r.ip("link set wan up") &&
                     r.ip("addr add " + site.lan_prefix + ".1/24 dev lan") && r.ip("link set lan up") &&
                     r.ip("route add default via " + site.uplink_ip) &&
                     r.exec("sysctl -qw net.ipv4.ip_forward=1").ok &&
                     m.ip("addr add " + site.machine_ip() + "/24 dev eth0") && m.ip("link set eth0 up") &&
                     m.ip("route add default via " + site.lan_prefix + ".1"),
                 "address " + r.name());
  }

  bool build_network(const LabSetup& setup) {
    sweep_abandoned_namespaces();
    return check(internet_.made(), "make the internet's namespace") &&
           check(internet_.ip(std::string("addr add ") + kServersIp + "/32 dev lo") &&
                     internet_.ip(std::string("addr add ") + kApiIp + "/32 dev lo") &&
                     internet_.ip(std::string("addr add ") + kProxyIp + "/32 dev lo") &&
                     internet_.ip(std::string("addr add ") + kStunIp + "/32 dev lo") &&
                     internet_.exec("sysctl -qw net.ipv4.ip_forward=1").ok,
                 "address the internet") &&
           link_site(client_, "toc") && link_site(host_, "toh") &&
           check(client_.apply(setup.client_router, kServersIp), "set up router A's netfilter rules") &&
           check(host_.apply(setup.host_router, kServersIp) && host_.forward_tcp(kHostPort),
                 "set up router B's netfilter rules");
  }

  std::vector<std::string> ice_server_flags(Servers servers) const {
    const std::string at = std::string(kServersIp) + ":3478";
    std::vector<std::string> flags;
    if (servers != Servers::turn_only) flags = {"--stun", std::string("stun:") + kStunIp + ":3478"};
    flags.insert(flags.end(), {"--turn", "turn:" + at + "?transport=udp", "--turn-user", kTurnUser, "--turn-password",
                               kTurnPassword});
    if (servers == Servers::turn_tcp) flags.insert(flags.end(), {"--turn", "turn:" + at + "?transport=tcp"});
    if (servers == Servers::turns_443) {
      flags.insert(flags.end(), {"--turn", std::string("turns:") + kServersIp + ":443?transport=tcp"});
    }
    return flags;
  }

  // Both sides trust the lab's authority through the usual roots setting.
  std::map<std::string, std::string> trust() const { return {{"SSL_CERT_FILE", ca_.ca_file()}}; }

  // coturn's listeners besides UDP on 3478: TCP on the same port, TLS on 443.
  std::vector<std::string> coturn_listeners() const {
    if (setup_.servers == Servers::turn_tcp) return {"--no-tls"};
    if (setup_.servers != Servers::turns_443) return {"--no-tcp", "--no-tls"};
    const auto& ca = setup_.turn_certificate == TurnCertificate::trusted ? ca_ : other_ca_;
    return {"--no-tcp", "--tls-listening-port=443", "--cert=" + ca.certificate(), "--pkey=" + ca.private_key()};
  }

  bool start_proxy() {
    const auto config = dir_.path() / "tinyproxy.conf";
    std::ofstream(config) << "Port " << kProxyPort << "\nListen " << kProxyIp << "\nTimeout 60\nMaxClients 16\n"
                          << "DisableViaHeader Yes\nLogLevel Connect\nLogFile \"" << (dir_.path() / "tinyproxy.log").string()
                          << "\"\n";
    proxy_ = std::make_unique<Program>(internet_, dir_.path() / "tinyproxy.log", "/usr/bin/tinyproxy",
                                       std::vector<std::string>{"-d", "-c", config.string()});
    const std::string probe = std::string("timeout 1 bash -c '</dev/tcp/") + kProxyIp + "/" + std::to_string(kProxyPort) + "'";
    for (int i = 0; i < 100; ++i) {
      if (internet_.exec(probe).ok) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool start_servers(const LabSetup& setup) {
    const auto dir = dir_.path();
    // coturn as real deployments run it: it relays to no private address.
    std::vector<std::string> coturn_args{
        "-n", std::string("--listening-ip=") + kServersIp, std::string("--listening-ip=") + kStunIp,
        "--listening-port=3478",
        std::string("--relay-ip=") + kServersIp, "--min-port=49152", "--max-port=49999", "--lt-cred-mech",
        std::string("--user=") + kTurnUser + ":" + kTurnPassword, "--realm=parlox.test", "--fingerprint",
        "--no-dtls", "--no-cli", "--simple-log",
        "--denied-peer-ip=10.0.0.0-10.255.255.255", "--denied-peer-ip=172.16.0.0-172.31.255.255",
        "--denied-peer-ip=192.168.0.0-192.168.255.255", "--userdb=" + (dir / "turndb").string(),
        "--pidfile=" + (dir / "turn.pid").string()};
    const auto listeners = coturn_listeners();
    coturn_args.insert(coturn_args.end(), listeners.begin(), listeners.end());
    coturn_ = std::make_unique<Program>(internet_, dir / "coturn.log", "/usr/bin/turnserver", coturn_args);
    moonlight_ = std::make_unique<Program>(host_.machine, dir / "moonlight.log", programs_.moonlight,
                                           std::vector<std::string>{"--ip", kMoonlightIp, "--echo"});
    std::vector<std::string> host_args{"--listen", host_.machine_ip(), "--port", std::to_string(kHostPort),
                                       "--host-target", kMoonlightIp, "--verbose"};
    const auto servers = ice_server_flags(setup.servers);
    host_args.insert(host_args.end(), servers.begin(), servers.end());
    host_agent_ = std::make_unique<Program>(host_.machine, dir / "host.log", programs_.host, host_args,
                                            Program::Output::file, trust());
    std::vector<std::string> service_args{"--host-url", "http://" + host_.wan_ip + ":" + std::to_string(kHostPort)};
    if (setup.api_on_443) {
      service_args.insert(service_args.end(), {"--listen", kApiIp, "--port", "443", "--tls-cert", ca_.certificate(),
                                               "--tls-key", ca_.private_key()});
    } else {
      service_args.insert(service_args.end(), {"--listen", kServersIp, "--port", std::to_string(kServicePort)});
    }
    service_args.insert(service_args.end(), servers.begin(), servers.end());
    service_ = std::make_unique<Program>(internet_, dir / "service.log", programs_.service, service_args);
    return check(moonlight_->wait_for("lab moonlight on", 10s), "start the Moonlight stand-in") &&
           check(host_agent_->wait_for("lab host on", 10s), "start the host agent") &&
           check(service_->wait_for("lab service on", 10s), "start the service") &&
           check(turn_answers(), "start coturn") && check(!setup.through_proxy || start_proxy(), "start tinyproxy");
  }

  // coturn answers a Binding request on the internet's side.
  bool turn_answers() const {
    for (int i = 0; i < 100; ++i) {
      if (internet_.exec(std::string("timeout 1 turnutils_stunclient ") + kServersIp).ok) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  LabSetup setup_;
  Programs programs_;
  testing::TempDir dir_;
  // The lab's authority (both sides trust it) and another; their server certificate names
  // the servers' and the service's addresses.
  testing::TestCa ca_{std::string("IP:") + kServersIp + ",IP:" + kApiIp};
  testing::TestCa other_ca_{std::string("IP:") + kServersIp + ",IP:" + kApiIp};
  Namespace internet_;
  Site client_;
  Site host_;
  std::string error_;
  bool ready_ = false;
  std::unique_ptr<Program> coturn_;
  std::unique_ptr<Program> moonlight_;
  std::unique_ptr<Program> host_agent_;
  std::unique_ptr<Program> service_;
  std::unique_ptr<Program> proxy_;
};

}  // namespace parlox::nat
