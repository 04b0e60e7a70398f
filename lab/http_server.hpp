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

struct TlsFiles {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

class HttpServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: any free port).
  explicit HttpServer(std::optional<TlsFiles> tls = std::nullopt, uint16_t port = 0);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string url() const;

  void route(std::string method, std::string path, Handler handler);
  // Answers requests that no route takes (404 by default).
  void fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  size_t connections_accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::lab
