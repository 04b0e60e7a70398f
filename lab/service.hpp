// The lab's stand-in for the service's account API.
//
// It keeps one user with one token; requests with another bearer token are answered 401,
// as the real service answers a revoked token. Tests and the demo change its state through
// the `Service` methods while it serves.
#pragma once

#include <mutex>
#include <string>

#include "lab/http_server.hpp"

namespace parlox::lab {

struct Profile {
  std::string display_name;
  std::string email;
  std::string avatar_url;
};

class Service {
 public:
  Service(HttpServer& server, std::string token, Profile profile);

  void set_profile(Profile profile);
  // Makes every bearer token invalid, as a revocation from another device would.
  void revoke();
  bool revoked() const;

 private:
  bool authorized(const RecordedRequest& request) const;

  mutable std::mutex mu_;
  std::string token_;
  Profile profile_;
  bool revoked_ = false;
};

}  // namespace parlox::lab
