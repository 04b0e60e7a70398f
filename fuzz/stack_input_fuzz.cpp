// One userspace stack, as a tunnel has it, and a far end that the input plays: a TCP
// connection the stack dialed (as the forwarder does) and one it accepted, each with data in
// flight both ways, then whatever the input makes of them: segments with any flags,
// sequence and acknowledgement numbers around the windows (and half the sequence space
// away), windows of zero and a few bytes, urgent pointers, any options (SACK blocks about
// what is in flight among them); bursts in order that fill the window of a stack whose
// application does not read; overlapping IPv4 and IPv6 fragments; ICMP errors about the
// connections; IPv6 extension headers and IPv4 options; raw packets and UDP datagrams; the
// application writing, reading and closing; lwIP's clock moving in small and large steps.
//
// What must hold whatever the input: no crash and no sanitizer report; no input fault
// (a check our lwIP patches put where lwIP asserted: the stack survives it, but every way
// we know of reaching one is mended at its root, so one met here is a new way to look
// at); and once the stack is closed and what lwIP keeps after a close (TIME-WAIT,
// fragments waiting) has gone, lwIP's heap and pools are back where they were before
// the input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "input.hpp"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "netstack/core.hpp"
#include "netstack/far_end.hpp"
#include "netstack/stack.hpp"

namespace asio = boost::asio;
namespace fe = parlox::netstack::testing::far_end;
using parlox::fuzz::Input;
using parlox::netstack::Stack;
using parlox::netstack::TcpConn;

namespace {

constexpr int kMaxSteps = 300;
constexpr std::uint16_t kHostPort = 47989;     // where the stack dials, as the forwarder does
constexpr std::uint16_t kListenPort = 48010;   // where the stack listens
constexpr std::uint16_t kUdpPort = 47998;
constexpr std::uint16_t kFarEndPort = 40000;   // the far end's port for the accepted connection
constexpr std::size_t kMaxWrite = 64 * 1024;

std::uint32_t now_ms = 1000;

const asio::ip::address kStack4 = asio::ip::make_address("10.7.0.2");
const asio::ip::address kFar4 = asio::ip::make_address("10.7.0.1");
const asio::ip::address kStack6 = asio::ip::make_address("fd00::2");
const asio::ip::address kFar6 = asio::ip::make_address("fd00::1");

std::uint64_t input_faults_so_far() {
  std::uint64_t total = 0;
  for (const auto& fault : parlox::netstack::input_faults()) total += fault.count;
  return total;
}

// What lwIP's allocator holds now: the heap's bytes, then each pool's elements.
std::vector<std::size_t> lwip_in_use() {
  std::vector<std::size_t> used;
#if LWIP_STATS && MEM_STATS && MEMP_STATS
  used.push_back(lwip_stats.mem.used);
  for (int i = 0; i < MEMP_MAX; ++i) used.push_back(lwip_stats.memp[i]->used);
#endif
  return used;
}

// Frees what lwIP keeps of closed connections and of fragments that never completed, as
// its timers would in time.
void let_lwip_forget() {
  for (struct tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs, &tcp_bound_pcbs}) {
    while (*list != nullptr) tcp_abort(*list);
  }
  for (int i = 0; i <= std::max(IP_REASS_MAXAGE, IPV6_REASS_MAXAGE); ++i) {
    ip_reass_tmr();
    ip6_reass_tmr();
  }
  // TCP's timer holds a timeout while it runs, and stops once it finds no connection.
  now_ms += 2 * TCP_TMR_INTERVAL;
  parlox::netstack::core::run_timers();
}

struct Conn {
  TcpConn conn;
  bool up = false;
  fe::Endpoint stack_end;
  fe::Endpoint far_end;
  std::uint32_t far_next = 0;    // the far end's next sequence number
  std::uint32_t stack_una = 0;   // the stack's oldest byte the far end has not acknowledged
  std::uint32_t stack_next = 0;  // past the stack's highest sequence number sent
  // One write and one read at a time, as a connection allows.
  bool writing = false;
  bool reading = false;
};

class Harness {
 public:
  explicit Harness(Input& in) : in_(in), log_(parlox::Level::debug, [](std::string_view) {}) {}

