// The lab's stand-in for the service's account API and live channel, and for the parlox
// agent's local sign-in endpoint on a host PC.
//
// It keeps one user with one token; requests with another bearer token are answered 401,
// as the real service answers a revoked token. Tests and the demo script its state (links,
// hosts, pending pairings) through the methods below while it serves, and can replace any
// route's answer with `HttpServer::route` to stage faults.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lab/http_server.hpp"

namespace parlox::lab {

struct Profile {
  std::string display_name;
  std::string email;
  std::string avatar_url;
};

struct PendingPairing {
  std::string host_id;
  std::string host_name;
  std::string pair_secret;
  std::string client_ip;
  std::string pin;  // the PIN the device shows
  bool binds = true;  // whether confirming binds the device to the user at once
};

// Whether a tunnel ticket lets its bearer signal a tunnel.
enum class TicketState { unknown, open, ended };

class Service {
 public:
  Service(HttpServer& server, std::string token, Profile profile);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();  // stops the server: its handlers use this service

  void set_profile(Profile profile);
  // Makes the token invalid, as a revocation from another device would; a completed
  // sign-in grants it again.
  void revoke();
  bool revoked() const;

  // ---- sign-in links
  // Links live this long (answers carry "expires_at"); the default is ten minutes.
  void set_link_lifetime(std::chrono::seconds lifetime);
  // Confirms every link after this many polls of it (for the demo); -1: only `confirm_links`.
  void set_auto_confirm_after(int polls);
  void confirm_links();
  // From now on every poll is answered 410.
  void expire_links();

  // ---- hosts and sessions
  // The "items" array of the host list, as raw JSON. A session starts only on one of these
  // whose "status" is "online".
  void set_host_items(std::string items_json);
  std::vector<std::string> started_sessions() const;
  std::vector<std::string> stopped_sessions() const;
  // Ends a session as its stop request does (the user stopped it elsewhere).
  void end_session(const std::string& session_id);
  // Session starts and stops as they happen, one line each ("session session-1 started").
  void set_journal(std::function<void(const std::string&)> journal);

  // ---- tunnel tickets ("tunnel-<session id>", issued by /sessions/<id>/tunnel-token)
  // Issues the ticket of `session_id` as that route does, for tickets handed out by hand.
  std::string issue_ticket(const std::string& session_id);
  // A ticket is open from its issue until its session stops.
  TicketState ticket_state(const std::string& ticket) const;

  // ---- pairing and the live channel
  // Adds a waiting device and announces the host's pending list on the live channel.
  void add_pending_pairing(PendingPairing pairing);
  // Sends one envelope of `type` with `payload_json` to every open live channel.
  void push(const std::string& type, const std::string& payload_json);
  std::vector<std::string> confirmed_pairings() const;  // pair secrets

 private:
  bool authorized(const RecordedRequest& request) const;
  // A play session on a host that is not among the user's (404) or not online (409) is
  // refused, as the service refuses it.
  std::optional<Reply> refuse_play(const std::string& host_id) const;
  std::string pending_payload(const std::string& host_id) const;

  HttpServer& server_;
  mutable std::mutex mu_;
  std::string token_;
  Profile profile_;
  bool revoked_ = false;

  struct LinkState {
    std::string code;
    std::string poll_token;
    int polls = 0;
    bool confirmed = false;
  };
  std::vector<LinkState> links_;
  std::chrono::seconds link_lifetime_{600};
  int auto_confirm_after_ = -1;
  bool links_expired_ = false;

  void note(const std::string& line) const;

  std::string host_items_;
  std::vector<std::string> started_, stopped_;
  std::map<std::string, std::string> tickets_;  // ticket -> session id
  std::function<void(const std::string&)> journal_;
  std::vector<PendingPairing> pending_;
  std::vector<std::string> confirmed_;
  int message_counter_ = 0;
};

// The parlox agent's local API on a host PC: "POST /v1/account" hands over the owner's
// account. By default it answers 200 with `api`, `token` and the user.
class LocalAgent {
 public:
  LocalAgent(std::string api, std::string token, Profile profile);
  std::string address() const;  // "127.0.0.1:<port>"
  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
};

}  // namespace parlox::lab
