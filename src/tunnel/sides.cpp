// Endpoints in text and as table keys, and the side inside a tunnel device's stack.
#include "tunnel/sides.hpp"

#include <algorithm>
#include <functional>

#include "base/net/endpoint.hpp"

namespace parlox::tunnel {

std::string to_string(const Endpoint& endpoint) {
  return net::join_host_port(endpoint.ip.to_string(), std::to_string(endpoint.port));
}

// Agrees with Endpoint's operator==: equal endpoints feed the same port and address words in the
// same order, so they hash alike. An IPv6 scope id is left out because to_bytes() does not carry
// it; two endpoints that differ only in scope collide, but equality still tells them apart.
std::size_t EndpointHash::operator()(const Endpoint& endpoint) const noexcept {
  std::size_t h = endpoint.port;
  // Each call changes `h` on top of its former value, so the order of calls counts: swapping the
  // two halves of an IPv6 address generally gives another hash.
  auto mix = [&h](std::uint64_t word) { h ^= std::hash<std::uint64_t>{}(word) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  if (endpoint.ip.is_v4()) {
    mix(endpoint.ip.to_v4().to_uint());
  } else {
    const auto bytes = endpoint.ip.to_v6().to_bytes();
    std::uint64_t hi = 0, lo = 0;
    // Network byte order, first byte highest: fd00::1 gives hi = 0xfd00000000000000 and lo = 1.
    for (std::size_t i = 0; i < 8; ++i) hi = (hi << 8) | bytes[i];
    for (std::size_t i = 8; i < 16; ++i) lo = (lo << 8) | bytes[i];
    mix(hi);
    mix(lo);
  }
  return h;
}

namespace {

class NetstackStream final : public Stream {
 public:
  explicit NetstackStream(netstack::TcpConn conn) : conn_(std::move(conn)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return conn_.read_some(buffer);
  }
  asio::awaitable<Result<>> write(std::span<const std::uint8_t> data) override { return conn_.write(data); }
  Result<> close_write() override { return conn_.close_write(); }
  void close() override { conn_.close(); }
  Endpoint remote_endpoint() const override {
    const auto e = conn_.remote_endpoint();
    return {e.address(), e.port()};
  }

 private:
  netstack::TcpConn conn_;
};

class NetstackListener final : public StreamListener {
 public:
  NetstackListener(netstack::TcpListener listener, Endpoint at) : listener_(std::move(listener)), at_(std::move(at)) {}
  asio::awaitable<Result<std::unique_ptr<Stream>>> accept() override {
    auto conn = co_await listener_.accept();
    if (!conn) co_return fail_with(conn.error());
    co_return std::make_unique<NetstackStream>(std::move(*conn));
  }
  void close() override { listener_.close(); }
  // The port comes from the listener, so it is the one the stack reports, while the address stays
  // as it was asked for and may be the unspecified one.
  Endpoint local_endpoint() const override { return {at_.ip, listener_.port()}; }

 private:
  netstack::TcpListener listener_;
  Endpoint at_;
};

class NetstackDatagramConn final : public DatagramConn {
 public:
  explicit NetstackDatagramConn(netstack::UdpConn conn) : conn_(std::move(conn)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override { return conn_.read(buffer); }
  bool more_waiting() const override { return conn_.waiting() > 0; }
  // Sending never waits in the stack.
  asio::awaitable<Result<>> write(std::span<const std::uint8_t> datagram) override { co_return conn_.send(datagram); }
  void close() override { conn_.close(); }

 private:
  netstack::UdpConn conn_;
};

class NetstackPacketEndpoint final : public PacketEndpoint {
 public:
  NetstackPacketEndpoint(netstack::UdpConn conn, Endpoint at) : conn_(std::move(conn)), at_(std::move(at)) {}
  asio::awaitable<Result<Received>> read_from(std::span<std::uint8_t> buffer) override {
    auto got = co_await conn_.read_from(buffer);
    if (!got) co_return fail_with(got.error());
    // The stack hands back a pair of size and sender; the sender is turned into this layer's
    // Endpoint, so a reply can go straight back through write_to.
    co_return Received{got->first, {got->second.address(), got->second.port()}};
  }
  asio::awaitable<Result<>> write_to(std::span<const std::uint8_t> datagram, const Endpoint& to) override {
    // An Asio awaitable starts only when awaited, so both `datagram` and the referenced `to` must
    // live until then; awaiting the call in the same expression is enough.
    co_return conn_.send_to(datagram, {to.ip, to.port});
  }
  void close() override { conn_.close(); }
  Endpoint local_endpoint() const override { return {at_.ip, conn_.local_endpoint().port()}; }

 private:
  netstack::UdpConn conn_;
  Endpoint at_;
};

// The stack listens on every address of its interface; an address it does not have is
// refused, as a system would refuse to bind it.
Result<> check_local(const netstack::Stack& net, const char* network, const Endpoint& at) {
  if (at.ip.is_unspecified()) return {};
  const auto& own = net.addresses();
  if (std::find(own.begin(), own.end(), at.ip) != own.end()) return {};
  return fail_with(std::string("listen ") + network + " " + to_string(at) + ": bind: cannot assign requested address");
}

}  // namespace

// `to` is taken by value because it is used again after the dial has waited, to name the target in
// the error.
asio::awaitable<Result<std::unique_ptr<Stream>>> NetstackSide::dial_tcp(Context ctx, Endpoint to) {
  auto conn = co_await net->dial_tcp(std::move(ctx), {to.ip, to.port});
  if (!conn) co_return fail_with(Error::wrap("dial tcp " + to_string(to), conn.error()));
  co_return std::make_unique<NetstackStream>(std::move(*conn));
}

// Not a coroutine: the result is there on return. RenewableSide::attach relies on this form to
// dial its flows again in a plain loop, with no wait between them.
Result<std::unique_ptr<DatagramConn>> NetstackSide::dial_udp(const Endpoint& to) {
  auto conn = net->dial_udp({to.ip, to.port});
  if (!conn) return fail_with(Error::wrap("dial udp " + to_string(to), conn.error()));
  return std::make_unique<NetstackDatagramConn>(std::move(*conn));
}

Result<std::unique_ptr<StreamListener>> NetstackSide::listen_tcp(const Endpoint& at) {
  if (auto ok = check_local(*net, "tcp", at); !ok) return fail_with(ok.error());
  // Only the port reaches the stack, so check_local is the one place where the address is judged.
  // It has to come first, or a foreign address would open a listener instead of failing.
  auto listener = net->listen_tcp(at.port);
  if (!listener) return fail_with(Error::wrap("listen tcp " + to_string(at), listener.error()));
  return std::make_unique<NetstackListener>(std::move(*listener), at);
}

Result<std::unique_ptr<PacketEndpoint>> NetstackSide::listen_udp(const Endpoint& at) {
  if (auto ok = check_local(*net, "udp", at); !ok) return fail_with(ok.error());
  auto conn = net->listen_udp(at.port);
  if (!conn) return fail_with(Error::wrap("listen udp " + to_string(at), conn.error()));
  // `at` goes along only so that local_endpoint can give back the address; the port is asked of
  // the connection.
  return std::make_unique<NetstackPacketEndpoint>(std::move(*conn), at);
}

}  // namespace parlox::tunnel
