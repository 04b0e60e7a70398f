// The life of one port mapping, without I/O: the router is asked for a mapping of one
// local UDP socket (the base), the mapping is kept while the caller needs it and deleted
// at the end.
//
// The three ways of asking go out together at `start`: PCP's MAP (RFC 6887), NAT-PMP's
// mapping and external-address requests (RFC 6886), both to the default gateway's port
// 5351, and a UPnP IGD request that the adapter carries out (discovery, description,
// WANIPConnection's AddAnyPortMapping or AddPortMapping) and answers through
// `handle_upnp`. The first usable grant becomes the mapping; the other ways stop asking,
// and a grant that arrives from them later is held only to be deleted at close.
//
// The caller feeds in what arrives from the gateway and the time; it polls datagrams for
// the gateway (`poll_transmit`), requests for its UPnP client (`poll_upnp`) and events
// (`poll_event`), and wakes at `next_deadline`. Only datagrams from the gateway's port 5351
// are read, a PCP answer only with this mapping's nonce; everything else is dropped and
// counted (`drops`).
//
// Timers (all in `MapperTiming`):
//   ask retransmit    PCP and NAT-PMP requests again after first_retransmit, doubling,
//                     max_sends in all; then that way has no answer
//   gathering budget  `settled` turns true at the first mapping, when every way has ended,
//                     or quiet_budget after start when no router has answered anything
//                     (answering_budget when one has: a live router gets the time to finish)
//   renewal           half the granted lifetime after the grant (RFC 6886 §3.3, RFC 6887
//                     §11.2.1), the same request again; unanswered, it is sent again with
//                     backoff until the lifetime ends; a UPnP lease of 0 (permanent) is
//                     checked every permanent_check
//   lapse             the granted lifetime after the last grant: the mapping is lost, and
//                     all three ways are asked again
//   close             deletes (lifetime 0, DeletePortMapping) for every grant and every ask
//                     still in flight, sent again after first_retransmit; `closed` once all
//                     are answered or close_budget has passed
//
// A router that lost its state (PCP's epoch or NAT-PMP's seconds since start going back,
// RFC 6887 §8.5 and RFC 6886 §3.6) is asked again at once; a failed UPnP renewal asks again.
// An outside address that is itself private or shared (a NAT behind the NAT) makes no
// mapping: that way ends, and its grant is deleted at close.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/net/bytes.hpp"
#include "base/net/endpoint.hpp"
#include "portmap/epoch.hpp"
#include "portmap/pcp.hpp"
#include "portmap/time.hpp"

namespace parlox::portmap {

enum class Protocol : std::uint8_t { pcp, natpmp, upnp };
// "PCP", "NAT-PMP", "UPnP IGD".
std::string_view to_string(Protocol protocol);

// Fills the span entirely or fails: the PCP nonce.
using RandomFill = std::function<Result<void>(std::span<std::uint8_t>)>;

// Whether an outside address can be reached from the Internet at all: not private
// (RFC 1918, unique local), not shared (RFC 6598's carrier-grade NAT range), not loopback,
// link-local or unspecified.
bool is_public(const net::IpAddress& ip);

struct MapperTiming {
  // "the client ... initially waits 250 ms" (RFC 6886 §3.1), then doubles.
  Duration first_retransmit = milliseconds(250);
  int max_sends = 4;
  // A router on the LAN answers within milliseconds; where none answers, gathering loses
  // no more than this.
  Duration quiet_budget = milliseconds(100);
  Duration answering_budget = seconds(1);
  // "The RECOMMENDED Port Mapping Lifetime is 7200 seconds" (RFC 6886 §3.3).
  std::uint32_t lifetime_seconds = 7200;
  // The shortest wait before a renewal, whatever lifetime the router grants.
  Duration min_renewal = seconds(1);
  // Renewals that go unanswered are sent again, doubling up to this.
  Duration max_retransmit = seconds(60);
  Duration permanent_check = std::chrono::minutes(20);
  Duration close_budget = milliseconds(500);
};

struct MapperConfig {
  net::Endpoint base;       // the local UDP socket to map
  net::IpAddress gateway;   // where PCP and NAT-PMP go
  bool pcp = true;
  bool natpmp = true;
  bool upnp = true;
  MapperTiming timing;
  RandomFill random;
  Logger log{Level::warning};
};

struct Transmit {
  net::Endpoint to;
  std::vector<std::uint8_t> bytes;
};

// What the UPnP client is asked to do. Every request but `cancel` is answered once through
// `handle_upnp` with its id.
struct UpnpRequest {
  enum class Kind {
    map,     // find the router, then AddAnyPortMapping (IGD v2) or AddPortMapping
    renew,   // AddPortMapping again for the external port held
    remove,  // DeletePortMapping of the external port held
    cancel,  // the `map` request `id` is no longer wanted, if it has not reached the router
  };
  Kind kind = Kind::map;
  std::uint64_t id = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;  // suggested for map; held for renew and remove
  std::uint32_t lease_seconds = 0;
};

struct UpnpGrant {
  net::Endpoint external;
  std::uint32_t lease_seconds = 0;  // 0: permanent
};

struct Mapping {
  Protocol protocol = Protocol::pcp;
  net::Endpoint external;
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

struct MapperEvent {
  enum class Kind {
    mapped,   // the first mapping: `mapping`
    changed,  // the mapping's outside address moved: `mapping` is the new one
    lost,     // the mapping lapsed; the router is asked again
    none,     // every way ended without a mapping: `why`
  };
  Kind kind = Kind::mapped;
  Mapping mapping;
  std::string why;
};

// Datagrams that were not taken, by reason.
struct MapperDrops {
  std::uint64_t not_gateway = 0;  // from another address or port
  std::uint64_t malformed = 0;
  std::uint64_t wrong_nonce = 0;  // a PCP answer for another mapping
  std::uint64_t unexpected = 0;   // an answer to nothing asked
};

class Mapper {
 public:
  explicit Mapper(MapperConfig config);

