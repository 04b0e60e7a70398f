// The two tunnels that the namespace benchmarks set side by side (root only), each with an
// MTU of 1280 inside, as the product's device has:
//
// - OurEndToWireguardGo: our lwIP stack and WireGuard engine over a UDP bind, on an event
//   loop that the caller runs, meeting wireguard-go and the kernel's stack in a namespace.
//   The thread that makes it stays inside that namespace while it lives, so the loopback
//   it sees, the sockets it opens and the threads it starts are the namespace's.
// - WireguardGoPair: the reference made of independent parts: two wireguard-go devices in
//   two namespaces joined by a veth pair, the kernel's stack on both ends.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "netstack/stack.hpp"
#include "wireguard/engine.hpp"
#include "wireguard/netns_lab.hpp"
#include "wireguard/test_util.hpp"
#include "wireguard/udp_bind.hpp"

namespace parlox::wireguard::testing {

class OurEndToWireguardGo {
 public:
  static constexpr const char* kOurs = "10.81.0.1";
  static constexpr const char* kTheirs = "10.81.0.2";
  static constexpr std::uint16_t kTheirPort = 51997;
  // wireguard-go's TUN device.
  static constexpr const char* kInterface = "wgo0";

  // Starts wireguard-go, our device, and one handshake between them; `error` says what
  // failed, if anything.
  explicit OurEndToWireguardGo(const std::string& tag) : ns_(tag) {
    const SecretKey ours = generate_private_key();
    const SecretKey theirs = generate_private_key();
    if (!ns_.made() || !ns_.start_wireguard_go(kInterface) ||
        !ns_.configure_wireguard(kInterface, theirs.bytes(), kTheirPort, public_key_of(ours),
                                 std::string("allowed-ips ") + kOurs + "/32", std::string(kTheirs) + "/24") ||
        !ns_.ip(std::string("link set ") + kInterface + " mtu 1280")) {
      error = "could not set up wireguard-go";
      return;
    }
    inside_ = std::make_unique<InsideNamespace>(ns_);
    netstack::StackOptions options{.addresses = {boost::asio::ip::make_address(kOurs)}};
    stack = std::move(*netstack::Stack::create(loop.get_executor(), options));
    EngineOptions engine_options;
    engine_options.settings.mtu = 1280;
    engine = std::make_unique<Engine>(loop.get_executor(), *stack,
                                      UdpBind::make(loop.get_executor(), boost::asio::ip::make_address("127.0.0.1")),
                                      DeviceLogger::silent(), engine_options);
    const auto set = engine->ipc_set("private_key=" + to_hex(ours.bytes()) + "\npublic_key=" +
                                     to_hex(public_key_of(theirs)) + "\nendpoint=127.0.0.1:" +
                                     std::to_string(kTheirPort) + "\nallowed_ip=" + kTheirs + "/32\n");
    if (!set) {
      error = set.error().message();
      return;
    }
    if (!handshake()) error = "no handshake with wireguard-go";
  }
  OurEndToWireguardGo(const OurEndToWireguardGo&) = delete;
  OurEndToWireguardGo& operator=(const OurEndToWireguardGo&) = delete;
  ~OurEndToWireguardGo() {
    loop.poll();
    if (engine) engine->close();
    engine.reset();
    stack.reset();
    inside_.reset();
  }

  std::string error;
  boost::asio::io_context loop;
  std::unique_ptr<netstack::Stack> stack;
  std::unique_ptr<Engine> engine;

 private:
  // Brings the device up and sends one datagram, so that the first figure taken does not
  // carry the handshake; true once a session is there.
  bool handshake() {
    bool done = false;
    boost::asio::co_spawn(loop, [this, &done]() -> boost::asio::awaitable<void> {
      const auto up = co_await engine->up();
      if (!up) co_return;
      if (auto conn = stack->dial_udp({boost::asio::ip::make_address(kTheirs), 9})) {
        const std::uint8_t hello = 0;
        (void)conn->send(std::span(&hello, 1));
        boost::asio::steady_timer tick(loop);
        for (int i = 0; i < 500 && !has_session(); ++i) {
          tick.expires_after(std::chrono::milliseconds(10));
          co_await tick.async_wait(boost::asio::use_awaitable);
        }
      }
      done = true;
    }, boost::asio::detached);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < limit) loop.run_one_for(std::chrono::milliseconds(10));
    return has_session();
  }
  bool has_session() {
    const auto& peers = engine->core().peers();
    return !peers.empty() && peers.front()->current_keypair() != nullptr;
  }

  NetnsLab ns_;
  std::unique_ptr<InsideNamespace> inside_;
};

class WireguardGoPair {
 public:
  // The tunnel addresses of the two ends.
  static constexpr const char* kA = "10.82.0.1";
  static constexpr const char* kB = "10.82.0.2";
  // The TUN device of each end.
  static constexpr const char* kInterfaceA = "wga0";
  static constexpr const char* kInterfaceB = "wgb0";

  explicit WireguardGoPair(const std::string& tag) : a(tag + "-a"), b(tag + "-b") {
    const SecretKey key_a = generate_private_key();
    const SecretKey key_b = generate_private_key();
    ready = a.made() && b.made() &&
            quietly("ip link add pxa0 netns " + a.name() + " type veth peer name pxb0 netns " + b.name()) &&
            a.ip("addr add 192.168.81.1/24 dev pxa0") && a.ip("link set pxa0 up") &&
            b.ip("addr add 192.168.81.2/24 dev pxb0") && b.ip("link set pxb0 up") && a.start_wireguard_go(kInterfaceA) &&
            b.start_wireguard_go(kInterfaceB) &&
            a.configure_wireguard(kInterfaceA, key_a.bytes(), 51001, public_key_of(key_b),
                                  std::string("allowed-ips ") + kB + "/32 endpoint 192.168.81.2:51002",
                                  std::string(kA) + "/24") &&
            b.configure_wireguard(kInterfaceB, key_b.bytes(), 51002, public_key_of(key_a),
                                  std::string("allowed-ips ") + kA + "/32 endpoint 192.168.81.1:51001",
                                  std::string(kB) + "/24") &&
            a.ip(std::string("link set ") + kInterfaceA + " mtu 1280") &&
            b.ip(std::string("link set ") + kInterfaceB + " mtu 1280");
  }

  NetnsLab a;
  NetnsLab b;
  bool ready = false;
};

}  // namespace parlox::wireguard::testing
