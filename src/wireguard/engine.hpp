// The WireGuard device at work: the protocol core (device.hpp) driven on an event loop,
// over a transport (a Bind) and a packet device (the tunnel's side, e.g. a userspace
// stack). It owns the receive tasks that the bind's receive functions feed, the timer
// behind the core's deadlines, the "set" configuration, bring-up and take-down, and the
// closing signal. Datagrams come from the bind in batches: the core opens each where it lies
// in the receive buffers, and the packets go into the packet device only after the core has
// finished with the whole batch, so lwIP never re-enters the core. What the core sends
// gathers in a batch of its own, which goes to the bind in one call once the work at hand
// is done.
//
// State: down -> up -> down ... -> closed. Up closes the bind, waits until the receive
// tasks of the last bring-up have ended, then opens it and starts one task per receive
// function. Close ends the packet device and the bind and fires the closing signal.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "wireguard/bind.hpp"
#include "wireguard/device.hpp"
#include "wireguard/device_logger.hpp"
#include "base/net/packet_device.hpp"

namespace parlox::wireguard {

struct EngineOptions {
  // The core's settings; its debug_log is the logger's debug line.
  DeviceSettings settings;
  // More handshake messages than this in one second put the device under load for the
  // next second: handshakes must then carry a cookie (mac2) before any work is done.
  std::size_t handshakes_per_second_before_load = 256;
};

class Engine {
 public:
  Engine(const boost::asio::any_io_executor& executor, net::PacketDevice& packets, std::shared_ptr<Bind> bind,
         DeviceLogger logger, EngineOptions options = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // The "set" operation; a bad text changes nothing ("uapi: line N: ...").
  Result<> ipc_set(std::string_view text);
  boost::asio::awaitable<Result<>> up();
  boost::asio::awaitable<Result<>> down();
  void close();
  bool closed() const;
  // Ends (as canceled) once the device has closed, whatever closed it.
  Context closing_signal() const;

  // The bound port of the transport while up.
  std::uint16_t port() const;
  Device& core();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox::wireguard
