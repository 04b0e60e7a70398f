// miniupnpd (Debian's, with its iptables backend) on a router namespace of the NAT lab: the
// independent UPnP IGD, NAT-PMP and PCP server that the port mapping is proved against.
//
// What setting it up takes:
// - miniupnpd refuses to map on an outside address in a reserved range (the lab's TEST-NET
//   addresses among them): such a router needs an outside address that is not;
// - `enable_natpmp` switches NAT-PMP and PCP on together; there is no PCP switch;
// - miniupnpd-iptables writes through libiptc to the legacy tables, while Debian's
//   `iptables` is the nftables one: that router's own rules are made with `iptables-legacy`,
//   and the MINIUPNPD chains are made as its iptables_init.sh makes them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "nat/nat_lab.hpp"

namespace parlox::nat {

// Why miniupnpd cannot run here; empty when it can.
inline std::string why_no_miniupnpd() {
  if (auto why = why_no_nat_lab(); !why.empty()) return why;
  for (const char* tool : {"miniupnpd", "iptables-legacy", "upnpc", "natpmpc"}) {
    if (!run_command(std::string("command -v ") + tool).ok) {
      return std::string(tool) + " is not installed (scripts/setup.sh installs it)";
    }
  }
  return {};
}

struct MiniUpnpdSetup {
  bool upnp = true;
  bool natpmp = true;  // and PCP
  // Secure mode with no range allowed: every request is refused.
  bool refusing = false;
  // Describes itself as an IGD v1 (WANIPConnection:1, no AddAnyPortMapping).
  bool igd_v1 = false;
  std::string wan = "wan";
  std::string lan = "lan";
  std::string lan_net = "10.0.1.0/24";
  std::uint16_t http_port = 5000;
};

// The rules a router running miniupnpd needs, in the legacy tables: a NAT of `kind` on
// `wan`, unsolicited inbound dropped, and the MINIUPNPD chains hooked in as
// iptables_init.sh hooks them.
inline bool apply_legacy_router(const Namespace& router, RouterKind kind, const std::string& wan) {
  const auto rule = [&](const std::string& r) { return router.exec("iptables-legacy -w " + r).ok; };
  const std::string masquerade = kind == RouterKind::symmetric ? "-j MASQUERADE --random-fully" : "-j MASQUERADE";
  return rule("-t nat -A POSTROUTING -o " + wan + " " + masquerade) &&
         rule("-A FORWARD -i " + wan + " -m conntrack --ctstate ESTABLISHED,RELATED,DNAT -j ACCEPT") &&
         rule("-A FORWARD -i " + wan + " -j DROP") &&
         rule("-A INPUT -i " + wan + " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT") &&
         rule("-A INPUT -i " + wan + " -j DROP") && rule("-t nat -N MINIUPNPD") &&
         rule("-t nat -I PREROUTING -i " + wan + " -j MINIUPNPD") && rule("-t mangle -N MINIUPNPD") &&
         rule("-t mangle -I PREROUTING -i " + wan + " -j MINIUPNPD") && rule("-t filter -N MINIUPNPD") &&
         rule("-t filter -I FORWARD -i " + wan + " ! -o " + wan + " -j MINIUPNPD") &&
         rule("-t nat -N MINIUPNPD-POSTROUTING") && rule("-t nat -I POSTROUTING -o " + wan + " -j MINIUPNPD-POSTROUTING");
}

class MiniUpnpd {
 public:
  MiniUpnpd(const Namespace& router, const std::filesystem::path& dir, const MiniUpnpdSetup& setup)
      : router_(router), config_(dir / "miniupnpd.conf") {
    std::ofstream conf(config_);
    conf << "ext_ifname=" << setup.wan << "\nlistening_ip=" << setup.lan << "\nhttp_port=" << setup.http_port
         << "\nenable_upnp=" << (setup.upnp ? "yes" : "no") << "\nenable_natpmp=" << (setup.natpmp ? "yes" : "no")
         << "\nsecure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
         << "lease_file=" << (dir / "leases").string() << "\nforce_igd_desc_v1=" << (setup.igd_v1 ? "yes" : "no")
         << "\n";
    if (!setup.refusing) conf << "allow 1024-65535 " << setup.lan_net << " 1024-65535\n";
    conf << "deny 0-65535 0.0.0.0/0 0-65535\n";
    conf.close();
    program_ = std::make_unique<Program>(
        router, dir / "miniupnpd.log", "/usr/sbin/miniupnpd",
        std::vector<std::string>{"-d", "-f", config_.string(), "-P", (dir / "miniupnpd.pid").string()});
    const char* ready = setup.natpmp ? "Listening for NAT-PMP" : "HTTP listening on port";
    ready_ = program_->wait_for(ready, 10s);
    // Both are written as it starts; the second may follow the first by a moment.
    if (ready_ && setup.natpmp && setup.upnp) ready_ = program_->wait_for("HTTP listening on port", 10s);
  }

  bool ready() const { return ready_; }
  std::string log() const { return program_ ? program_->log() : std::string(); }
  // Ends it; its rules stay. A refusing miniupnpd walks every port looking for one it may
  // grant, holding the tables' lock, and `iptables -w` would wait for it.
  void stop() { program_.reset(); }
  // The port redirections miniupnpd has made, one line each (empty when none).
  std::string redirections() const {
    const auto out = router_.exec("iptables-legacy -w -t nat -S MINIUPNPD").output;
    std::string rules;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("-A MINIUPNPD")) rules += line + "\n";
    }
    return rules;
  }

 private:
  const Namespace& router_;
  std::filesystem::path config_;
  std::unique_ptr<Program> program_;
  bool ready_ = false;
};

}  // namespace parlox::nat
