// A relayed candidate from one TURN server over a stream of its own: TCP for
// turn:...?transport=tcp, TLS over TCP for turns:. The source asks the caller for the
// stream; once it is up, `TurnClient` in stream mode makes the allocation and keeps its
// refreshes, permissions and channels on it. What is relayed is UDP all the same: only the
// way to the server differs from turn_source.cpp's.
//
// The allocation lives as long as the connection: a stream that fails to connect (its
// certificate refused, say) gives up on the server; one that drops later ends the
// allocation, and with it the relay's pairs at once (a path through it is lost then, not
// after its silence).
//
// The mapped address the Allocate answer names is the TCP connection's, which no UDP
// datagram can reach: no server-reflexive candidate comes from it (it is only the relayed
// candidate's related address).
#include "ice/sources.hpp"

namespace parlox::ice {
namespace {

class TurnStreamSource final : public QueuedSource, public Relay {
 public:
  TurnStreamSource(const TurnServer& server, std::uint16_t local_preference, const SourceSettings& settings)
      : server_(server),
        address_(server.address),
        local_preference_(local_preference),
        settings_(settings),
        log_(settings.log) {}

  Result<void> start(TimePoint, const SourceStart& start) override {
    stream_ = start.stream;
    request_stream({StreamRequest::Kind::open, stream_, server_.address,
                    server_.transport == ServerTransport::tls, server_.host_name});
    return {};
  }
  bool done() const override { return done_; }

  // Gathering gave up on it: the connection (perhaps still being made) goes.
  void stop_gathering(TimePoint now) override {
    if (done_) return;
    done_ = true;
    gather_error("ice: no answer from TURN server " + server_.description());
    close(now);
  }

  // Everything on the stream is the server's.
  Claim handle(TimePoint now, const TransportHandle& via, const Address& from, wire::Bytes datagram) override {
    if (via != transport()) return {};
    if (!client_) return {Claim::Kind::taken};
    const auto data = client_->handle_datagram(now, from, datagram);
    pump(now);
    if (!data || !relayed_) return {Claim::Kind::taken};
    return {Claim::Kind::relayed, *relayed_, data->peer, data->payload};
  }

  void handle_stream(TimePoint now, const StreamEvent& event) override {
    if (stream_gone_) return;
    if (closing_) {  // given up on: what the caller still reports changes nothing
      stream_gone_ = event.kind == StreamEvent::Kind::closed;
      return;
    }
    if (event.kind == StreamEvent::Kind::open) {
      connected(now, event.remote);
      return;
    }
    stream_gone_ = true;
    const Error why = event.error.value_or(Error("the stream closed"));
    if (client_) {
      client_->connection_lost(now, why);
      pump(now);
      return;
    }
    failed(Error::wrap("turn: no connection to the server", why).message());
  }

  void handle_timeout(TimePoint now) override {
    if (!client_) return;
    client_->handle_timeout(now);
    pump(now);
  }
  std::optional<TimePoint> next_deadline() const override {
    return client_ ? client_->next_deadline() : std::nullopt;
  }

  // The Refresh 0 goes first; the server ends the allocation with the connection anyway.
  void close(TimePoint now) override {
    if (client_) {
      client_->close(now);
      pump(now);
    }
    close_stream();
  }

  Relay* relay() override { return this; }

  // --- Relay
  TransportHandle transport() const override { return TransportHandle::stream_of(stream_); }
  Address server() const override { return address_; }

  void permit(TimePoint now, const Address& peer) override {
    if (!allocated()) return;
    (void)client_->create_permission(now, peer);
    pump(now);
  }
  bool permits(const Address& peer) const override { return client_ && client_->has_permission(peer); }

  void carry(TimePoint now, const Address& peer) override {
    if (!allocated()) return;
    (void)client_->bind_channel(now, peer);
    pump(now);
  }

  void keep(TimePoint now, const Address& peer) override {
    if (!allocated()) return;
    (void)client_->create_permission(now, peer);
    (void)client_->bind_channel(now, peer);
    pump(now);
  }

  Result<Route> wrap(const Address& peer, wire::Bytes payload, std::vector<std::uint8_t>& scratch) override {
    if (!client_) return fail_with("ice: the relay over " + server_.description() + " is not connected");
    if (auto r = client_->wrap(peer, payload, scratch); !r) return fail_with(r.error());
    return Route{transport(), address_, scratch};
  }

