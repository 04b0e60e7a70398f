// The port mapping of one local UDP socket on the event loop: the `Mapper` core with a
// socket to the gateway's port 5351 (PCP and NAT-PMP) and a UPnP IGD client.
//
// `start` asks at once. Gathering waits on `wait_settled` (bounded by the core's budget:
// where no router answers, it costs `MapperTiming::quiet_budget`); `mapping` then says what
// the router granted, if anything, and `why_none` why not. The mapping is renewed while the
// object lives; `close` deletes everything the router granted and returns once the router
// has answered or `MapperTiming::close_budget` has passed. Debug lines say which protocol
// mapped what ("portmap: mapped"), or why none did ("portmap: no mapping").
//
// Threads: everything runs on the executor's one thread, and every call is made there.
// The object's tasks hold it alive until it is closed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/net/endpoint.hpp"
#include "portmap/mapper.hpp"
#include "portmap/ssdp.hpp"
#include "portmap/upnp_client.hpp"

namespace parlox::portmap {

struct PortMapperConfig {
  net::Endpoint base;  // the local socket to map
  // Empty: the default gateway of the base's interface, from the routing table.
  std::optional<net::IpAddress> gateway;
  bool pcp = true;
  bool natpmp = true;
  bool upnp = true;
  MapperTiming timing;
  UpnpTiming upnp_timing;
  net::Endpoint ssdp_to = ssdp::kMulticast;
  Logger log{Level::warning};
};

class PortMapper {
 public:
  using EventHandler = std::function<void(const MapperEvent&)>;

  static std::shared_ptr<PortMapper> start(boost::asio::any_io_executor executor, PortMapperConfig config);
  ~PortMapper();

  // Called for every event after the first `wait_settled` has returned too (a mapping
  // renewed on another port, lost, found late).
  void on_event(EventHandler handler);
  // Until the core is settled or `ctx` ends.
  boost::asio::awaitable<void> wait_settled(const Context& ctx);
  // Until a mapping is granted or every way has ended without one (or `ctx` ends): past the
  // budget, for a mapping that comes late or the full reasons why none came.
  boost::asio::awaitable<void> wait_answered(const Context& ctx);
  std::optional<Mapping> mapping() const;
  std::string why_none() const;
  const MapperDrops& drops() const;
  // Deletes what was mapped; bounded by the close budget. Idempotent.
  boost::asio::awaitable<void> close();

  struct Impl;

 private:
  explicit PortMapper(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox::portmap
