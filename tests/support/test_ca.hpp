// A certificate authority made for one test run, and a server certificate it signed for
// "localhost" (and no IP address), made with the openssl command.
#pragma once

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace parlox::testing {

class TestCA {
 public:
  TestCA() {
    const std::string d = dir_.path().string();
    std::ofstream(dir_.path() / "san.ext") << "subjectAltName=DNS:localhost\n";
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=parlox-test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
  }

  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::string certificate() const { return (dir_.path() / "server.pem").string(); }
  std::string private_key() const { return (dir_.path() / "server.key").string(); }

 private:
  TempDir dir_;
};

}  // namespace parlox::testing
