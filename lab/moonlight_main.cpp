// parlox-lab-moonlight: a Moonlight-like "/serverinfo" on loopback for trying "ping" by
// hand and in the demo. Serves until SIGINT or SIGTERM, then prints how many connections it
// accepted and how many requests it answered.
//
//   parlox-lab-moonlight [--ip 127.0.0.1] [--port 47989] [--delay-ms 0] [--status 200] [--echo]
//
// --echo also echoes on Moonlight's other default ports at the same address (TCP 47984 and
// 48010, UDP 47999, 48100 and 48200), and answers a UDP "stream ..." request with a paced stream.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "lab/program_help.hpp"
#include "lab/echo.hpp"
#include "lab/moonlight.hpp"
#include "protocol/protocol.hpp"
#include "lab/termination.hpp"

constexpr std::string_view kUsage =
    "usage: parlox-lab-moonlight [--ip 127.0.0.1] [--port 47989] [--delay-ms 0] [--status 200] [--echo]\n"
    "\n"
    "A Moonlight-like /serverinfo for ping, until SIGINT or SIGTERM. --echo also echoes on\n"
    "Moonlight's other default ports at the same address (TCP 47984 and 48010, UDP 47999,\n"
    "48100 and 48200), and answers a UDP \"stream ...\" request with a paced stream.\n";

int main(int argc, char** argv) {
  if (parlox::lab::help_asked(argc, argv, kUsage)) return 0;
  std::string ip = "127.0.0.1";
  uint16_t port = parlox::protocol::kMoonlightHttpPort;
  int delay_ms = 0, status = 200;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--echo") {
      echo = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << flag << "\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--ip") ip = value;
    else if (flag == "--port") port = static_cast<uint16_t>(std::stoi(value));
    else if (flag == "--delay-ms") delay_ms = std::stoi(value);
    else if (flag == "--status") status = std::stoi(value);
    else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  const parlox::lab::TerminationSignals signals;
  try {
    parlox::lab::MoonlightServer server(ip, port);
    server.set_delay(std::chrono::milliseconds(delay_ms));
    server.set_status(status);
    std::vector<uint16_t> tcp_ports, udp_ports;
    for (const auto& p : parlox::protocol::default_ports()) {
      if (!echo || p.port == port) continue;
      (p.protocol == "tcp" ? tcp_ports : udp_ports).push_back(static_cast<uint16_t>(p.port));
    }
    const parlox::lab::EchoServer echoes(ip, tcp_ports, udp_ports);
    std::printf("lab moonlight on %s\n", server.address().c_str());
    std::fflush(stdout);
    signals.wait();
    std::printf("connections accepted: %zu, requests answered: %zu\n", server.connections_accepted(),
                server.requests_answered());
  } catch (const std::exception& e) {
    std::cerr << "parlox-lab-moonlight: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
