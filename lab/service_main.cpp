// parlox-lab-service: the lab's account API and live channel on loopback, for the demo and
// for trying the client by hand. It serves until it is interrupted (SIGINT or SIGTERM).
//
//   parlox-lab-service [--port N] [--token T] [--name NAME] [--email ADDRESS]
//                      [--confirm-after POLLS] [--pairing-on-connect]
//
// --confirm-after confirms every sign-in link after that many polls, as if the user had
// clicked; --pairing-on-connect announces a Moonlight device waiting for PIN 4321 on the
// host "den-pc" to every live channel that connects.
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "lab/service.hpp"
#include "lab/termination.hpp"

int main(int argc, char** argv) {
  uint16_t port = 7480;
  std::string token = "lab-token";
  parlox::lab::Profile profile{"Ada Lovelace", "ada@example.com", ""};
  int confirm_after = -1;
  bool pairing_on_connect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--pairing-on-connect") {
      pairing_on_connect = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << flag << "\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--port") port = static_cast<uint16_t>(std::stoi(value));
    else if (flag == "--token") token = value;
    else if (flag == "--name") profile.display_name = value;
    else if (flag == "--email") profile.email = value;
    else if (flag == "--confirm-after") confirm_after = std::stoi(value);
    else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }

  const parlox::lab::TerminationSignals signals;

  parlox::lab::HttpServer server(std::nullopt, port);
  parlox::lab::Service service(server, token, profile);
  service.set_auto_confirm_after(confirm_after);
  if (pairing_on_connect) {
    std::thread([&server, &service] {
      int n = 0;
      for (;;) {
        if (!server.wait_for_peer(std::chrono::hours(1))) continue;
        const std::string secret = "demo-secret-" + std::to_string(++n);
        service.add_pending_pairing({"den-pc", "Den PC", secret, "192.168.1.42", "4321", true});
      }
    }).detach();
  }
  std::printf("lab service on %s\n", server.url().c_str());
  std::fflush(stdout);

  signals.wait();
  // The announcing thread may be waiting on the server: leave without tearing down.
  std::fflush(stdout);
  std::_Exit(0);
}