 private:
  bool allocated() const { return client_ && client_->state() == TurnState::allocated; }

  // The stream is up: the allocation starts on it. An IP-literal URL names the server
  // itself; a host name was found by the connection, whose far end stands for it (a web
  // proxy's, through one).
  void connected(TimePoint now, const Address& remote) {
    if (client_) return;
    const bool literal = net::IpAddress::parse(server_.host_name).has_value();
    if (!literal && remote.port != 0) address_ = remote;
    const Logger log = log_;
    client_.emplace(TurnConfig{address_, server_.username, server_.password, settings_.turn, settings_.random,
                               [log](std::string_view line) {
                                 if (log.enabled(Level::debug)) log.debug(line);
                               },
                               server_.transport});
    if (auto r = client_->allocate(now); !r) {
      failed(r.error().message());
      return;
    }
    pump(now);
  }

  // What the client queued, as this source's transmits and events.
  void pump(TimePoint now) {
    drain();
    while (auto event = client_->poll_event()) on_event(now, *event);
    drain();  // requests made while handling the events
  }
  void drain() {
    while (auto bytes = client_->poll_transmit()) send({transport(), address_, std::move(*bytes)});
  }

  // Permissions and channels that a refusal cost are asked for again at the keepalive
  // pace (`keep`); a refusal is worth a debug line only.
  void on_event(TimePoint, const TurnEvent& event) {
    const std::string why = event.error ? event.error->message() : std::string();
    if (event.kind == TurnEvent::Kind::allocated) {
      found_relay();
    } else if (event.kind == TurnEvent::Kind::failed) {
      failed(why.empty() ? std::string("turn: allocation failed") : why);
    } else if ((event.kind == TurnEvent::Kind::permission_failed || event.kind == TurnEvent::Kind::channel_failed) &&
               log_.enabled(Level::debug)) {
      log_.debug("ice: TURN request failed",
                 {{"server", server_.description()}, {"peer", event.peer.to_string()}, {"err", why}});
    }
  }

  void found_relay() {
    if (done_) return;  // gathering gave up on it
    done_ = true;
    relayed_ = client_->relayed_address();
    Candidate c;
    // Relayed candidates of one server share a foundation per transport (RFC 8445
    // §5.1.1.3): this one is not the UDP allocation's on the same server.
    c.foundation = candidate_foundation(CandidateType::relay, address_, address_) +
                   (server_.transport == ServerTransport::tls ? "tls" : "tcp");
    c.priority = candidate_priority(CandidateType::relay, local_preference_);
    c.address = *relayed_;
    c.type = CandidateType::relay;
    // The related address that RFC 8839 wants on a relayed candidate, for diagnostics: the
    // mapping the server saw, which here is the TCP connection's.
    c.related = client_->mapped_address();
    if (log_.enabled(Level::debug)) {
      log_.debug("ice: relay over " + std::string(to_string(server_.transport)),
                 {{"relayed", relayed_->to_string()}, {"server", server_.description()}});
    }
    found(std::move(c));
    offered_ = true;
  }

  // The server or the stream gave up: no candidate comes from it, or the one it gave
  // carries nothing more.
  void failed(const std::string& why) {
    log_.warn("ice: TURN allocation failed", {{"server", server_.description()}, {"err", why}});
    if (!done_) gather_error("ice: TURN server " + server_.description() + ": " + why);
    done_ = true;
    if (offered_) relay_gone();
    close_stream();
  }

  void close_stream() {
    if (closing_) return;
    closing_ = true;
    if (!stream_gone_) request_stream({StreamRequest::Kind::close, stream_, address_, false, {}});
  }

  TurnServer server_;
  Address address_;  // the server as the stream reaches it, once known
  std::uint16_t local_preference_;
  SourceSettings settings_;
  Logger log_;
  std::uint32_t stream_ = 0;
  std::optional<TurnClient> client_;  // from the stream's opening on
  std::optional<Address> relayed_;
  bool done_ = false;         // allocated or given up, as far as gathering goes
  bool offered_ = false;      // the relayed candidate went out
  bool closing_ = false;      // the stream was given up: nothing starts on it any more
  bool stream_gone_ = false;  // the caller reported its end
};

}  // namespace

std::unique_ptr<CandidateSource> turn_stream_source(const TurnServer& server, std::uint16_t local_preference,
                                                    const SourceSettings& settings) {
  return std::make_unique<TurnStreamSource>(server, local_preference, settings);
}

}  // namespace parlox::ice
