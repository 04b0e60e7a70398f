// parlox-lab-release: the lab's release host on loopback, for the demo and for trying
// "latest" and "update-app" by hand. It publishes one release whose "windows-amd64-app" is a
// small shell script, signed with the lab's key, and serves until SIGINT or SIGTERM.
//
//   parlox-lab-release [--port 7481] [--version 0.4.47] [--key lab/release_key.pem]
//                      [--fault tamper|wrong-signature|no-artifacts|extra-byte|upper-case-digest|404]

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "lab/program_help.hpp"
#include "lab/release.hpp"
#include "lab/termination.hpp"

// The defaults and fault names are written out by hand here and must be kept in step with main.
constexpr std::string_view kUsage =
    "usage: parlox-lab-release [--port 7481] [--version 0.4.47] [--key lab/release_key.pem]\n"
    "                          [--fault tamper|wrong-signature|no-artifacts|extra-byte|upper-case-digest|404]\n"
    "\n"
    "The lab's release host, until SIGINT or SIGTERM: one release whose windows-amd64-app is a\n"
    "small shell script, signed with the lab's key; --fault stages a bad manifest or download.\n";

// Exits with 0 after help or a normal stop, 2 for a flag it does not know, and 1 when the setup in
// the try block throws, for instance over an unusable key file.
int main(int argc, char** argv) {
  if (parlox::lab::help_asked(argc, argv, kUsage)) return 0;
  uint16_t port = 7481;
  std::string version = "0.4.47";
  std::string key_file = parlox::lab::SigningKey::lab_key_file();
  parlox::lab::ReleaseScript script;
  // Words are read in pairs, a flag and its value. Different faults given one after another add
  // up, since each sets its own field; for the other flags the last value wins.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") port = static_cast<uint16_t>(std::stoi(value));
    else if (flag == "--version") version = value;
    else if (flag == "--key") key_file = value;
    else if (flag == "--fault" && value == "tamper") script.tamper_manifest = true;
    else if (flag == "--fault" && value == "wrong-signature") script.wrong_signature = true;
    else if (flag == "--fault" && value == "no-artifacts") script.omit_artifacts = true;
    else if (flag == "--fault" && value == "extra-byte") script.extra_byte = true;
    else if (flag == "--fault" && value == "upper-case-digest") script.upper_case_digest = true;
    else if (flag == "--fault" && value == "404") script.manifest_status = 404;
    else {
      // A --fault value that matches none of the names above ends here too.
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  // Created before the server and outside the try block, so it is there for the server's whole
  // life.
  const parlox::lab::TerminationSignals signals;
  try {
    parlox::lab::HttpServer server(std::nullopt, port);
    // Declared after server and so destroyed before it: the destructor of release stops a server
    // that still exists.
    parlox::lab::ReleaseServer release(server, parlox::lab::SigningKey::from_pem_file(key_file));
    release.script(script);
    release.publish(version, {{"windows-amd64-app", "#!/bin/sh\necho \"parlox app " + version + "\"\n"}});
    // Printed only once the script and the release are in place, so whoever waits for this line
    // can fetch the manifest at once.
    std::printf("lab release on %s\n", release.manifest_url().c_str());
    // Output into a pipe is buffered, and the program now blocks in wait; without the flush a
    // reader would not see the URL until exit.
    std::fflush(stdout);
    signals.wait();
  } catch (const std::exception& e) {
    std::cerr << "parlox-lab-release: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
