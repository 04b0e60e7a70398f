/*
 * Plays the web service behind the app from state held in memory: sign-in by link, the host list,
 * play sessions, tunnel tickets, pairing confirmation and live messages over a WebSocket. The
 * constructor registers the routes that answer from this state, and the public methods let a test
 * inspect or change it meanwhile. Each route checks the bearer token except the two that link a
 * device, since a client gets its token there. One mutex guards the state, and methods that lock
 * it themselves, such as note and push, are called with it released. LocalAgent, apart from all
 * this, answers a single account request.
 */
#include "lab/service.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <initializer_list>
#include <optional>
#include <utility>

namespace parlox::lab {
namespace {

namespace json = boost::json;

Reply unauthorized() { return Reply::json(401, R"({"status":401,"title":"Unauthorized","detail":"token is not valid"})"); }
Reply problem(int status, std::string title, std::string detail) {
  json::object body{{"status", status}, {"title", std::move(title)}, {"detail", std::move(detail)}};
  return Reply::json(status, json::serialize(body));
}

// Reads the string members of a JSON object body into the strings they point to. A body that
// is not a JSON object, or lacks one of them, gets the 400 answer that says so, as the
// service answers malformed requests.
std::optional<Reply> read_members(const RecordedRequest& request,
                                  std::initializer_list<std::pair<const char*, std::string*>> members) {
  // With an error code passed in, malformed JSON is reported through ec instead of an exception,
  // and becomes the 400 below.
  boost::system::error_code ec;
  const json::value body = json::parse(request.body, ec);
  if (ec || !body.is_object()) return problem(400, "Bad Request", "the body is not a JSON object");
  // Members are filled in order, so a refusal at a later one leaves the earlier strings already
  // set. Callers return the refusal at once and do not use them.
  for (const auto& [name, out] : members) {
    const json::value* member = body.as_object().if_contains(name);
    if (member == nullptr || !member->is_string()) {
      return problem(400, "Bad Request", std::string("the body lacks the string \"") + name + "\"");
    }
    *out = json::value_to<std::string>(*member);
  }
  return std::nullopt;
}

// Shared by /me, the confirmed link answer and LocalAgent, so a change of shape here reaches all
// three.
json::object user_of(const Profile& p) {
  return {{"display_name", p.display_name}, {"email", p.email}, {"avatar_url", p.avatar_url}};
}

// The path's segment at `index` ("/sessions/abc/stop": 0 is "sessions", 1 is "abc"), as
// sent (still escaped).
std::string segment(const RecordedRequest& request, size_t index) {
  // Kept in a local because the string_view below points into it.
  const std::string full = request.path();
  std::string_view path = full;
  for (size_t i = 0; !path.empty(); ++i) {
    // Each turn starts at a slash. For "/sessions/abc/stop" and index 1, the first turn finds the
    // next slash at 8 and leaves "/abc/stop"; the second finds it at 3 and returns "abc".
    path.remove_prefix(1);
    const size_t end = path.find('/');
    // In the last segment end is npos, and substr then takes all that is left.
    if (i == index) return std::string(path.substr(0, end));
    if (end == std::string_view::npos) break;
    path = path.substr(end);
  }
  // A path with too few segments gives an empty string.
  return {};
}

std::string timestamp_after(std::chrono::seconds delay) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + delay);
  char buf[32];
  // The literal Z says UTC, which is why the time goes through gmtime and not localtime. The
  // result has 20 characters, so it fits the buffer with its NUL.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// Kept as JSON text because /hosts sends it as it stands and refuse_play parses it. With this list
// den-pc can be played, office-rig is refused with 409 as offline, and other ids get 404.
constexpr const char* kDefaultHosts = R"([
  {"id":"den-pc","name":"Den PC","role":"owner","status":"online","backend":"sunshine",
   "better_path":"","lan_address":null,"moonlight_address":null,"relay":{"state":"down"},
   "agent_update":null},
  {"id":"office-rig","name":"Office Rig","role":"guest","status":"offline","better_path":"lan",
   "lan_address":"192.168.1.20","moonlight_address":null,"relay":null,"agent_update":null}
])";

}  // namespace

