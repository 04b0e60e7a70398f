// The lab's Moonlight-like server: "GET /serverinfo" over HTTP, as the latency ping times
// it, on 127.0.0.1 or ::1.
//
// It runs its own event loop on its own thread and counts the connections it accepts and
// the requests it answers, so tests and the benchmark can see that the ping's warm-up opened
// the one connection that the measured round trips reuse. Tests can make it slow, answer
// 404, or go away after some answers (closing its listener and every connection, as a
// server that was stopped).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlox::lab {

class MoonlightServer {
 public:
  // Listens on `ip` ("127.0.0.1", "::1", ...) at `port` (0: any free port); throws when
  // the address cannot be bound.
  explicit MoonlightServer(const std::string& ip = "127.0.0.1", uint16_t port = 0);
  MoonlightServer(const MoonlightServer&) = delete;
  MoonlightServer& operator=(const MoonlightServer&) = delete;
  ~MoonlightServer();

  uint16_t port() const;
  // "127.0.0.1:47989" or "[::1]:47989".
  std::string address() const;

  // Each answer waits this long before it is written.
  void set_delay(std::chrono::milliseconds delay);
  // The status of every answer (200 with the server-information XML; other statuses a short
  // text body).
  void set_status(int status);
  // After `answers` more answers the server goes away: its listener and every connection
  // close, and the next request finds nobody.
  void stop_after(size_t answers);

  size_t connections_accepted() const;
  size_t requests_answered() const;
  // The header lines ("Name: value") of the last request, and whether it carried a body.
  std::vector<std::string> last_request_headers() const;
  bool last_request_had_body() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::lab
