#include "netstack/core.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <cstring>
#include <optional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string>

#include "base/fatal.hpp"
#include "netstack/stack.hpp"

#include "lwip/init.h"
#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

namespace parlox::netstack {
namespace {

std::uint32_t monotonic_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Kinds of input fault told apart; the texts are lwIP's, a fixed set of a few dozen, and
// any beyond this count together under the last.
constexpr std::size_t kInputFaultKinds = 64;

struct CoreState {
  bool initialised = false;
  int users = 0;
  std::optional<asio::any_io_executor> executor;
  std::unique_ptr<asio::steady_timer> timer;
  // When the timer is due; max when idle.
  std::chrono::steady_clock::time_point armed = std::chrono::steady_clock::time_point::max();
  MillisecondClock clock = monotonic_ms;
  // TCP's deferred output: whether a flush is posted, and for which binding of the core (a
  // flush left in a loop that was never run again must not hold up the next one).
  bool flush_posted = false;
  std::uint64_t binding = 0;
  // The stack lwIP works for now (StackScope), and the input faults by kind.
  Stack* current_stack = nullptr;
  std::array<InputFaultCount, kInputFaultKinds> faults{};
  std::size_t fault_kinds = 0;
};

CoreState& state() {
  static CoreState s;
  return s;
}

void arm(std::chrono::milliseconds delay);

void on_timer(const boost::system::error_code& ec) {
  if (ec) return;
  CoreState& s = state();
  s.armed = std::chrono::steady_clock::time_point::max();
  core::run_timers();
}

void arm(std::chrono::milliseconds delay) {
  CoreState& s = state();
  if (!s.timer) return;
  const auto at = std::chrono::steady_clock::now() + delay;
  if (at >= s.armed) return;
  s.armed = at;
  s.timer->expires_at(at);
  s.timer->async_wait(on_timer);
}

void count_input_fault(const char* what) {
  CoreState& s = state();
  for (std::size_t i = 0; i < s.fault_kinds; ++i) {
    if (s.faults[i].what == what) {
      ++s.faults[i].count;
      return;
    }
  }
  if (s.fault_kinds < kInputFaultKinds) {
    s.faults[s.fault_kinds++] = {what, 1};
  } else {
    ++s.faults.back().count;
  }
}

}  // namespace

std::vector<InputFaultCount> input_faults() {
  const CoreState& s = state();
  return {s.faults.begin(), s.faults.begin() + static_cast<std::ptrdiff_t>(s.fault_kinds)};
}

void set_clock(MillisecondClock clock) {
  CoreState& s = state();
  s.clock = clock ? std::move(clock) : MillisecondClock(monotonic_ms);
  // Pending timeouts were set by the old clock: they keep their order and spacing, and
  // the first is due now by the new one.
  if (s.initialised) sys_restart_timeouts();
}

namespace core {

Result<> acquire(const asio::any_io_executor& executor) {
  CoreState& s = state();
  if (s.users > 0 && s.executor && *s.executor != executor) {
    return fail_with("the userspace stack runs on another event loop in this process");
  }
  if (!s.initialised) {
    lwip_init();
    s.initialised = true;
  }
  if (s.users++ == 0) {
    ++s.binding;
    s.flush_posted = false;
    s.executor = executor;
    s.timer = std::make_unique<asio::steady_timer>(executor);
    s.armed = std::chrono::steady_clock::time_point::max();
  }
  return {};
}

void release() {
  CoreState& s = state();
  if (s.users == 0 || --s.users > 0) return;
  s.timer.reset();
  s.executor.reset();
  s.armed = std::chrono::steady_clock::time_point::max();
}

void reschedule() {
  const std::uint32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  arm(std::chrono::milliseconds(sleep));
}

void run_timers() {
  sys_check_timeouts();
  reschedule();
}

StackScope::StackScope(Stack* stack) : previous_(std::exchange(state().current_stack, stack)) {}
StackScope::~StackScope() { state().current_stack = previous_; }

}  // namespace core
}  // namespace parlox::netstack

