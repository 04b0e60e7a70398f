// Candidate sources: the one seam through which the agent learns its local candidates.
//
// A source is one way of finding candidates (the host's addresses, a STUN server's answer,
// a TURN allocation; later a TURN allocation over a stream, a port mapping on the home
// router). It does no I/O and never calls the agent: like the agent itself it takes
// datagrams and `now`, and queues what it found (`poll_event`) and what it sends
// (`poll_transmit`), which the agent takes after every call into it. The agent owns its
// sources, calls them in the order they were registered and decides everything else:
// pairs, checks and the path.
//
// What a source must do:
// - `start`: begin on the UDP bases the caller bound (IPv4 first); queue the first
//   requests, or the candidates it already knows.
// - Give each candidate once, whole (type, address, related address, foundation,
//   priority; the agent adds the credentials' ufrag and the generation and drops one that
//   repeats another's address and base). A candidate whose datagrams leave straight from a
//   UDP base (host, server-reflexive, a port mapping) has that base as its own address or
//   as `related`; a relayed candidate is carried by the source's `relay()`.
// - Say when it is `done`: it will give no candidate for gathering any more (answered,
//   refused, or given up). Gathering ends when every source is done, or at the agent's
//   gathering limit, when `stop_gathering` tells the source to give up what is out; what
//   a source finds after that is not offered (a relay still refreshes what it holds).
// - Claim in `handle` the datagrams that are its own (its servers' answers, on its own
//   transport) and leave all others alone, cheaply: every datagram the agent gets is
//   offered to every source before the checks and data see it. A relay hands back what a
//   peer sent through it as `Claim::relayed`.
// - Send only through `poll_transmit`, each transmit naming its transport: a UDP base, or
//   the stream it asked for with a `SourceEvent::stream` request (its number is the one
//   `start` gave; the agent passes the request on and brings the caller's answer back
//   through `handle_stream`).
// - Keep its own timers: `next_deadline` is when `handle_timeout` must run next.
// - On `close`, release what servers or routers hold for it (an allocation, a mapping),
//   queueing the requests; after it, give nothing more.
// - Report a relay whose allocation is gone (`SourceEvent::relay_gone`), so that the pairs
//   through it end at once, and errors worth a diagnostic (`SourceEvent::gather_error`).
// - When the selected path is lost, `probe` asks the source whether what it found on that
//   base still holds (a server's view of the mapping, a router's mapping): one that moved
//   is reported (`SourceEvent::moved`), so that the tunnel is renewed at once instead of
//   waiting for a path that cannot come back. A source with nothing to ask does nothing.
//
// A new source is one file: a class implementing this interface, and its factory called
// where the sources are made (ice/sources.hpp), or registered by the adapter through
// `Agent::add_source` when its work lies outside the core.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ice/address.hpp"
#include "ice/candidate.hpp"
#include "ice/time.hpp"
#include "ice/transport.hpp"
#include "ice/wire.hpp"

