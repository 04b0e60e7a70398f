// The plain transport: one UDP socket on the operating system's network, its datagrams
// received and sent in batches where the system can (base/net/udp_batch.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>

#include "wireguard/bind.hpp"

namespace parlox::wireguard {

class UdpBind final : public Bind, public std::enable_shared_from_this<UdpBind> {
 public:
  // The socket binds to `local` (its family is the bind's) and the port given to `open`.
  static std::shared_ptr<UdpBind> make(const boost::asio::any_io_executor& executor,
                                       const boost::asio::ip::address& local);
  ~UdpBind() override;

  Result<BindOpened> open(std::uint16_t port) override;
  Result<> close() override;
  Result<> send(std::span<const Bytes> datagrams, const BindEndpoint& to) override;
  Result<BindEndpoint> parse_endpoint(std::string_view text) override;
  // Datagrams a receive function gives at once.
  std::size_t batch_size() const override;

 private:
  struct Socket;
  UdpBind(const boost::asio::any_io_executor& executor, const boost::asio::ip::address& local);

  boost::asio::any_io_executor executor_;
  boost::asio::ip::address local_;
  // A fresh socket for each open: receive tasks of the last one may still be winding down.
  std::shared_ptr<Socket> socket_;
};

}  // namespace parlox::wireguard
