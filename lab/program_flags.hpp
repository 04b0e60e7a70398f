// What the lab's programs read from their command lines alike: the forwarded port list,
// the STUN and TURN servers, the certificate they serve, and where log lines go.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lab/http_server.hpp"
#include "lab/tunnels.hpp"
#include "protocol/protocol.hpp"

namespace parlox::lab {

// "47989/tcp/Moonlight HTTP,5201/tcp/iperf" into a port list.
inline std::optional<std::vector<protocol::MoonlightPort>> parse_ports(const std::string& text) {
  std::vector<protocol::MoonlightPort> ports;
  std::istringstream entries(text);
  for (std::string entry; std::getline(entries, entry, ',');) {
    const auto first = entry.find('/');
    const auto second = entry.find('/', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    protocol::MoonlightPort port{.port = std::atoi(entry.substr(0, first).c_str()),
                                 .protocol = entry.substr(first + 1, second - first - 1),
                                 .purpose = entry.substr(second + 1)};
    if (port.port <= 0 || port.port > 65535 || (port.protocol != "tcp" && port.protocol != "udp")) return std::nullopt;
    ports.push_back(std::move(port));
  }
  return ports;
}

// --stun URL and --turn URL, each any number of times, and --turn-user U --turn-password P:
// the servers named to both sides of a tunnel, STUN first. The URLs go out as given and in
// the order given (turn: and turns: alike, whatever their transport), the TURN ones as one
// server with the credentials.
struct IceServerFlags {
  std::vector<std::string> stun;
  protocol::IceServer turn;

  // Takes `flag` with its `value`; false when it is not one of these flags.
  bool take(const std::string& flag, const std::string& value) {
    if (flag == "--stun") stun.push_back(value);
    else if (flag == "--turn") turn.urls.push_back(value);
    else if (flag == "--turn-user") turn.username = value;
    else if (flag == "--turn-password") turn.credential = value;
    else return false;
    return true;
  }
  bool has_turn() const { return !turn.urls.empty(); }
  std::vector<protocol::IceServer> servers() const {
    std::vector<protocol::IceServer> out;
    if (!stun.empty()) out.push_back({.urls = stun});
    if (has_turn()) out.push_back(turn);
    return out;
  }
};

// What a flag with a value came to: not one of these, taken, or wrong (said on standard
// error).
enum class Taken { no, yes, bad };

// The host agent's own flags, alike wherever it runs: --host-target IP, --ports LIST,
// --blackout-s N.
inline Taken take_host_flag(const std::string& flag, const std::string& value, TunnelsOptions& tunnels,
                            int& blackout_s) {
  if (flag == "--host-target") {
    boost::system::error_code ec;
    tunnels.host.target = boost::asio::ip::make_address(value, ec);
    if (!ec) return Taken::yes;
    std::cerr << "not an IP address: " << value << "\n";
    return Taken::bad;
  }
  if (flag == "--blackout-s") {
    blackout_s = std::atoi(value.c_str());
    return Taken::yes;
  }
  if (flag != "--ports") return Taken::no;
  auto ports = parse_ports(value);
  if (!ports) {
    std::cerr << "--ports wants PORT/tcp|udp/PURPOSE,...\n";
    return Taken::bad;
  }
  tunnels.host.ports = std::move(*ports);
  return Taken::yes;
}

// Where the program listens: --listen IP, --port N.
inline Taken take_listen_flag(const std::string& flag, const std::string& value, std::string& listen,
                              std::uint16_t& port) {
  if (flag == "--port") {
    port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    return Taken::yes;
  }
  if (flag != "--listen") return Taken::no;
  boost::system::error_code ec;
  listen = boost::asio::ip::make_address(value, ec).to_string();
  if (!ec) return Taken::yes;
  std::cerr << "not an IP address: " << value << "\n";
  return Taken::bad;
}

// Names the servers to the host agent; false (said on standard error) when they cannot
// serve what was asked.
inline bool apply_servers(const IceServerFlags& servers, TunnelsOptions& tunnels) {
  tunnels.host.ice_servers = servers.servers();
  if (!tunnels.relay_only || servers.has_turn()) return true;
  std::cerr << "--relay-only needs --turn\n";
  return false;
}

// --tls-cert FILE --tls-key FILE: the program serves HTTPS with that certificate chain and
// key (PEM), as a test's own CA made them.
struct TlsFlags {
  std::string certificate;
  std::string key;

  bool take(const std::string& flag, const std::string& value) {
    if (flag == "--tls-cert") certificate = value;
    else if (flag == "--tls-key") key = value;
    else return false;
    return true;
  }
  // Nothing for plain HTTP; false (said on standard error) when only one of the two was given.
  bool files(std::optional<TlsFiles>& out) const {
    if (certificate.empty() != key.empty()) {
      std::cerr << "--tls-cert and --tls-key go together\n";
      return false;
    }
    if (!certificate.empty()) out = TlsFiles{certificate, key};
    return true;
  }
};

// The program's HTTP server, or nothing (said on standard error) when it cannot listen or
// read its certificate.
inline std::unique_ptr<HttpServer> serve(const std::optional<TlsFiles>& tls, std::uint16_t port,
                                         const std::string& listen) {
  try {
    return std::make_unique<HttpServer>(tls, port, listen);
  } catch (const std::exception& e) {
    std::cerr << "cannot serve on " << listen << ":" << port << ": " << e.what() << "\n";
    return nullptr;
  }
}

// Log lines go to standard output with the program's own lines, each as it happens.
inline void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (!line.ends_with('\n')) std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace parlox::lab