// Stops the server while the members its handlers use through this still exist. The server is only
// referenced, so it has to outlive the Service.
Service::~Service() { server_.stop(); }

Service::Service(HttpServer& server, std::string token, Profile profile)
    : server_(server), token_(std::move(token)), profile_(std::move(profile)), host_items_(kDefaultHosts) {
  server.route("GET", "/me", [this](const RecordedRequest& request) {
    // authorized locks mu_ itself, so the check comes before the handler's own lock, here and in
    // the routes below.
    if (!authorized(request)) return unauthorized();
    std::lock_guard lock(mu_);
    return Reply::json(200, json::serialize(user_of(profile_)));
  });
  server.route("DELETE", "/app/token", [this](const RecordedRequest& request) {
    if (!authorized(request)) return unauthorized();
    // The token is refused from now on, until a poll of a confirmed link clears the flag again.
    revoke();
    return Reply::empty(204);
  });

  server.route("POST", "/app/links", [this, &server](const RecordedRequest& request) {
    // The name must be present as a string, but it is not stored.
    std::string device_name;
    if (auto refused = read_members(request, {{"device_name", &device_name}})) return *refused;
    std::lock_guard lock(mu_);
    const std::string n = std::to_string(links_.size() + 1);
    // Pads the number to four digits: link 1 gets WXYZ-0001 and link 12 gets WXYZ-0012. The min
    // keeps the unsigned subtraction from wrapping once the number has more than four digits.
    LinkState link{"WXYZ-" + std::string(4 - std::min<size_t>(4, n.size()), '0') + n, "poll-" + n};
    links_.push_back(link);
    // expires_at is only announced. Polling does not compare it with the clock; the 410 comes from
    // expire_links.
    json::object body{{"code", link.code},
                      {"poll_token", link.poll_token},
                      {"verify_url", server.url() + "/link?code=" + link.code},
                      {"expires_at", timestamp_after(link_lifetime_)}};
    return Reply::json(201, json::serialize(body));
  });
  server.route("POST", "/app/links/token", [this](const RecordedRequest& request) {
    std::string poll_token;
    if (auto refused = read_members(request, {{"poll_token", &poll_token}})) return *refused;
    std::lock_guard lock(mu_);
    // One flag covers all links and is checked before the lookup, so a confirmed link or an
    // unknown poll token gets 410 as well.
    if (links_expired_) return problem(410, "Gone", "the link expired");
    for (auto& link : links_) {
      if (link.poll_token != poll_token) continue;
      ++link.polls;
      // With a setting of 2, polls one and two answer pending and the third confirms; 0 confirms
      // at the first poll. A negative setting leaves it to confirm_links.
      if (auto_confirm_after_ >= 0 && link.polls > auto_confirm_after_) link.confirmed = true;
      if (!link.confirmed) return Reply::json(200, R"({"status":"pending","token":""})");
      revoked_ = false;  // a fresh sign-in makes the token good again
      json::object body{{"status", "confirmed"}, {"token", token_}, {"user", user_of(profile_)}};
      return Reply::json(200, json::serialize(body));
    }
    return problem(404, "Not Found", "");
  });

  server.route("GET", "/hosts", [this](const RecordedRequest& request) {
    if (!authorized(request)) return unauthorized();
    std::lock_guard lock(mu_);
    // The items are spliced in as text without parsing, so the client sees exactly what
    // set_host_items was given.
    return Reply::json(200, R"({"items":)" + host_items_ + "}");
  });
  server.route("POST", "/sessions", [this](const RecordedRequest& request) {
    if (!authorized(request)) return unauthorized();
    std::string store, host_id;
    if (auto refused = read_members(request, {{"store", &store}, {"host_id", &host_id}})) return *refused;
    // refuse_play, and note further down, lock mu_ themselves, so this handler holds it only in
    // the block between them.
    if (auto refused = refuse_play(host_id)) return *refused;
    std::string id;
    {
      std::lock_guard lock(mu_);
      started_.push_back(request.body);
      // Counted after the push, so the first session is session-1 and its request body is element
      // 0 of started_.
      id = "session-" + std::to_string(started_.size());
    }
    note("session " + id + " started: " + request.body);
    return Reply::json(201, R"({"id":")" + id + R"("})");
  });
  server.route("POST", "/sessions/*/tunnel-token", [this, &server](const RecordedRequest& request) {
    if (!authorized(request)) return unauthorized();
    // The id is taken from the path without a look at started_, so a ticket is issued for an
    // unknown session too.
    json::object body{{"token", issue_ticket(segment(request, 1))}, {"api_url", server.url()}};
    return Reply::json(200, json::serialize(body));
  });
  server.route("POST", "/sessions/*/stop", [this](const RecordedRequest& request) {
    if (!authorized(request)) return unauthorized();
    end_session(segment(request, 1));
    return Reply::empty(204);
  });

  server.route("POST", "/hosts/*/pairings/confirm", [this](const RecordedRequest& request) {
    if (!authorized(request)) return unauthorized();
    std::string secret, pin;
    if (auto refused = read_members(request, {{"pair_secret", &secret}, {"pin", &pin}})) return *refused;
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->pair_secret != secret || it->host_id != segment(request, 1)) continue;
      // Compared only after secret and host have matched. A wrong PIN leaves the request pending,
      // so the client can try again.
      if (it->pin != pin) return problem(400, "Bad Request", "the PIN does not match");
      // Copied out because the erase below destroys the element it belongs to.
      const bool binds = it->binds;
      confirmed_.push_back(secret);
      pending_.erase(it);
      // The device number counts all confirmed pairings so far, including those that bind nothing
      // and are answered with 204.
      return binds ? Reply::json(200, R"({"id":"device-)" + std::to_string(confirmed_.size()) + R"("})")
                   : Reply::empty(204);
    }
    return problem(404, "Not Found", "no such pairing request");
  });

  server.websocket("/me/live", [this](const RecordedRequest& request) {
    // This decides the handshake only: 101 is the HTTP status for switching protocols. The
    // messages themselves come from push.
    return authorized(request) ? Reply::empty(101) : unauthorized();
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

void Service::set_link_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  link_lifetime_ = lifetime;
}

void Service::set_auto_confirm_after(int polls) {
  std::lock_guard lock(mu_);
  auto_confirm_after_ = polls;
}

// Touches only the links that exist now; one requested afterwards needs its own confirmation.
void Service::confirm_links() {
  std::lock_guard lock(mu_);
  for (auto& link : links_) link.confirmed = true;
}

void Service::expire_links() {
  std::lock_guard lock(mu_);
  links_expired_ = true;
}

// Expects the text of a JSON array. If it does not parse as one, refuse_play finds no host and
// answers 404 to every attempt to play.
void Service::set_host_items(std::string items_json) {
  std::lock_guard lock(mu_);
  host_items_ = std::move(items_json);
}

std::vector<std::string> Service::started_sessions() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::vector<std::string> Service::stopped_sessions() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Service::end_session(const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    stopped_.push_back(session_id);
  }
  // Called after the block has released mu_, because note locks it again.
  note("session " + session_id + " stopped");
}

