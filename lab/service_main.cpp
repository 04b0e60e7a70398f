// parlox-lab-service: the lab's account API on loopback, for the demo and for trying the
// client by hand. It serves until it is interrupted (SIGINT or SIGTERM).
//
//   parlox-lab-service [--port N] [--token T] [--name NAME] [--email ADDRESS]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "lab/service.hpp"

int main(int argc, char** argv) {
  uint16_t port = 7480;
  std::string token = "lab-token";
  parlox::lab::Profile profile{"Ada Lovelace", "ada@example.com", ""};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") port = static_cast<uint16_t>(std::stoi(value));
    else if (flag == "--token") token = value;
    else if (flag == "--name") profile.display_name = value;
    else if (flag == "--email") profile.email = value;
    else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  parlox::lab::HttpServer server(std::nullopt, port);
  parlox::lab::Service service(server, token, profile);
  std::printf("lab service on %s\n", server.url().c_str());
  std::fflush(stdout);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