namespace parlox::ice {

// The local preference of a candidate on the base at `index` of the bases (RFC 8445
// §5.1.2.1: the first interface the most preferred).
std::uint16_t local_preference_of(std::size_t index);
// The server-reflexive candidate for `mapped`, the address a server (or a router) saw
// `base` as; `base` is one of `bases`.
Candidate server_reflexive_candidate(std::span<const Address> bases, const Address& base, const Address& server,
                                     const Address& mapped);

// The server side of relayed candidates: what their datagrams go through.
class Relay {
 public:
  virtual ~Relay() = default;
  // The transport the relay speaks to its server on, and that server.
  virtual TransportHandle transport() const = 0;
  virtual Address server() const = 0;
  // Asks the server to let the peer's datagrams through; nothing while not allocated.
  virtual void permit(TimePoint now, const Address& peer) = 0;
  virtual bool permits(const Address& peer) const = 0;
  // The selected pair now goes through the relay to the peer (a channel saves each
  // datagram 36 bytes).
  virtual void carry(TimePoint now, const Address& peer) = 0;
  // At the keepalive pace while it carries the selected pair: what lapsed (a permission or
  // channel whose refreshes failed) is asked for again.
  virtual void keep(TimePoint now, const Address& peer) = 0;
  // One datagram for the peer, wrapped for the server; the route's bytes point into
  // `scratch`.
  virtual Result<Route> wrap(const Address& peer, wire::Bytes payload, std::vector<std::uint8_t>& scratch) = 0;
};

struct SourceEvent {
  enum class Kind : std::uint8_t {
    candidate,     // `candidate` was found; a relayed one is carried by the source's relay()
    gather_error,  // `text`: a server that refused or never answered, for diagnostics
    relay_gone,    // the allocation behind the relay is gone: its pairs end now
    stream,        // `stream`: open or close a stream (its number is the source's)
    moved,         // `text`: what a probe found changed (this side's mapping, its address)
  };
  Kind kind = Kind::candidate;
  Candidate candidate;
  std::string text;  // gather_error, moved
  StreamRequest stream;
};

// What a source made of a datagram.
struct Claim {
  enum class Kind : std::uint8_t {
    not_mine,  // for the agent's checks and data
    taken,     // the source's own, nothing more to do
    relayed,   // a peer's datagram through the relay: `payload` from `peer`, arrived on the
               // relayed candidate at `relayed`
  };
  Kind kind = Kind::not_mine;
  Address relayed;
  Address peer;
  wire::Bytes payload;
};

struct SourceStart {
  std::span<const Address> bases;
  // The number of the one stream this source may ask for.
  std::uint32_t stream = 0;
};

class CandidateSource {
 public:
  virtual ~CandidateSource() = default;

  virtual Result<void> start(TimePoint now, const SourceStart& start) = 0;
  virtual bool done() const = 0;
  virtual void stop_gathering(TimePoint now) = 0;

  virtual Claim handle(TimePoint now, const TransportHandle& via, const Address& from, wire::Bytes datagram) = 0;
  virtual void handle_stream(TimePoint /*now*/, const StreamEvent& /*event*/) {}
  virtual void handle_timeout(TimePoint now) = 0;
  virtual std::optional<TimePoint> next_deadline() const = 0;
  // The selected path through `base` is lost: does what this source found there still hold?
  virtual void probe(TimePoint /*now*/, const Address& /*base*/) {}

  virtual std::optional<SourceEvent> poll_event() = 0;
  virtual std::optional<Transmit> poll_transmit() = 0;

  virtual void close(TimePoint now) = 0;

  // The relay that carries this source's relayed candidates; none for the others.
  virtual Relay* relay() { return nullptr; }
};

// What most sources keep: their queues.
class QueuedSource : public CandidateSource {
 public:
  std::optional<SourceEvent> poll_event() override { return pop(events_); }
  std::optional<Transmit> poll_transmit() override { return pop(outbox_); }

 protected:
  void found(Candidate candidate) { events_.push_back({SourceEvent::Kind::candidate, std::move(candidate), {}, {}}); }
  void gather_error(std::string text) { events_.push_back({SourceEvent::Kind::gather_error, {}, std::move(text), {}}); }
  void relay_gone() { events_.push_back({SourceEvent::Kind::relay_gone, {}, {}, {}}); }
  void moved(std::string text) { events_.push_back({SourceEvent::Kind::moved, {}, std::move(text), {}}); }
  void request_stream(StreamRequest request) {
    events_.push_back({SourceEvent::Kind::stream, {}, {}, std::move(request)});
  }
  void send(Transmit transmit) { outbox_.push_back(std::move(transmit)); }

 private:
  template <class T>
  static std::optional<T> pop(std::deque<T>& queue) {
    if (queue.empty()) return std::nullopt;
    T out = std::move(queue.front());
    queue.pop_front();
    return out;
  }
  std::deque<SourceEvent> events_;
  std::deque<Transmit> outbox_;
};

}  // namespace parlox::ice