void Service::set_journal(std::function<void(const std::string&)> journal) {
  std::lock_guard lock(mu_);
  journal_ = std::move(journal);
}

void Service::note(const std::string& line) const {
  std::function<void(const std::string&)> journal;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under the lock and run outside it, so it may call back into this
    // object, and a slow one does not hold up requests.
    journal = journal_;
  }
  if (journal) journal(line);
}

std::string Service::issue_ticket(const std::string& session_id) {
  // Derived from the session id alone: session-1 gives tunnel-session-1. Asking again returns the
  // same ticket and leaves one entry for it.
  std::string ticket = "tunnel-" + session_id;
  std::lock_guard lock(mu_);
  tickets_[ticket] = session_id;
  return ticket;
}

TicketState Service::ticket_state(const std::string& ticket) const {
  std::lock_guard lock(mu_);
  const auto issued = tickets_.find(ticket);
  if (issued == tickets_.end()) return TicketState::unknown;
  // Whether a ticket has ended is worked out from stopped_ at each call and not stored, so
  // stopping a session ends its ticket even if the ticket is issued afterwards.
  const bool stopped = std::find(stopped_.begin(), stopped_.end(), issued->second) != stopped_.end();
  return stopped ? TicketState::ended : TicketState::open;
}

std::vector<std::string> Service::confirmed_pairings() const {
  std::lock_guard lock(mu_);
  return confirmed_;
}

