// The client side of a TURN allocation (RFC 8656), without I/O, over UDP or over a stream
// (TCP or TLS) to the server.
//
// The caller feeds it the datagrams, or the whole messages of the stream, that arrive from
// the server and the current time; it answers with messages for the server
// (`poll_transmit`), events (`poll_event`), the application data that peers sent through
// the relay, and its next deadline.
//
// Over a stream (RFC 8656 §3.1, RFC 8489 §6.2.2) the same allocation, refreshes,
// permissions and channels go over the one connection, and what is relayed is still UDP
// (REQUESTED-TRANSPORT 17): only the way to the server changes. What differs:
// - a request goes out once, the stream being reliable, and its transaction fails when no
//   answer came within stream_transaction_timeout;
// - every message on the stream comes from the server, so no source address is compared;
// - ChannelData that `wrap` makes is padded to four bytes, as a stream must carry it;
// - the mapped address that the Allocate answer names is the TCP connection's, good for
//   nothing over UDP;
// - the allocation lives and dies with the connection: `connection_lost` fails it at once,
//   with the event, as the server deletes it when the connection closes.
//
// What it does:
// - Allocate with the long-term credential: the first request goes without credentials,
//   the 401 answer brings realm and nonce, the retry carries USERNAME, REALM, NONCE and
//   MESSAGE-INTEGRITY; a 438 (stale nonce) answer brings a fresh nonce and the request is
//   sent again;
// - Refresh the allocation ahead of its expiry, CreatePermission per peer and ChannelBind
//   per peer, each refreshed ahead of its own expiry;
// - wrap application data for a peer as ChannelData on a bound channel, else as a Send
//   indication, and unwrap Data indications and ChannelData from the server;
// - release the allocation (Refresh with a lifetime of 0) on close.
//
// Timers, all measured from the answer that set them up:
//   allocation refresh  lifetime - refresh_margin (half the lifetime when that is shorter)
//   permission refresh  permission_refresh (permissions last 300 s)
//   channel refresh     channel_refresh (bindings last 600 s)
//   request retransmit  RetransmitTiming, per transaction
//   refresh retry       a failed refresh of the allocation, a permission or a channel
//                       is sent again with backoff until its lifetime ends; only then is
//                       it lost (an allocation fails; a permission or channel is dropped
//                       with an event). Answers that say the allocation or the
//                       credential is gone (437, 401, endless 438) fail it at once,
//                       and so does a refresh refused for any reason but a passing one
//                       (500, 508); a 437 to any request fails the allocation.
//
// Responses to authenticated requests are trusted only with a valid MESSAGE-INTEGRITY,
// except 401 and 438, which the RFC lets arrive unauthenticated; everything else that
// fails the check is dropped as if never received. The credentials appear in no trace
// line and no error message.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ice/address.hpp"
#include "ice/channel_data.hpp"
#include "ice/random.hpp"
#include "ice/stun.hpp"
#include "ice/stun_transaction.hpp"
#include "ice/time.hpp"
#include "ice/uri.hpp"

