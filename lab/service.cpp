#include "lab/service.hpp"

#include <boost/json.hpp>

namespace parlox::lab {
namespace {

Reply unauthorized() { return Reply::json(401, R"({"status":401,"title":"Unauthorized","detail":"token is not valid"})"); }

}  // namespace

Service::Service(HttpServer& server, std::string token, Profile profile)
    : token_(std::move(token)), profile_(std::move(profile)) {
  server.route("GET", "/me", [this](const RecordedRequest& request) {
    if (!authorized(request)) return unauthorized();
    std::lock_guard lock(mu_);
    boost::json::object body{{"display_name", profile_.display_name},
                             {"email", profile_.email},
                             {"avatar_url", profile_.avatar_url}};
    return Reply::json(200, boost::json::serialize(body));
  });
  server.route("DELETE", "/app/token", [this](const RecordedRequest& request) {
    if (!authorized(request)) return unauthorized();
    revoke();
    return Reply::empty(204);
  });
}

void Service::set_profile(Profile profile) {
  std::lock_guard lock(mu_);
  profile_ = std::move(profile);
}

void Service::revoke() {
  std::lock_guard lock(mu_);
  revoked_ = true;
}

bool Service::revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

bool Service::authorized(const RecordedRequest& request) const {
  std::lock_guard lock(mu_);
  return !revoked_ && request.header("Authorization") == "Bearer " + token_;
}

}  // namespace parlox::lab