  void run() {
    parlox::netstack::StackOptions options;
    options.addresses = {kStack4, kStack6};
    options.logger = &log_;
    auto made = Stack::create(loop_.get_executor(), options);
    if (!made) std::abort();
    stack_ = std::move(*made);
    stack_->set_reader([this](parlox::net::Bytes p) { on_sent(p); });

    auto listener = stack_->listen_tcp(kListenPort);
    auto udp = stack_->listen_udp(kUdpPort);
    if (!listener || !udp) std::abort();
    conns_.reserve(2);  // tasks hold on to their connection
    open_dialed(in_.flag());
    open_accepted(in_.flag(), *listener);
    put_data_in_flight();

    for (int step = 0; step < kMaxSteps && !in_.empty(); ++step) {
      do_step(*udp);
      // Mostly the loop runs what the step left (the output deferred to after a burst)
      // before the next; sometimes the next step, a timer's tick say, comes first.
      if (in_.u8() % 8 != 0) settle();
    }

    for (auto& c : conns_) c.conn.close();
    listener->close();
    udp->close();
    stack_->close();
    settle();
  }

 private:
  // Runs what is ready on the loop: the stack's deferred output, the tasks it woke.
  void settle() {
    for (int i = 0; i < 16 && loop_.poll() > 0; ++i) {
    }
    loop_.restart();
  }

  void on_sent(parlox::net::Bytes p) {
    const auto seen = fe::parse_tcp(p);
    if (!seen) return;
    for (auto& c : conns_) {
      if (seen->from.port != c.stack_end.port || seen->to.port != c.far_end.port) continue;
      const std::uint32_t end = seen->seq + seen->length();
      if (static_cast<std::int32_t>(end - c.stack_next) > 0) c.stack_next = end;
    }
    if ((seen->flags & fe::kSyn) && (seen->flags & fe::kAck) && pending_syn_ack_) *pending_syn_ack_ = *seen;
    if ((seen->flags & fe::kSyn) && !(seen->flags & fe::kAck)) last_syn_ = *seen;
  }

  void deliver(const fe::Bytes& packet) { (void)stack_->write(packet); }

  void send(Conn& c, const fe::Segment& s) { deliver(fe::tcp_packet(c.far_end, c.stack_end, s)); }

