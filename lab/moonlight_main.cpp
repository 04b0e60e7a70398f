// parlox-lab-moonlight: a Moonlight-like "/serverinfo" on loopback for trying "ping" by
// hand and in the demo. Serves until SIGINT or SIGTERM, then prints how many connections it
// accepted and how many requests it answered.
//
//   parlox-lab-moonlight [--ip 127.0.0.1] [--port 47989] [--delay-ms 0] [--status 200]

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "lab/moonlight.hpp"
#include "lab/termination.hpp"

int main(int argc, char** argv) {
  std::string ip = "127.0.0.1";
  uint16_t port = 47989;
  int delay_ms = 0, status = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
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
