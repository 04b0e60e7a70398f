// Port mapping against real routers in network namespaces (root only): miniupnpd with its
// iptables backend as the independent UPnP IGD, NAT-PMP and PCP server, proved first with
// miniupnpc's own `upnpc` and `natpmpc`; then routers that answer falsely.
//
//   client ─────── router (symmetric NAT) ─────── outside
//   10.0.1.2       10.0.1.1 | 11.11.0.1            11.11.0.2
//
// The router's outside address is outside every reserved range, as miniupnpd insists; the
// addresses exist only inside the namespaces the test makes, and nothing leaves them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <thread>

#include "lab/http_server.hpp"
#include "nat/miniupnpd.hpp"
#include "portmap/pcp.hpp"
#include "portmap/port_mapper.hpp"
#include "support/temp_dir.hpp"

namespace parlox::portmap {
namespace {

namespace asio = boost::asio;
using nat::Namespace;
using namespace std::chrono_literals;

constexpr const char* kRouterLan = "10.0.1.1";
constexpr const char* kClient = "10.0.1.2";
constexpr const char* kRouterWan = "11.11.0.1";
constexpr const char* kOutside = "11.11.0.2";

// setns moves only the calling thread, so each thread that needs the namespace calls this itself,
// before it opens a socket. The descriptor can be closed straight afterwards: the thread stays in
// the namespace without it. False means the handle did not open or the kernel refused the switch.
bool enter(const Namespace& ns) {
  const int handle = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = handle >= 0 && ::setns(handle, CLONE_NEWNET) == 0;
  if (handle >= 0) ::close(handle);
  return entered;
}

// Three namespaces joined by two veth pairs, each built in the constructor. A test asserts ready()
// before it uses anything else, because a step that fails is recorded there and not thrown.
class Topology {
 public:
  explicit Topology(const std::string& tag, nat::RouterKind kind = nat::RouterKind::symmetric)
      : client_(tag, "c"), router_(tag, "r"), outside_(tag, "o") {
    // The initialiser list has already constructed this topology's own three namespaces when the
    // sweep runs, so the sweep has to tell them from leftovers of earlier runs.
    nat::sweep_abandoned_namespaces();
    // The chain stops at the first step that fails and leaves ready_ false. Its order matters: a
    // link must exist before it gets an address, and it must be up before a default route through
    // it is added, since the kernel refuses a gateway it has no route to. Both far ends can be
    // called eth0 because they live in different namespaces.
    ready_ = client_.made() && router_.made() && outside_.made() &&
             nat::run_command("ip link add lan netns " + router_.name() + " type veth peer name eth0 netns " +
                              client_.name())
                 .ok &&
             nat::run_command("ip link add wan netns " + router_.name() + " type veth peer name eth0 netns " +
                              outside_.name())
                 .ok &&
             router_.ip(std::string("addr add ") + kRouterLan + "/24 dev lan") && router_.ip("link set lan up") &&
             router_.ip(std::string("addr add ") + kRouterWan + "/24 dev wan") && router_.ip("link set wan up") &&
             router_.ip(std::string("route add default via ") + kOutside) &&
             router_.exec("sysctl -qw net.ipv4.ip_forward=1").ok &&
             client_.ip(std::string("addr add ") + kClient + "/24 dev eth0") && client_.ip("link set eth0 up") &&
             client_.ip(std::string("route add default via ") + kRouterLan) &&
             outside_.ip(std::string("addr add ") + kOutside + "/24 dev eth0") && outside_.ip("link set eth0 up") &&
             nat::apply_legacy_router(router_, kind, "wan");
  }
  bool ready() const { return ready_; }
  const Namespace& client() const { return client_; }
  const Namespace& router() const { return router_; }
  const Namespace& outside() const { return outside_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // Declared first and so destroyed last: the directory outlives the namespaces. A daemon given
  // dir() is declared after the topology in the tests and is gone before either.
  testing::TempDir dir_;
  Namespace client_, router_, outside_;
  bool ready_ = false;
};

// An event loop on a thread of its own inside a namespace: what it opens is the namespace's.
class LoopIn {
 public:
  // The thread reads `ns` by reference when it starts, so the namespace must outlive this object.
  // The work guard keeps run() from returning while no coroutine is pending, which is the usual
  // state between two calls of run().
  explicit LoopIn(const Namespace& ns) : work_(asio::make_work_guard(loop_)) {
    thread_ = std::thread([this, &ns] {
      if (enter(ns)) loop_.run();
    });
  }
  // stop() makes the loop return even if timers or reads are still pending, and the join must come
  // before the members go, as the thread is using loop_ until then.
  ~LoopIn() {
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  // Blocks the calling thread until the coroutine has finished on the loop's thread, and rethrows
  // here what it threw. Called from the loop's own thread it would wait for itself for ever. The
  // tests read the mapper's state through this, so those reads happen on the thread that also
  // changes it.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(loop_, std::move(task), asio::use_future).get();
  }
  asio::any_io_executor executor() { return loop_.get_executor(); }

