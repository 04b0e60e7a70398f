// A scriptable HTTP/1.1 server on loopback, for tests and the lab.
//
// It runs its own event loop on its own thread. Routes answer by method and path (the query
// is not part of the match); each answer may be delayed, cut short or refused, so tests
// can stage the faults a real service shows. Every request is recorded with its headers and
// body, so tests can assert what the client sent. With TLS files it serves HTTPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::lab {

struct HeaderField {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<HeaderField> headers;
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header of that name (case-insensitive), or nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool hang = false;                   // never answer (until the server stops)
  bool close = false;                  // close the connection after this answer

  static Reply empty(int status);
  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// For an object that routes handlers on a server which outlives it (a lab part replaced
// while the server runs): `close` waits for a guarded handler that runs now, and from then
// on those handlers answer 503 without touching the object; a later route of the same path
// takes over.
class RouteGuard {
 public:
  Handler wrap(Handler handler) const;
  void close();

 private:
  struct State {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One accepted WebSocket connection, driven from the test's thread: what is sent is queued
// to the server's loop and written in order.
class WsPeer {
 public:
  struct State;
  explicit WsPeer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const RecordedRequest& handshake() const;
  void send_text(std::string message);
  void send_binary(std::string message);
  void close(uint16_t code, std::string reason = {});
  // Drops the TCP connection with no closing handshake, as a failing network would.
  void drop();

  // Waits until the client has closed or the connection ended; the status the client sent
  // in its close frame, or 0 when there was none.
  std::optional<uint16_t> wait_closed(std::chrono::milliseconds timeout) const;
  bool ended() const;

 private:
  std::shared_ptr<State> state_;
};

struct TlsFiles {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

class HttpServer {
 public:
  // Listens on `address` (loopback unless a lab on a network asks for another) at `port`
  // (0: any free port).
  explicit HttpServer(std::optional<TlsFiles> tls = std::nullopt, uint16_t port = 0,
                      const std::string& address = "127.0.0.1");
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();
  // Stops answering: returns once no handler runs, and none will again. An object whose
  // handlers are routed here stops the server before it goes away, as the server's thread
  // may be inside one of them. The destructor stops too; never call it from a handler.
  void stop();

  uint16_t port() const;
  // "http://<address>:<port>" (https with TLS), or the URL set below.
  std::string url() const;
  // The URL by which others reach this server, where that is not its listening address
  // (a wildcard address, a router forwarding a port to it).
  void set_public_url(std::string url);

  // `path` may hold "*" segments that match any one segment ("/sessions/*/stop").
  void route(std::string method, std::string path, Handler handler);
  // Upgrade requests to `path` go to `gate`: a 101 reply accepts the WebSocket, any other
  // reply is sent as the handshake's answer. Plain HTTP only.
  void websocket(std::string path, Handler gate);
  // The next accepted WebSocket connection, in order of acceptance, or null after `timeout`.
  std::shared_ptr<WsPeer> wait_for_peer(std::chrono::milliseconds timeout);
  // Every WebSocket connection accepted so far.
  std::vector<std::shared_ptr<WsPeer>> peers() const;
  // Answers requests that no route takes (404 by default).
  void fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  size_t connections_accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::lab
