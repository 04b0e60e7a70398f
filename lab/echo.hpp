// The rest of the lab's Moonlight-like server: echoes on the TCP and UDP ports it is given,
// as a stand-in for the game stream's control and media ports.
//
// A UDP datagram that reads "stream <Mbit/s> <milliseconds> <bytes>" is answered, instead of
// echoed, with a paced stream in the shape of game video: datagrams of <bytes> bytes at that
// rate for that long, each starting with its 8-byte big-endian sequence number, then one
// datagram "end <count>". As a game stream's server learns where its client is from the
// client's pings, a datagram that reads "ping" moves the port's latest stream to wherever the
// ping came from (it is not echoed). It runs its own event loop on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parlox::lab {

class EchoServer {
 public:
  // Throws when a port cannot be bound.
  EchoServer(const std::string& ip, const std::vector<uint16_t>& tcp_ports, const std::vector<uint16_t>& udp_ports);
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer();

  uint64_t tcp_bytes_echoed() const;
  uint64_t udp_datagrams_echoed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The request a client sends for a paced stream.
std::string stream_request(double mbit_s, int milliseconds, int datagram_bytes);
// What a client sends to have its stream follow it.
inline constexpr const char* kStreamPing = "ping";

}  // namespace parlox::lab
