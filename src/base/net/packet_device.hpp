// A TUN-like packet device: the seam between a tunnel's encryption (the WireGuard engine
// drives one) and the IP stack behind it (the userspace stack implements one). The engine
// writes the IP packets it decrypts into it, and the packet device hands the engine every
// IP packet that should go into the tunnel. Everything runs on one event loop: a userspace
// stack makes its packets while it is called, so they are pushed to the reader rather than
// pulled, and the bytes given to the reader are valid only during the call.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.hpp"
#include "base/net/bytes.hpp"

namespace parlox::net {

class PacketDevice {
 public:
  using Reader = std::function<void(Bytes ip_packet)>;

  virtual ~PacketDevice() = default;
  // Where outbound packets go from now on; an empty reader drops them.
  virtual void set_reader(Reader reader) = 0;
  // One decrypted packet into the stack behind the device.
  virtual Result<> write(Bytes ip_packet) = 0;
  virtual std::size_t mtu() const = 0;
  // Packets per call in each direction.
  virtual std::size_t batch_size() const { return 1; }
  // Ends the packet device and everything on top of it; later writes fail.
  virtual void close() = 0;
};

}  // namespace parlox::net