 private:
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The port is turned to network order, but the address bytes are copied as they are, since they
// are already in that order. Four bytes are taken, so this is for IPv4 endpoints; endpoint_of is
// the way back.
sockaddr_in sockaddr_of(const net::Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  std::memcpy(&a.sin_addr, e.ip.bytes.data(), 4);
  return a;
}

net::Endpoint endpoint_of(const sockaddr_in& a) {
  std::array<std::uint8_t, 4> ip{};
  std::memcpy(ip.data(), &a.sin_addr, 4);
  return net::Endpoint::v4(ip, ntohs(a.sin_port));
}

void set_timeout(int fd, std::chrono::milliseconds t) {
  // Splits the time into whole seconds and the rest in microseconds, as tv_usec must stay below a
  // million: 3 s gives {3, 0} and 50 ms gives {0, 50000}.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A UDP socket of the client, as the ICE agent's: the base that is mapped.
struct BaseSocket {
  int fd = -1;
  net::Endpoint local;
  explicit BaseSocket(const Namespace& client) {
    // A socket belongs to the namespace it was created in, whichever thread uses it later. That is
    // why only the creation happens inside, while carries_both_ways reads and writes fd from a
    // thread that never enters the client.
    client.inside([this] {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      // Port 0 lets the kernel choose a free port, and getsockname reads back which one. `local`
      // is filled in only when both calls succeed; it is the internal endpoint the mapper is then
      // asked to map.
      auto at = sockaddr_of(net::Endpoint::parse(std::string(kClient) + ":0").value());
      socklen_t len = sizeof at;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
        local = endpoint_of(at);
      }
    });
  }
  ~BaseSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// The outside sends to `external`; the base answers whoever wrote. True when the answer came
// back to the outside from `external` itself: the mapping carries datagrams both ways.
bool carries_both_ways(const Namespace& outside, const BaseSocket& base, const net::Endpoint& external) {
  // The base is already bound, so a ping that arrives before this thread reaches recvfrom waits in
  // the socket's queue. Both sides give up after 3 s, which is what lets the join below return
  // when the mapping carries nothing.
  std::thread answer([&] {
    set_timeout(base.fd, 3s);
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(base.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Echoes to the sender as the base saw it, so the datagram takes the way back through the
    // router.
    if (n > 0) (void)::sendto(base.fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  bool ok = false;
  outside.inside([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    set_timeout(fd, 3s);
    const auto to = sockaddr_of(external);
    const char ping[] = "ping through the mapping";
    (void)::sendto(fd, ping, sizeof ping, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Three things must hold: the full length (25 bytes, with the terminating zero), the same
    // content, and `external` as the source. The last matters behind a symmetric NAT, where a flow
    // without the mapping would leave from some other port; an echo from there does not count.
    ok = n == static_cast<ssize_t>(sizeof ping) && std::memcmp(buf, ping, sizeof ping) == 0 && endpoint_of(from) == external;
    ::close(fd);
  });
  answer.join();
  return ok;
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test body. The tests put it first, so a machine without the daemon makes no
// namespaces.
#define SKIP_WITHOUT_MINIUPNPD()                                     \
  if (const auto why = nat::why_no_miniupnpd(); !why.empty()) {      \
    GTEST_SKIP() << why;                                             \
  }

const net::IpAddress kWan = net::IpAddress::parse(kRouterWan).value();
// A named context: g++ 12 mishandles temporaries in a co_await's expression.
const Context forever = Context::background();

// Shorter budgets than the product's would still pass on a LAN of namespaces; the product's
// own are what is proved here.
PortMapperConfig mapper_config(const BaseSocket& base) {
  // The fields not named here keep PortMapperConfig's defaults, timings included, so the tests
  // that use this run with the real budgets.
  return {.base = base.local, .log = Logger(Level::debug)};
}

// For the false routers: what is proved there is what is taken, not how long asking lasts.
PortMapperConfig quick_config(const BaseSocket& base) {
  // Starts from the same base and logger and then shortens only timings, so what the mapper
  // accepts or rejects is decided by the same settings as in the other tests.
  auto config = mapper_config(base);
  config.timing.first_retransmit = 50ms;
  config.timing.max_sends = 2;
  config.upnp_timing.discovery_wait = 400ms;
  config.upnp_timing.resend_after = 100ms;
  return config;
}

// The mapper takes no part here. If this test fails, the namespaces, the daemon or its firewall
// rules are at fault, and failures of the mapper tests below say little until it passes.
TEST(PortmapLab, MiniupncProvesTheRouter) {
  SKIP_WITHOUT_MINIUPNPD();
  Topology lab("prove");
  ASSERT_TRUE(lab.ready());
  nat::MiniUpnpd miniupnpd(lab.router(), lab.dir(), {});
  ASSERT_TRUE(miniupnpd.ready()) << miniupnpd.log();

  // Two sockets, hence two internal ports, so that the UPnP and the NAT-PMP mapping cannot stand
  // in for each other when traffic is checked.
  BaseSocket by_upnp(lab.client()), by_natpmp(lab.client());
  const auto up = std::to_string(by_upnp.local.port), np = std::to_string(by_natpmp.local.port);
  // The same number is asked for inside and outside, which is why the check below can expect kWan
  // with the socket's own port. `timeout 10` keeps a client that gets no answer from hanging the
  // test.
  const auto added = lab.client().exec("timeout 10 upnpc -e parlox-lab -a " + std::string(kClient) + " " + up + " " + up + " UDP");
  ASSERT_TRUE(added.ok) << added.output;
  EXPECT_TRUE(carries_both_ways(lab.outside(), by_upnp, {kWan, by_upnp.local.port})) << miniupnpd.log();
  const auto mapped = lab.client().exec("timeout 10 natpmpc -g " + std::string(kRouterLan) + " -a " + np + " " + np + " udp 60");
  ASSERT_TRUE(mapped.ok) << mapped.output;
  EXPECT_TRUE(carries_both_ways(lab.outside(), by_natpmp, {kWan, by_natpmp.local.port})) << miniupnpd.log();

  EXPECT_TRUE(lab.client().exec("timeout 10 upnpc -d " + up + " UDP").ok);
  // In NAT-PMP a request with lifetime 0 deletes the mapping; the 60 above asked for one of 60
  // seconds.
  EXPECT_TRUE(lab.client().exec("timeout 10 natpmpc -g " + std::string(kRouterLan) + " -a " + np + " " + np + " udp 0").ok);
  // Empty only if both deletes took effect, as each protocol had added a redirection of its own.
  EXPECT_EQ(miniupnpd.redirections(), "");
}

struct MappingCase {
  std::string name;
  nat::MiniUpnpdSetup router;
  Protocol expected;
  // The last two cases of the suite give the router the same setup, {.upnp = false, .natpmp =
  // true}, and differ only in this flag and the protocol expected. It is the mapper's choice that
  // is tested there, not the router's.
  bool ask_pcp = true;  // off: NAT-PMP is what maps on a router that speaks both
};

// GoogleTest finds this by argument lookup and prints the name in reports; without it a failing
// case would appear as a dump of the struct's bytes.
void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name; }

class PortmapLabMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(PortmapLabMapping, MapsCarriesAndDeletes) {
  SKIP_WITHOUT_MINIUPNPD();
  // The case's name is also the tag of the namespaces, so it has to be usable in a namespace name
  // as well as in a test name.
  Topology lab(GetParam().name);
  ASSERT_TRUE(lab.ready());
  nat::MiniUpnpd miniupnpd(lab.router(), lab.dir(), GetParam().router);
  ASSERT_TRUE(miniupnpd.ready()) << miniupnpd.log();
  BaseSocket base(lab.client());
  LoopIn loop(lab.client());

  // The coroutine refers to its lambda's captures after it is first suspended. The lambda is a
  // temporary that lives to the end of this statement, and run() does not return before the
  // coroutine is done, so the captures stay valid. A version that did not block would need the
  // lambda kept elsewhere.
  auto mapper = loop.run([&]() -> asio::awaitable<std::shared_ptr<PortMapper>> {
    auto config = mapper_config(base);
    config.pcp = GetParam().ask_pcp;
    // The mapper gets the loop's executor, whose thread has entered the client's namespace;
    // sockets opened there belong to the client and reach the router over the lab's LAN.
    auto m = PortMapper::start(co_await asio::this_coro::executor, config);
    // mapping() is read only after this wait, since before it an empty mapping could just mean
    // that the answers are still on their way.
    co_await m->wait_settled(forever);
    co_return m;
  }());
  const auto mapping = loop.run([&]() -> asio::awaitable<std::optional<Mapping>> { co_return mapper->mapping(); }());
  // What is streamed into an assertion is evaluated only when it fails, so the extra trip through
  // the loop for the reasons costs nothing in a passing run.
  ASSERT_TRUE(mapping) << loop.run([&]() -> asio::awaitable<std::string> { co_return mapper->why_none(); }())
                       << "\n" << miniupnpd.log();
  EXPECT_EQ(mapping->protocol, GetParam().expected);
  EXPECT_EQ(mapping->external.ip, kWan);
  // Asks the router's side too: a mapping the client believes in but the daemon never installed
  // would fail here.
  EXPECT_NE(miniupnpd.redirections(), "");
  EXPECT_TRUE(carries_both_ways(lab.outside(), base, mapping->external)) << miniupnpd.log();

  // The close is awaited before the redirections are read again, so the daemon must have handled
  // the delete by the time close() completes.
  loop.run([&]() -> asio::awaitable<void> { co_await mapper->close(); }());
  EXPECT_EQ(miniupnpd.redirections(), "") << miniupnpd.log();
}

INSTANTIATE_TEST_SUITE_P(
    Routers, PortmapLabMapping,
    ::testing::Values(MappingCase{"upnp", {.upnp = true, .natpmp = false}, Protocol::upnp},
                      MappingCase{"upnp_v1", {.upnp = true, .natpmp = false, .igd_v1 = true}, Protocol::upnp},
                      MappingCase{"pcp", {.upnp = false, .natpmp = true}, Protocol::pcp},
                      MappingCase{"natpmp", {.upnp = false, .natpmp = true}, Protocol::natpmp, false}),
    [](const auto& info) { return info.param.name; });

TEST(PortmapLab, RefusingRouterGivesNoMappingWithinTheBudget) {
  SKIP_WITHOUT_MINIUPNPD();
  Topology lab("refuse");
  ASSERT_TRUE(lab.ready());
  nat::MiniUpnpd miniupnpd(lab.router(), lab.dir(), {.refusing = true});
  ASSERT_TRUE(miniupnpd.ready()) << miniupnpd.log();
  BaseSocket base(lab.client());
  LoopIn loop(lab.client());
  const auto config = mapper_config(base);
  // Taken before the mapper starts and used only in the failure message. No bound on the elapsed
  // time is asserted, so a slow machine cannot fail the test by it.
  const auto started = std::chrono::steady_clock::now();
  auto mapper = loop.run([&]() -> asio::awaitable<std::shared_ptr<PortMapper>> {
    auto m = PortMapper::start(co_await asio::this_coro::executor, config);
    co_await m->wait_settled(forever);
    co_return m;
  }());
  // The budget, not the end of the asks, ended the wait: PCP and NAT-PMP were still asking
  // (their last try ends 3.75 s in). That holds however slowly the machine runs.
  const auto waited = std::chrono::steady_clock::now() - started;
  // Read right after settling, while asks are still open. Sends at 0, 250, 750 and 1750 ms, the
  // last followed by a wait of 2000 ms, give the 3.75 s named above.
  const auto at_settle = loop.run([&]() -> asio::awaitable<std::string> { co_return mapper->why_none(); }());
  EXPECT_NE(at_settle.find("PCP: no answer yet"), std::string::npos)
      << at_settle << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_FALSE(loop.run([&]() -> asio::awaitable<std::optional<Mapping>> { co_return mapper->mapping(); }()));
  // Looking for any port it may grant, miniupnpd walks every port in turn and answers
  // nothing meanwhile, not even discovery: each way ends without a mapping.
  loop.run([&]() -> asio::awaitable<void> { co_await mapper->wait_answered(forever); }());
  EXPECT_FALSE(loop.run([&]() -> asio::awaitable<std::optional<Mapping>> { co_return mapper->mapping(); }()));
  const auto why = loop.run([&]() -> asio::awaitable<std::string> { co_return mapper->why_none(); }());
  // The same phrase that had to be present at settling must now be gone: each way has ended with a
  // final reason and none is still pending.
  EXPECT_EQ(why.find("no answer yet"), std::string::npos) << why;
  loop.run([&]() -> asio::awaitable<void> { co_await mapper->close(); }());
  // With the daemon stopped, it can no longer add a redirection after the check that follows.
  miniupnpd.stop();
  EXPECT_EQ(miniupnpd.redirections(), "");
}

// A router of the test's own in the router's namespace: SSDP answers it is told to give,
// and a PCP server that answers with a nonce not the client's.
class FalseRouter {
 public:
  // Both threads keep a reference to `router` and use this object's members, so the namespace must
  // outlive the object, and the destructor joins both before any member goes.
  FalseRouter(const Namespace& router, std::string ssdp_answer) : answer_(std::move(ssdp_answer)) {
    ssdp_ = std::thread([this, &router] {
      if (!enter(router)) return;
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      // The address stays zero, which binds to all addresses. Bound to the LAN address alone, the
      // socket would not receive datagrams sent to the multicast group. The group is joined on the
      // interface that holds kRouterLan, where the client's searches arrive.
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(1900);
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      ip_mreq group{};
      ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
      ::inet_pton(AF_INET, kRouterLan, &group.imr_interface);
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
      serve(fd, [this](std::string_view) { return answer_; });
    });
    pcp_ = std::thread([this, &router] {
      if (!enter(router)) return;
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      // Bound to the gateway's own address and PCP's port, so the reply's source is what the
      // client expects and cannot be the reason it is dropped.
      auto at = sockaddr_of(net::Endpoint::parse(std::string(kRouterLan) + ":5351").value());
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      serve(fd, [](std::string_view request) -> std::string {
        auto r = pcp::MapRequest::parse({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
        // An empty string tells serve() to send nothing, so a request that does not parse as a PCP
        // map request stays unanswered.
        if (!r) return {};
        auto nonce = r->nonce;
        // XOR with a value other than zero always changes the byte, so this can never be the
        // client's nonce by chance. The rest of the reply is plausible: success, the lifetime and
        // port asked for, a public address. Only the nonce is left as a reason to refuse it.
        nonce[11] ^= 0x5a;
        const auto out = pcp::Response{pcp::Opcode::map, pcp::ResultCode::success, r->lifetime, 100,
                                       pcp::MapAnswer{nonce, r->protocol, r->internal_port, {kWan, 40404}}}
                             .emit();
        return std::string(out.begin(), out.end());
      });
    });
  }
  ~FalseRouter() {
    // Each thread sees the flag after its receive times out, at most about 50 ms later, and closes
    // its own socket before it ends.
    stop_ = true;
    ssdp_.join();
    pcp_.join();
  }
  int ssdp_requests() const { return ssdp_requests_; }

 private:
  template <class F>
  void serve(int fd, F answer_to) {
    // Without this timeout recvfrom would block on a quiet network and stop_ would never be looked
    // at, so the destructor's join would hang.
    set_timeout(fd, 50ms);
    char buf[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const auto reply = answer_to(std::string_view(buf, static_cast<size_t>(n)));
      // Counted before the reply goes out, so a client that has the answer is already in the
      // count. Only searches count, because the PCP thread runs this same loop.
      if (std::string_view(buf, static_cast<size_t>(n)).starts_with("M-SEARCH")) ++ssdp_requests_;
      if (!reply.empty()) (void)::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(fd);
  }

  std::string answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ssdp_requests_{0};
  std::thread ssdp_, pcp_;
};

std::string description_with_control(const std::string& control) {
  // The service sits two embedded devices below the root, as in a real gateway's description, so
  // the client has to descend to find it. `control` goes in without escaping and must hold no XML
  // special characters.
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceList><device>"
         "<deviceList><device><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>" +
         control + "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
}

std::unique_ptr<lab::HttpServer> server_in(const Namespace& ns, const std::string& address, lab::Handler handler) {
  std::unique_ptr<lab::HttpServer> server;
  // Built inside the namespace so that the listening socket belongs to it; the same port 5000 can
  // then be used on the router and on the outside at once.
  ns.inside([&] { server = std::make_unique<lab::HttpServer>(std::nullopt, 5000, address); });
  server->fallback(std::move(handler));
  return server;
}

TEST(PortmapLab, FalseRoutersMapNothing) {
  SKIP_WITHOUT_MINIUPNPD();
  Topology lab("false");
  ASSERT_TRUE(lab.ready());
  // What the client must never fetch: a valid description and service outside the LAN.
  auto elsewhere = server_in(lab.outside(), kOutside, [](const lab::RecordedRequest&) {
    return lab::Reply::text(200, description_with_control("/ctl"));
  });
  // `location` goes into the SSDP answer, `description` is what the router's web server returns,
  // and `why` is a piece of text that must occur in the mapper's reasons.
  struct Case {
    std::string name;
    std::string location;
    lab::Reply description;
    std::string why;
  };
  const std::string here = std::string("http://") + kRouterLan + ":5000/rootDesc.xml";
  // The oversized case is a valid description followed by kMaxBody spaces, so it passes the limit
  // by exactly the length of the description and only its size is wrong. The malformed one breaks
  // off inside a tag. The last one is well formed and fetched from the right place, but its
  // control URL leads outside.
  const std::vector<Case> cases{
      {"an SSDP answer pointing elsewhere", std::string("http://") + kOutside + ":5000/rootDesc.xml", lab::Reply::empty(404),
       "is not on the answering router"},
      {"an oversized description", here,
       lab::Reply::text(200, description_with_control("/ctl") + std::string(igd::kMaxBody, ' ')), "description over"},
      {"a malformed description", here, lab::Reply::text(200, "<root><device><serviceList><service><serv"),
       "names no WAN connection service"},
      {"a control URL elsewhere", here,
       lab::Reply::text(200, description_with_control(std::string("http://") + kOutside + ":5000/ctl")),
       "is not on the router"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before the mapper starts, with the headers closed by an empty line. Like the web
    // server below it is made anew for each case, so its request count starts at zero.
    FalseRouter router(lab.router(), "HTTP/1.1 200 OK\r\nST: " + std::string(ssdp::kIgd1) + "\r\nLOCATION: " + c.location +
                                         "\r\n\r\n");
    auto described = server_in(lab.router(), kRouterLan, [&](const lab::RecordedRequest&) { return c.description; });
    BaseSocket base(lab.client());
    LoopIn loop(lab.client());
    auto mapper = loop.run([&]() -> asio::awaitable<std::shared_ptr<PortMapper>> {
      auto m = PortMapper::start(co_await asio::this_coro::executor, quick_config(base));
      co_await m->wait_settled(forever);
      // Whatever the ways still do after the budget, they end with no mapping.
      co_await m->wait_answered(forever);
      co_return m;
    }());
    // Guards against an empty success: with no search sent, no mapping would come of it either,
    // and the case would prove nothing.
    EXPECT_GT(router.ssdp_requests(), 0);
    EXPECT_FALSE(loop.run([&]() -> asio::awaitable<std::optional<Mapping>> { co_return mapper->mapping(); }()));
    const auto why = loop.run([&]() -> asio::awaitable<std::string> { co_return mapper->why_none(); }());
    // No mapping could have many causes; the text ties the result to the defect this case planted.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // The PCP answer with another nonce was dropped, not taken.
    EXPECT_GT(loop.run([&]() -> asio::awaitable<std::uint64_t> { co_return mapper->drops().wrong_nonce; }()), 0u);
    loop.run([&]() -> asio::awaitable<void> { co_await mapper->close(); }());
    described->stop();
  }
  // Checked once after the loop, so it covers both the location and the control URL that pointed
  // there. Element 0 is read only when the expectation fails, and then the list is not empty.
  EXPECT_TRUE(elsewhere->requests().empty()) << "fetched from outside the LAN: " << elsewhere->requests()[0].target;
}

}  // namespace
}  // namespace parlox::portmap