// What lwIP asks of its platform.
extern "C" {

u32_t sys_now(void) { return parlox::netstack::state().clock(); }

// tcp_input has left its output for later. The flush goes behind whatever the loop has
// queued: the tunnel's reader takes every datagram already waiting before it lets the
// loop run, so one flush answers the whole burst.
void parlox_lwip_output_deferred(void) {
  auto& s = parlox::netstack::state();
  if (s.flush_posted || !s.executor) return;
  s.flush_posted = true;
  boost::asio::post(*s.executor, [binding = s.binding] {
    auto& now = parlox::netstack::state();
    if (now.binding != binding) return;
    now.flush_posted = false;
    tcp_output_deferred();
    parlox::netstack::core::reschedule();
  });
}

std::uint32_t parlox_lwip_rand(void) {
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) parlox::fatal("no random bytes for lwIP");
  return value;
}

// A broken invariant of lwIP's own: nothing in the process can be trusted to go on.
void parlox_lwip_assert(const char* message, const char* file, int line) {
  parlox::fatal(std::string("lwIP assertion failed: ") + message + " at " + file + ":" + std::to_string(line));
}

void parlox_lwip_input_fault(const char* what, const char* file, int line) {
  using namespace parlox::netstack;
  // The texts are literals: the same check always hands the same pointer.
  count_input_fault(what);
  if (Stack* stack = state().current_stack) stack->note_input_fault(what, file, line);
}

// RFC 6528: ISN = M + F(local address and port, remote address and port, secret), M a
// clock ticking every 4 microseconds, F a keyed hash (HMAC-SHA-256 here, its first four
// bytes). The clock is the real one even when tests drive lwIP's: only its steady climb
// between two connections of the same addresses matters.
u32_t parlox_lwip_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port) {
  static const auto secret = [] {
    std::array<unsigned char, 32> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      parlox::fatal("no random bytes for TCP's sequence numbers");
    }
    return key;
  }();
  // Address family, both addresses in full (16 bytes each) and both ports.
  std::array<unsigned char, 1 + 16 + 2 + 16 + 2> tuple{};
  tuple[0] = static_cast<unsigned char>(IP_GET_TYPE(local_ip));
  const auto put_address = [&](std::size_t at, const ip_addr_t* a) {
    if (IP_IS_V6(a)) {
      std::memcpy(&tuple[at], ip_2_ip6(a)->addr, 16);
    } else {
      std::memcpy(&tuple[at], &ip_2_ip4(a)->addr, 4);
    }
  };
  put_address(1, local_ip);
  tuple[17] = static_cast<unsigned char>(local_port >> 8);
  tuple[18] = static_cast<unsigned char>(local_port);
  put_address(19, remote_ip);
  tuple[35] = static_cast<unsigned char>(remote_port >> 8);
  tuple[36] = static_cast<unsigned char>(remote_port);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), tuple.data(), tuple.size(), digest.data(),
           &digest_len) == nullptr) {
    parlox::fatal("HMAC-SHA-256 failed for a TCP sequence number");
  }
  u32_t hash = 0;
  std::memcpy(&hash, digest.data(), sizeof hash);
  using namespace std::chrono;
  const auto ticks = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 4;
  return static_cast<u32_t>(ticks) + hash;
}

// Each stack's interface owns its addresses, and what a stack sends carries one of them
// as its source: the interface that holds the source address is the way out. With one
// interface, everything goes through it.
struct netif* parlox_lwip_route4(const ip4_addr_t* src, const ip4_addr_t*) {
  struct netif* only = nullptr;
  int count = 0;
  struct netif* netif;
  NETIF_FOREACH(netif) {
    if (!netif_is_up(netif)) continue;
    ++count;
    only = netif;
    if (src != nullptr && ip4_addr_cmp(src, netif_ip4_addr(netif))) return netif;
  }
  return count == 1 ? only : nullptr;
}

struct netif* parlox_lwip_route6(const ip6_addr_t* src, const ip6_addr_t*) {
  struct netif* only = nullptr;
  int count = 0;
  struct netif* netif;
  NETIF_FOREACH(netif) {
    if (!netif_is_up(netif)) continue;
    ++count;
    only = netif;
    if (src == nullptr) continue;
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
      if (ip6_addr_isvalid(netif_ip6_addr_state(netif, i)) && ip6_addr_cmp_zoneless(src, netif_ip6_addr(netif, i))) {
        return netif;
      }
    }
  }
  return count == 1 ? only : nullptr;
}
}