  void append_mss(fe::Bytes& o) {
    const std::uint16_t mss = in_.u16();
    o.insert(o.end(), {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)});
  }

  // Options as a SYN might carry them: each of MSS, window scale and SACK-permitted, or not.
  fe::Bytes syn_options() {
    fe::Bytes o;
    if (in_.flag()) append_mss(o);
    if (in_.flag()) o.insert(o.end(), {1, 3, 3, in_.u8()});
    if (in_.flag()) o.insert(o.end(), {4, 2});
    if (in_.flag()) {
      const auto junk = in_.bytes(12);
      o.insert(o.end(), junk.begin(), junk.end());
    }
    return o;
  }

  std::uint16_t window() {
    switch (in_.u8() % 6) {
      case 0: return 0;
      case 1: return 1;
      case 2: return static_cast<std::uint16_t>(2 + in_.u8() % 8);
      case 3: return in_.u8();
      case 4: return in_.u16();
      default: return 65535;
    }
  }

  void open_dialed(bool v6) {
    Conn c;
    c.far_end = {v6 ? kFar6 : kFar4, kHostPort};
    auto dialed = std::make_shared<std::optional<parlox::Result<TcpConn>>>();
    asio::co_spawn(loop_, [this, dialed, to = c.far_end]() -> asio::awaitable<void> {
      dialed->emplace(co_await stack_->dial_tcp(parlox::Context::background(), {to.address, to.port}));
    }, asio::detached);
    settle();
    if (!last_syn_) return;
    c.stack_end = last_syn_->from;
    c.stack_una = c.stack_next = last_syn_->seq + 1;
    c.far_next = in_.u32();
    send(c, {.seq = c.far_next, .ack = c.stack_una, .flags = fe::kSyn | fe::kAck, .window = window(),
             .options = syn_options()});
    c.far_next += 1;
    settle();
    if (!dialed->has_value() || !dialed->value()) return;
    c.conn = std::move(dialed->value().value());
    c.up = true;
    conns_.push_back(std::move(c));
  }

  void open_accepted(bool v6, parlox::netstack::TcpListener& listener) {
    Conn c;
    c.far_end = {v6 ? kFar6 : kFar4, kFarEndPort};
    c.stack_end = {v6 ? kStack6 : kStack4, kListenPort};
    c.far_next = in_.u32();
    std::optional<fe::Seen> syn_ack;
    pending_syn_ack_ = &syn_ack;
    send(c, {.seq = c.far_next, .flags = fe::kSyn, .window = window(), .options = syn_options()});
    settle();
    pending_syn_ack_ = nullptr;
    if (!syn_ack) return;
    c.far_next += 1;
    c.stack_una = c.stack_next = syn_ack->seq + 1;
    send(c, {.seq = c.far_next, .ack = c.stack_una, .flags = fe::kAck, .window = window()});
    auto accepted = std::make_shared<std::optional<parlox::Result<TcpConn>>>();
    asio::co_spawn(loop_, [accepted, &listener]() -> asio::awaitable<void> {
      accepted->emplace(co_await listener.accept());
    }, asio::detached);
    settle();
    if (!accepted->has_value() || !accepted->value()) return;
    c.conn = std::move(accepted->value().value());
    c.up = true;
    conns_.push_back(std::move(c));
  }

  void put_data_in_flight() {
    for (auto& c : conns_) {
      write(c, 1 + in_.u16() % kMaxWrite);
      const auto n = in_.u16() % 4000;
      send(c, {.seq = c.far_next, .ack = c.stack_una, .flags = fe::kAck, .window = 65535, .payload = fe::Bytes(n, 'h')});
      c.far_next += n;
    }
    settle();
  }

  void write(Conn& c, std::size_t n) {
    if (c.writing) return;
    c.writing = true;
    asio::co_spawn(loop_, [&c, data = fe::Bytes(n, 'w')]() -> asio::awaitable<void> {
      (void)co_await c.conn.write(data);
      c.writing = false;
    }, asio::detached);
  }

  void read(Conn& c) {
    if (c.reading) return;
    c.reading = true;
    asio::co_spawn(loop_, [&c, size = 1 + in_.u16()]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(size);
      (void)co_await c.conn.read_some(buffer);
      c.reading = false;
    }, asio::detached);
  }

  // A sequence number of the far end's: the next, near it, half the space away, or any.
  std::uint32_t far_seq(const Conn& c) {
    const auto near = static_cast<std::int16_t>(in_.u16());
    switch (in_.u8() % 5) {
      case 0: return c.far_next;
      case 1: return c.far_next + static_cast<std::uint32_t>(near);
      case 2: return c.far_next + 0x80000000u + static_cast<std::uint32_t>(near % 4);
      case 3: return c.far_next + (in_.u32() & 0x1fffff);
      default: return in_.u32();
    }
  }

  // An acknowledgement number about what the stack sent: its edges, near them, past them.
  std::uint32_t stack_seq(const Conn& c) {
    const auto near = static_cast<std::int16_t>(in_.u16());
    switch (in_.u8() % 6) {
      case 0: return c.stack_una;
      case 1: return c.stack_next;
      case 2: return c.stack_una + (c.stack_next - c.stack_una) / 2 + static_cast<std::uint32_t>(near);
      case 3: return c.stack_next + static_cast<std::uint32_t>(near);
      case 4: return c.stack_una + 0x80000000u + static_cast<std::uint32_t>(near % 4);
      default: return in_.u32();
    }
  }

  fe::Bytes options(const Conn& c) {
    fe::Bytes o;
    const int items = in_.u8() % 5;
    for (int i = 0; i < items; ++i) {
      switch (in_.u8() % 7) {
        case 0: o.push_back(1); break;
        case 1: o.push_back(0); break;
        case 2: append_mss(o); break;
        case 3: o.insert(o.end(), {3, 3, in_.u8()}); break;
        case 4: o.insert(o.end(), {4, 2}); break;
        case 5: {
          const int blocks = 1 + in_.u8() % 4;
          o.insert(o.end(), {5, static_cast<std::uint8_t>(2 + 8 * blocks)});
          for (int b = 0; b < blocks * 2; ++b) {
            const std::uint32_t edge = stack_seq(c);
            for (int shift = 24; shift >= 0; shift -= 8) o.push_back(static_cast<std::uint8_t>(edge >> shift));
          }
          break;
        }
        default: {
          const auto raw = in_.bytes(16);
          o.insert(o.end(), raw.begin(), raw.end());
        }
      }
    }
    return o;
  }

  std::size_t payload_length() {
    switch (in_.u8() % 4) {
      case 0: return 0;
      case 1: return 1 + in_.u8() % 8;
      case 2: return in_.u16() % 1500;
      default: return in_.u16() % 4096;
    }
  }

  fe::Segment crafted(Conn& c) {
    fe::Segment s;
    s.flags = in_.u8();
    s.seq = far_seq(c);
    s.ack = stack_seq(c);
    s.window = window();
    if (in_.flag()) s.urgent = in_.u16();
    s.options = options(c);
    s.payload = fe::Bytes(payload_length(), 'x');
    if (s.seq == c.far_next && in_.flag()) c.far_next += static_cast<std::uint32_t>(s.payload.size());
    if ((s.flags & fe::kAck) && static_cast<std::int32_t>(s.ack - c.stack_una) > 0 &&
        static_cast<std::int32_t>(c.stack_next - s.ack) >= 0) {
      c.stack_una = s.ack;
    }
    return s;
  }

  // The packet of a crafted segment, cut into fragments that may overlap and leave holes,
  // delivered in the order the input picks.
  void fragments(Conn& c) {
    const fe::Bytes tcp = fe::tcp_bytes(c.far_end, c.stack_end, crafted(c));
    const bool v6 = c.far_end.address.is_v6();
    const std::uint32_t id = in_.u8();
    // Up to 64 pieces: past what lwIP keeps of one datagram (IP_REASS_MAX_PBUFS).
    const int count = 2 + in_.u8() % 64;
    std::vector<fe::Bytes> pieces;
    for (int i = 0; i < count; ++i) {
      const std::size_t offset = (in_.pick(tcp.size() / 8 + 1)) * 8;
      std::size_t length = in_.flag() ? tcp.size() - std::min(offset, tcp.size()) : std::size_t{in_.u8()} * 8;
      length = std::min(length, tcp.size() - std::min(offset, tcp.size()));
      // Mostly more to come before the last; the last one may claim more too.
      const bool more = i + 1 < count ? in_.u8() % 4 != 0 : in_.flag();
      fe::Bytes data(tcp.begin() + static_cast<std::ptrdiff_t>(std::min(offset, tcp.size())),
                     tcp.begin() + static_cast<std::ptrdiff_t>(std::min(offset, tcp.size()) + length));
      fe::Bytes packet;
      if (v6) {
        packet = fe::ip_header(c.far_end.address, c.stack_end.address, 44, 8 + data.size());
        fe::Bytes frag(8);
        frag[0] = 6;
        fe::put16(frag, 2, static_cast<std::uint16_t>(offset | (more ? 1 : 0)));
        fe::put32(frag, 4, id);
        packet.insert(packet.end(), frag.begin(), frag.end());
      } else {
        packet = fe::ip_header(c.far_end.address, c.stack_end.address, 6, data.size());
        fe::put16(packet, 4, static_cast<std::uint16_t>(id));
        fe::put16(packet, 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
        fe::put16(packet, 10, 0);
        fe::put16(packet, 10, parlox::testing::internet_checksum(std::span(packet.data(), 20)));
      }
      packet.insert(packet.end(), data.begin(), data.end());
      pieces.push_back(std::move(packet));
    }
    while (!pieces.empty()) {
      const auto i = in_.pick(pieces.size());
      deliver(pieces[i]);
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // A crafted segment behind what the input adds to its IP header: for IPv6 a chain of
  // extension headers (hop-by-hop, routing, destination options, fragment, none-next),
  // each of any length and content; for IPv4 options of any content.
  void with_header_extras(Conn& c) {
    const fe::Bytes tcp = fe::tcp_bytes(c.far_end, c.stack_end, crafted(c));
    fe::Bytes packet;
    if (c.far_end.address.is_v6()) {
      static constexpr std::uint8_t kKinds[] = {0, 43, 60, 44, 59};
      std::vector<std::uint8_t> kinds(1 + in_.u8() % 4);
      for (auto& k : kinds) k = kKinds[in_.u8() % 5];
      // Built from the inside out: each header names the one after it.
      fe::Bytes chain;
      std::uint8_t next = 6;
      for (auto k = kinds.rbegin(); k != kinds.rend(); ++k) {
        fe::Bytes h;
        if (*k == 44) {
          h.resize(8);
          fe::put16(h, 2, in_.u16());
          fe::put32(h, 4, in_.u8());
        } else {
          const std::size_t units = in_.u8() % 4;
          h.resize(8 * (units + 1));
          h[1] = static_cast<std::uint8_t>(units);
          const auto content = in_.bytes(h.size() - 2);
          std::copy(content.begin(), content.end(), h.begin() + 2);
        }
        h[0] = next;
        next = *k;
        chain.insert(chain.begin(), h.begin(), h.end());
      }
      packet = fe::ip_header(c.far_end.address, c.stack_end.address, next, chain.size() + tcp.size());
      packet.insert(packet.end(), chain.begin(), chain.end());
    } else {
      fe::Bytes options = in_.bytes(40);
      options.resize((options.size() + 3) / 4 * 4);
      packet = fe::ip_header(c.far_end.address, c.stack_end.address, 6, options.size() + tcp.size());
      packet.insert(packet.begin() + 20, options.begin(), options.end());
      packet[0] = static_cast<std::uint8_t>(0x40 | (20 + options.size()) / 4);
      fe::put16(packet, 10, 0);
      fe::put16(packet, 10, parlox::testing::internet_checksum(std::span(packet.data(), 20 + options.size())));
    }
    packet.insert(packet.end(), tcp.begin(), tcp.end());
    deliver(packet);
  }

  // An ICMP error that quotes a segment the stack might have sent on `c`.
  void icmp_error(Conn& c) {
    const bool v6 = c.far_end.address.is_v6();
    const fe::Segment quoted{.seq = stack_seq(c), .ack = c.far_next, .flags = fe::kAck};
    fe::Bytes inner = fe::tcp_packet(c.stack_end, c.far_end, quoted);
    inner.resize(std::min(inner.size(), std::size_t{in_.flag() ? 28u + 20u : 8u + (v6 ? 40u : 20u)}));
    fe::Bytes icmp(8);
    if (v6) {
      static constexpr std::uint8_t kTypes[] = {1, 2, 3, 4, 128};
      icmp[0] = kTypes[in_.u8() % 5];
    } else {
      static constexpr std::uint8_t kTypes[] = {3, 4, 5, 11, 12, 8};
      icmp[0] = kTypes[in_.u8() % 6];
    }
    icmp[1] = in_.u8() % 6;
    fe::put32(icmp, 4, in_.flag() ? in_.u16() : 1280);
    icmp.insert(icmp.end(), inner.begin(), inner.end());
    if (v6) {
      fe::put16(icmp, 2, fe::transport_checksum(c.far_end.address, c.stack_end.address, 58, icmp));
    } else {
      fe::put16(icmp, 2, parlox::testing::internet_checksum(icmp));
    }
    fe::Bytes packet = fe::ip_header(c.far_end.address, c.stack_end.address, v6 ? 58 : 1, icmp.size());
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    deliver(packet);
  }

  void udp_datagram(bool v6) {
    const fe::Endpoint from{v6 ? kFar6 : kFar4, in_.u16()};
    const fe::Endpoint to{v6 ? kStack6 : kStack4, in_.flag() ? kUdpPort : in_.u16()};
    const auto body = in_.bytes();
    fe::Bytes udp(8);
    fe::put16(udp, 0, from.port);
    fe::put16(udp, 2, to.port);
    fe::put16(udp, 4, static_cast<std::uint16_t>(8 + body.size()));
    udp.insert(udp.end(), body.begin(), body.end());
    fe::put16(udp, 6, fe::transport_checksum(from.address, to.address, 17, udp));
    fe::Bytes packet = fe::ip_header(from.address, to.address, 17, udp.size());
    packet.insert(packet.end(), udp.begin(), udp.end());
    deliver(packet);
  }

  // lwIP's timers run once per call however far the clock moved, and TCP counts its
  // timeouts in ticks: a few ticks, or enough of them for retransmissions and the persist
  // timer's probes, one at a time; or one jump of seconds (lwIP catches up by one tick).
  void move_clock() {
    const auto tick = [] {
      now_ms += TCP_TMR_INTERVAL;
      parlox::netstack::core::run_timers();
    };
    switch (in_.u8() % 3) {
      case 0:
        for (int i = 1 + in_.u8() % 8; i > 0; --i) tick();
        break;
      case 1:
        for (int i = 1 + in_.u16() % 1024; i > 0; --i) tick();
        break;
      default:
        now_ms += 1000u * (1 + in_.u8() % 130);
        parlox::netstack::core::run_timers();
    }
  }

  void do_step(parlox::netstack::UdpConn& udp) {
    const int op = in_.u8() % 16;
    Conn* c = conns_.empty() ? nullptr : &conns_[in_.pick(conns_.size())];
    switch (op) {
      case 0:
      case 1:
      case 2:
        if (c) send(*c, crafted(*c));
        break;
      case 3:
        if (c) send(*c, {.seq = c->far_next, .ack = c->stack_una = c->stack_next, .flags = fe::kAck, .window = 65535});
        break;
      case 4:
        if (c) fragments(*c);
        break;
      case 5:
        if (c) icmp_error(*c);
        break;
      case 6: deliver(in_.bytes()); break;
      case 7: move_clock(); break;
      case 8:
        if (c && c->conn.is_open()) write(*c, 1 + in_.u16() % kMaxWrite);
        break;
      case 9:
        if (c && c->conn.is_open()) read(*c);
        break;
      case 10:
        if (c) {
          if (in_.flag()) {
            (void)c->conn.close_write();
          } else {
            c->conn.close();
          }
        }
        break;
      case 11: {
        // A new connection to the listener, or a segment to a port nothing listens on.
        Conn stranger;
        const bool v6 = in_.flag();
        stranger.far_end = {v6 ? kFar6 : kFar4, in_.u16()};
        stranger.stack_end = {v6 ? kStack6 : kStack4, in_.flag() ? kListenPort : in_.u16()};
        send(stranger, crafted(stranger));
        break;
      }
      case 12: udp_datagram(in_.flag()); break;
      case 14:
        if (c) with_header_extras(*c);
        break;
      case 13:
        // A burst of data in order, enough to fill the stack's window while nobody reads.
        if (c) {
          for (int n = 1 + in_.u8() % 64; n > 0; --n) {
            send(*c, {.seq = c->far_next, .ack = c->stack_una, .flags = fe::kAck, .window = 65535,
                      .payload = fe::Bytes(1400, 'd')});
            c->far_next += 1400;
          }
        }
        break;
      default: {
        // Past the MTU the stack sends fragments.
        const fe::Bytes body(in_.flag() ? in_.u8() : in_.u16() % 5000, 'u');
        (void)udp.send_to(body, {in_.flag() ? kFar6 : kFar4, in_.u16()});
      }
    }
  }

  Input& in_;
  parlox::Logger log_;
  asio::io_context loop_;
  std::unique_ptr<Stack> stack_;
  std::vector<Conn> conns_;
  std::optional<fe::Seen> last_syn_;
  std::optional<fe::Seen>* pending_syn_ack_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // lwIP starts with the first stack, and what its start allocates stays: the baseline is
  // taken after it.
  static const bool started = [] {
    parlox::netstack::set_clock([] { return now_ms; });
    asio::io_context loop;
    parlox::netstack::StackOptions options;
    options.addresses = {kStack4};
    if (!Stack::create(loop.get_executor(), options)) std::abort();
    return true;
  }();
  (void)started;
  const auto before = lwip_in_use();
  const std::uint64_t faults_before = input_faults_so_far();
  {
    Input in(std::span(data, size));
    Harness(in).run();
  }
  if (input_faults_so_far() != faults_before) {
    for (const auto& fault : parlox::netstack::input_faults()) {
      std::fprintf(stderr, "input fault: %.*s (%llu)\n", static_cast<int>(fault.what.size()), fault.what.data(),
                   static_cast<unsigned long long>(fault.count));
    }
    std::abort();
  }
  let_lwip_forget();
  const auto after = lwip_in_use();
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after[i] == before[i]) continue;
    if (i == 0) {
      std::fprintf(stderr, "lwIP's heap holds %zu bytes after the input, %zu before\n", after[i], before[i]);
    } else {
      std::fprintf(stderr, "lwIP's pool %zu holds %zu elements after the input, %zu before\n", i - 1, after[i], before[i]);
    }
    std::abort();
  }
  return 0;
}