namespace parlox::ice {

struct TurnTiming {
  RetransmitTiming retransmit;
  // "the server SHOULD use a default lifetime of 600 seconds (10 minutes)": we ask for it.
  seconds requested_lifetime{600};
  // How long before expiry the allocation is refreshed.
  seconds refresh_margin{60};
  // "The lifetime of a permission is 300 seconds": refreshed a minute early.
  seconds permission_refresh{240};
  // "The lifetime of a channel binding is 600 seconds": refreshed a minute early.
  seconds channel_refresh{540};
  // 438 answers in a row to one request before it counts as failed.
  int max_stale_nonce_retries = 3;
  // A refresh that timed out or was refused is tried again after this, doubling up to
  // refresh_retry_max, for as long as what it refreshes lasts: a server that was away for
  // a moment must not cost the relay path.
  Duration refresh_retry_first = seconds(2);
  Duration refresh_retry_max = seconds(30);
  // Over a stream: "Ti SHOULD be configurable and SHOULD have a default of 39.5s."
  Duration stream_transaction_timeout = milliseconds(39500);
};

struct TurnConfig {
  // Over a stream, what the caller names the server by (the connection's far end) in its
  // trace lines and for `server()`.
  Address server;
  std::string username;
  std::string password;
  TurnTiming timing;
  RandomFill random = crypto_random_fill;
  // Debug lines; they never carry the credentials.
  std::function<void(std::string_view)> trace;
  // UDP, TCP or TLS; a stream's own bytes are the caller's business, this client frames
  // nothing but ChannelData's padding. DTLS is not spoken.
  ServerTransport transport = ServerTransport::udp;
};

// Named after the last completed step.
enum class TurnState { created, allocate_requested, allocated, release_requested, released, failed };
std::string_view to_string(TurnState state);

struct TurnEvent {
  enum class Kind {
    allocated,           // relayed and mapped addresses are known
    permission_created,  // peer
    permission_failed,   // peer, error
    channel_bound,       // peer
    channel_failed,      // peer, error
    failed,              // error: the allocation is unusable
    released,
  };
  Kind kind;
  Address peer{};
  std::optional<Error> error;
};

// Application data from a peer; `payload` points into the datagram handed in.
struct PeerData {
  Address peer;
  wire::Bytes payload;
};

class TurnClient {
 public:
  explicit TurnClient(TurnConfig config);

  Result<void> allocate(TimePoint now);
  // Asks for a permission for the peer's IP address (any port); kept until close.
  Result<void> create_permission(TimePoint now, const Address& peer);
  // Binds the next free channel to the peer; kept until close.
  Result<void> bind_channel(TimePoint now, const Address& peer);
  // Releases the allocation. Idempotent.
  void close(TimePoint now);

  // A datagram that arrived from `from`, or over a stream a whole message (`from` is not
  // looked at then). Returns the peer data it carried, if any.
  std::optional<PeerData> handle_datagram(TimePoint now, const Address& from, wire::Bytes datagram);
  // The stream to the server ended (closed, failed, or its certificate was refused): the
  // allocation is gone with it, `failed` with `why` inside the event's error, or
  // `released` when a release was under way.
  void connection_lost(TimePoint now, const Error& why);
  void handle_timeout(TimePoint now);
  std::optional<TimePoint> next_deadline() const;

  std::optional<std::vector<std::uint8_t>> poll_transmit();
  std::optional<TurnEvent> poll_event();

  // Wraps `payload` for `peer` into `out` (replacing its contents), ready to go to the server.
  Result<void> wrap(const Address& peer, wire::Bytes payload, std::vector<std::uint8_t>& out);

  TurnState state() const { return state_; }
  const Address& server() const { return config_.server; }
  ServerTransport transport() const { return config_.transport; }
  bool over_stream() const;
  std::optional<Address> relayed_address() const { return relayed_; }
  std::optional<Address> mapped_address() const { return mapped_; }
  bool has_permission(const Address& peer) const;
  std::optional<std::uint16_t> channel_of(const Address& peer) const;

 private:
  enum class Purpose { allocate, refresh, create_permission, channel_bind };

  struct Pending {
    Purpose purpose;
    stun::Message request;  // without credentials; they are added on each send
    Retransmission retransmission;
    std::vector<std::uint8_t> bytes;  // as sent, for retransmission
    bool authenticated = false;
    Address peer{};
    int stale_nonce_retries = 0;
  };

  // When a refresh is next due, when what it refreshes lapses on the server, and how
  // long the next retry waits after a failed one.
  struct Lease {
    TimePoint refresh_at{};
    TimePoint expires_at{};
    Duration retry_delay{};
  };