void Service::add_pending_pairing(PendingPairing pairing) {
  std::string payload;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(pairing);
    // Built while the lock is held, since pending_payload reads pending_ without locking. The push
    // has to wait until the block ends, as it takes the lock itself.
    payload = pending_payload(pairing.host_id);
  }
  push("me.pair_pending", payload);
}

// Gathers all requests still pending for the host, not just the newest. The host name comes from
// the last match; with no match, name and list are both empty.
std::string Service::pending_payload(const std::string& host_id) const {
  json::array requests;
  std::string host_name;
  for (const auto& p : pending_) {
    if (p.host_id != host_id) continue;
    host_name = p.host_name;
    requests.push_back(json::object{{"pair_secret", p.pair_secret}, {"client_ip", p.client_ip}});
  }
  return json::serialize(json::object{{"host_id", host_id}, {"host_name", host_name}, {"requests", requests}});
}

void Service::push(const std::string& type, const std::string& payload_json) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = "msg-" + std::to_string(++message_counter_);
  }
  // payload_json must be valid JSON: this form of parse throws on anything else, and then nothing
  // is sent.
  json::object envelope{{"v", 1}, {"type", type}, {"id", id}, {"ts", timestamp_after(std::chrono::seconds(0))},
                        {"payload", json::parse(payload_json)}};
  const std::string text = json::serialize(envelope);
  // The text is built once, so the peers all see the same id and time. Sending happens with mu_
  // released.
  for (const auto& peer : server_.peers()) {
    if (!peer->ended()) peer->send_text(text);
  }
}

// An empty result means that play may go ahead. A known host that is not online gives 409, and one
// that is not in the list gives 404.
std::optional<Reply> Service::refuse_play(const std::string& host_id) const {
  std::string items;
  {
    std::lock_guard lock(mu_);
    items = host_items_;
  }
  boost::system::error_code ec;
  const json::value hosts = json::parse(items, ec);
  if (!ec && hosts.is_array()) {
    for (const auto& item : hosts.as_array()) {
      const auto* host = item.if_object();
      if (host == nullptr || !host->contains("id") || host->at("id") != json::value(host_id)) continue;
      const auto* status = host->if_contains("status");
      // Only the exact string "online" lets play through; a missing status counts as offline.
      if (status != nullptr && *status == json::value("online")) return std::nullopt;
      const auto* name = host->if_contains("name");
      // Falls back to the id when the host has no usable name, so office-rig of the default list
      // reads "Office Rig is offline".
      const std::string shown = name != nullptr && name->is_string() ? std::string(name->as_string()) : host_id;
      return problem(409, "Conflict", shown + " is offline");
    }
  }
  return problem(404, "Not Found", "no host " + host_id + " among yours");
}

bool Service::authorized(const RecordedRequest& request) const {
  std::lock_guard lock(mu_);
  // A revoked token fails even when it matches. Otherwise the whole header must equal "Bearer ",
  // with its space, followed by the token.
  return !revoked_ && request.header("Authorization") == "Bearer " + token_;
}

LocalAgent::LocalAgent(std::string api, std::string token, Profile profile) {
  json::object body{{"api", std::move(api)}, {"token", std::move(token)}, {"user", user_of(profile)}};
  // The answer is serialized once and captured by value, so it stays the same whatever the request
  // says, and the handler does not depend on this object's members.
  server_.route("POST", "/v1/account", [answer = json::serialize(body)](const RecordedRequest&) {
    return Reply::json(200, answer);
  });
}

std::string LocalAgent::address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

}  // namespace parlox::lab
