// A userspace TCP/IP stack with one point-to-point interface, on lwIP. It is the packet
// device behind a WireGuard device (packets in through `write`, out through the reader),
// and the network that TCP and UDP sockets are opened on. Several stacks may live in one
// process; they share lwIP's core and its event loop (see core.hpp). A stack and its
// sockets are used from that loop's thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "netstack/socket.hpp"
#include "netstack/tcp.hpp"
#include "netstack/udp.hpp"
#include "base/net/packet_device.hpp"

struct pbuf;

namespace parlox::netstack {

struct StackOptions {
  // The interface's addresses: at most one IPv4 address and up to three IPv6 addresses.
  std::vector<asio::ip::address> addresses;
  // Accepted for the shape of the interface; the stack has no resolver.
  std::vector<asio::ip::address> dns_servers;
  std::size_t mtu = 1280;
  // Takes the debug lines about packets the stack could not take (input faults); may be
  // null. It must outlive the stack.
  const Logger* logger = nullptr;
};

class Stack final : public net::PacketDevice {
 public:
  static Result<std::unique_ptr<Stack>> create(const asio::any_io_executor& executor, const StackOptions& options);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() override;

  // The packet device.
  void set_reader(Reader reader) override { reader_ = std::move(reader); }
  // Malformed packets are dropped by lwIP's checks; a full packet pool drops too.
  Result<> write(net::Bytes ip_packet) override;
  std::size_t mtu() const override { return mtu_; }
  void close() override;
  bool closed() const { return closed_; }

  // The network. Dials bind to the interface's address of the destination's family.
  asio::awaitable<Result<TcpConn>> dial_tcp(Context ctx, asio::ip::tcp::endpoint to);
  Result<TcpListener> listen_tcp(std::uint16_t port);
  Result<UdpConn> dial_udp(asio::ip::udp::endpoint to);
  // An unconnected endpoint on every address of the interface: it takes datagrams from
  // anyone and sends to any address. Another stack of the process may use the same port.
  Result<UdpConn> listen_udp(std::uint16_t port);

  const asio::any_io_executor& executor() const { return executor_; }
  const std::vector<asio::ip::address>& addresses() const { return addresses_; }
  // Packets refused for a full pool, or arriving after close.
  std::uint64_t dropped_packets() const { return dropped_; }
  // Packets from the far end that broke what lwIP expects, met while this stack took them
  // in (by kind, and those met in timers too: input_faults() in core.hpp).
  std::uint64_t input_faults() const { return input_faults_; }
  // From lwIP's check, through the core.
  void note_input_fault(const char* what, const char* file, int line);

  // For sockets.
  void attach(detail::Socket* socket);
  void detach(detail::Socket* socket);
  detail::StackLink link() { return {this, netif_.get()}; }
  Result<asio::ip::address> local_address_for(const asio::ip::address& remote) const;

 private:
  Stack(const asio::any_io_executor& executor, std::size_t mtu, const Logger* logger);
  Result<> start(const std::vector<asio::ip::address>& addresses);
  void emit(::pbuf* packet);
  friend struct StackGlue;

  asio::any_io_executor executor_;
  std::size_t mtu_;
  std::unique_ptr<::netif> netif_;
  std::vector<asio::ip::address> addresses_;
  Reader reader_;
  // Chained packets are made flat here before the reader sees them.
  std::vector<std::uint8_t> flat_;
  detail::Socket* sockets_ = nullptr;
  bool netif_added_ = false;
  bool acquired_ = false;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t input_faults_ = 0;
  const Logger* logger_;
};

}  // namespace parlox::netstack