  // A permission or a channel binding: what the server keeps for a peer while we refresh
  // it. Both live alike: requested, installed by the first answer, refreshed ahead of their
  // lifetime and tried again with backoff after a failed refresh, dropped with an event
  // when the lifetime ends first or the server refuses; asking again starts a new one.
  struct Binding {
    enum class Kind { permission, channel };
    Kind kind;
    Address peer;
    std::uint16_t channel = 0;  // a channel's number
    bool installed = false;     // the server granted it at least once
    bool in_flight = false;     // a request for it awaits its answer
    Lease lease;

    // A permission is for the peer's IP address, any port.
    bool covers(const Address& address) const {
      return kind == Kind::permission ? peer.ip == address.ip : peer == address;
    }
  };

  // What tells the two kinds apart; the rest of their lives is the same.
  struct BindingRules {
    stun::Method method;
    Purpose purpose;
    Duration refresh_after;
    Duration lifetime;
    TurnEvent::Kind granted;
    TurnEvent::Kind lost;
  };

  void set_state(TurnState next, std::optional<Error> why = std::nullopt);
  // The retransmission schedule of a request: RFC 8489's over UDP, one send over a stream.
  RetransmitTiming transaction_timing() const;
  void fail(Error error);
  void trace(std::string_view line) const;
  // "turn 192.0.2.10:3478", or "turn 192.0.2.10:443 over TLS": how trace lines name it.
  std::string label() const;

  Result<void> send_request(TimePoint now, Purpose purpose, stun::Message request, const Address& peer = {},
                            int stale_nonce_retries = 0);
  stun::Message new_request(stun::Method method) const;
  void handle_stun(TimePoint now, const stun::MessageView& view);
  void handle_response(TimePoint now, Pending pending, const stun::MessageView& view);
  void handle_success(TimePoint now, const Pending& pending, const stun::Message& response);
  void handle_error(TimePoint now, Pending pending, const stun::Message& response);
  // `gone`: the answer says no later try can succeed.
  void handle_transaction_failure(TimePoint now, const Pending& pending, Error error, bool gone = false);
  std::optional<PeerData> handle_data_indication(const stun::MessageView& view);
  std::optional<PeerData> handle_channel_data(wire::Bytes datagram) const;
  void schedule_allocation_refresh(TimePoint now, std::uint32_t lifetime_seconds);
  // A 401 or 438 answer's nonce and realm; the long-term key is derived here alone, when the
  // realm is new. False when it cannot be: the allocation has failed.
  bool take_challenge(const stun::Message& response);
  void renew(Lease& lease, TimePoint now, Duration refresh_after, Duration lifetime) const;
  // Schedules the next try of a failed refresh; false when the lease ends first.
  bool retry_later(Lease& lease, TimePoint now) const;
  void refresh_due(TimePoint now);

  BindingRules rules_of(Binding::Kind kind) const;
  Result<void> add_binding(TimePoint now, Binding binding);
  // Creating and refreshing send the same request.
  Result<void> request_binding(TimePoint now, Binding& binding);
  void binding_granted(TimePoint now, Binding::Kind kind, const Address& peer);
  void binding_refused(TimePoint now, Binding::Kind kind, const Address& peer, Error error, bool gone);
  Binding* find_binding(Binding::Kind kind, const Address& peer);
  const Binding* find_binding(Binding::Kind kind, const Address& peer) const;

  TurnConfig config_;
  TurnState state_ = TurnState::created;
  std::optional<IntegrityKey> key_;
  std::optional<std::string> realm_;
  std::optional<std::string> nonce_;
  std::optional<Address> relayed_;
  std::optional<Address> mapped_;
  Lease allocation_;
  std::uint16_t next_channel_ = kFirstChannel;
  std::vector<Pending> pending_;
  std::vector<Binding> bindings_;
  std::deque<std::vector<std::uint8_t>> outbox_;
  std::deque<TurnEvent> events_;
};

}  // namespace parlox::ice