  void start(TimePoint now);
  void handle_datagram(TimePoint now, const net::Endpoint& from, net::Bytes datagram);
  // The answer to UPnP request `id`; an answer to a request not pending is ignored.
  void handle_upnp(TimePoint now, std::uint64_t id, const Result<UpnpGrant>& answer);
  // The router answered something (the UPnP client heard it on the LAN, or an answer of
  // ours came): gathering may wait the answering budget.
  void router_seen(TimePoint now);
  void handle_timeout(TimePoint now);
  // Deletes every mapping granted or asked for. Idempotent.
  void close(TimePoint now);

  std::optional<TimePoint> next_deadline() const;
  std::optional<Transmit> poll_transmit();
  std::optional<UpnpRequest> poll_upnp();
  std::optional<MapperEvent> poll_event();

  // The mapping in force, if any.
  std::optional<Mapping> mapping() const;
  // Gathering need not wait any longer (see the budget above).
  bool settled(TimePoint now) const;
  // Some way still asks for a mapping (none has been granted yet).
  bool asking() const { return !mapping() && any_way_open(); }
  // After close: every delete answered, or the close budget spent.
  bool closed(TimePoint now) const;
  // Why there is no mapping: each way's reason, "PCP: no answer; NAT-PMP: ...".
  std::string why_none() const;
  const MapperDrops& drops() const { return drops_; }
  const MapperConfig& config() const { return config_; }

 private:
  // One way of asking, named after its last completed step.
  enum class Step {
    off,        // not asked (disabled, or not yet started)
    asking,     // a request is out
    granted,    // the router granted a mapping
    ended,      // no mapping this way: `why`
    deleting,   // a delete is out
    deleted,
  };
  struct Way {
    Protocol protocol;
    Step step = Step::off;
    bool chosen = false;      // this way's grant is the mapping
    bool renewing = false;    // the request out is a renewal
    bool wanted = true;       // false once another way's grant was chosen
    int sends = 0;
    Duration rto{};
    TimePoint next_send = TimePoint::max();
    TimePoint renew_at = TimePoint::max();
    TimePoint expires_at = TimePoint::max();
    std::optional<net::Endpoint> external;
    std::string why;
    // NAT-PMP asks twice: the outside address and the mapping's port.
    std::optional<net::IpAddress> natpmp_ip;
    std::optional<std::uint16_t> natpmp_port;
    std::uint32_t natpmp_lifetime = 0;
    std::uint64_t upnp_id = 0;  // the UPnP request out
  };

  Way& way(Protocol protocol) { return ways_[static_cast<std::size_t>(protocol)]; }
  const Way& way(Protocol protocol) const { return ways_[static_cast<std::size_t>(protocol)]; }
  void set_step(Way& w, Step next, std::string why = {});

  void ask(TimePoint now, Way& w, bool renewal);
  void send_request(Way& w);
  void send_delete(Way& w);
  void retransmit_due(TimePoint now, Way& w);
  void handle_pcp(TimePoint now, net::Bytes datagram);
  void handle_natpmp(TimePoint now, net::Bytes datagram);
  void granted(TimePoint now, Way& w, const net::Endpoint& external, std::uint32_t lifetime);
  void refused(TimePoint now, Way& w, std::string why);
  void router_restarted(TimePoint now, Way& w);
  void lapse(TimePoint now, Way& w);
  void ask_all(TimePoint now);
  void check_none_left(TimePoint now);
  void emit_upnp(UpnpRequest request);
  bool any_way_open() const;
  bool deletes_pending() const;
  // When gathering stops waiting: the quiet budget, or the answering one when a router
  // answered within the quiet one.
  TimePoint budget_end() const;

  MapperConfig config_;
  std::array<Way, 3> ways_{Way{Protocol::pcp}, Way{Protocol::natpmp}, Way{Protocol::upnp}};
  pcp::Nonce nonce_{};
  EpochWatch pcp_epoch_{EpochWatch::Rule::pcp};
  EpochWatch natpmp_epoch_{EpochWatch::Rule::natpmp};
  std::optional<TimePoint> started_;
  std::optional<TimePoint> first_answer_;
  bool budget_over_ = false;
  bool none_reported_ = false;
  std::optional<TimePoint> closing_since_;
  std::uint64_t next_upnp_id_ = 1;
  MapperDrops drops_;
  std::deque<Transmit> transmits_;
  std::deque<UpnpRequest> upnp_;
  std::deque<MapperEvent> events_;
};

}  // namespace parlox::portmap
