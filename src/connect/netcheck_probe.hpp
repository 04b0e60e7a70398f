// One server's part of the network check, without I/O: Binding requests over the server's
// transport (how long an answer takes, and over UDP the address this side is seen as),
// then, for a TURN server, an allocation with the service's credentials, released at once.
//
// The caller owns the socket or the stream. It calls `start` (over a stream once it is
// connected), hands in every message that comes from the server, calls `handle_timeout` at
// `next_deadline`, sends what `poll_transmit` gives, and says when a stream ended
// (`connection_lost`). `finished` says when the probe has nothing more to do, `result` what
// it found.
//
// Timers (all in `ProbeTiming`):
//   connection          a stream that is not up connect_wait after `connecting` is given up
//   binding retransmit  over UDP a Binding request goes again binding_rto after the first
//                       send, the wait doubling, binding_sends in all, and is given up
//                       answer_wait after the last; over a stream it goes once and is
//                       given up after answer_wait
//   samples             `samples` Bindings one after the other; the shortest answer is the
//                       round trip
//   allocation          the TURN client's own retransmissions, on the same schedule
//   release             the allocation's release answered, or given up after release_wait
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "ice/address.hpp"
#include "ice/random.hpp"
#include "ice/stun.hpp"
#include "ice/stun_transaction.hpp"
#include "ice/time.hpp"
#include "ice/turn_client.hpp"
#include "ice/uri.hpp"

namespace parlox::connect::netcheck {

// What a server, or a router, made of a question.
enum class Answer : std::uint8_t {
  not_asked,
  answered,     // a Binding answered, an allocation made, a port mapped
  refused,      // it answered, but no
  no_answer,    // silence until the question was given up
  unreachable,  // no connection (TCP refused or timed out, TLS refused)
};
// "answered", "refused", "no_answer", "unreachable"; empty for not_asked.
std::string_view to_string(Answer answer);

struct ProbeTiming {
  // A server on the Internet answers within a few hundred milliseconds; silence for 3.5 s
  // (sends at 0, 0.5 and 1.5 s, then 2 s more) is a way that is closed.
  ice::Duration binding_rto = ice::milliseconds(500);
  int binding_sends = 3;
  ice::Duration answer_wait = ice::seconds(2);
  // TCP's connection and TLS's handshake together.
  ice::Duration connect_wait = ice::seconds(3);
  int samples = 3;
  ice::Duration release_wait = ice::seconds(1);
};

struct ProbeConfig {
  ice::Address server;
  ice::ServerTransport transport = ice::ServerTransport::udp;
  bool allocate = false;  // a TURN server: ask for an allocation too
  std::string username;
  std::string password;  // never logged
  ProbeTiming timing;
  ice::RandomFill random = ice::crypto_random_fill;
  Logger log{Level::warning};
};

struct ProbeResult {
  Answer binding = Answer::not_asked;
  std::optional<ice::Address> mapped;  // the address the server saw this side as
  std::optional<ice::Duration> round_trip;
  Answer relay = Answer::not_asked;
  std::optional<ice::Address> relayed;  // the allocation's relayed address
  std::string detail;                   // why not, in the words of what failed
};

class ServerProbe {
 public:
  explicit ServerProbe(ProbeConfig config);

  // Over a stream: the caller began to connect; `start` follows once it is up.
  void connecting(ice::TimePoint now);
  void start(ice::TimePoint now);
  // One message from the server (over UDP: a datagram from its address). False when it was
  // none of this probe's.
  bool handle(ice::TimePoint now, ice::wire::Bytes message);
  // The stream to the server ended, or never came up.
  void connection_lost(ice::TimePoint now, const Error& why);
  void handle_timeout(ice::TimePoint now);
  // The check's own limit ran out: what is still asked stays unanswered.
  void give_up();

  std::optional<ice::TimePoint> next_deadline() const;
  std::optional<std::vector<std::uint8_t>> poll_transmit();
  bool finished() const { return step_ == Step::finished; }
  const ProbeResult& result() const { return result_; }
  const ProbeConfig& config() const { return config_; }

 private:
  // Named after the last step taken.
  enum class Step : std::uint8_t { created, asked_binding, asked_allocation, asked_release, finished };
  static std::string_view to_string(Step step);
  void set_step(Step next);

  bool over_stream() const { return config_.transport != ice::ServerTransport::udp; }
  ice::RetransmitTiming retransmit_timing() const;
  void send_binding(ice::TimePoint now);
  void binding_answered(ice::TimePoint now, const ice::stun::MessageView& view);
  void bindings_done(ice::TimePoint now);
  void start_allocation(ice::TimePoint now);
  void pump(ice::TimePoint now);
  void finish(std::string detail = {});

  ProbeConfig config_;
  Step step_ = Step::created;
  ProbeResult result_;
  std::deque<std::vector<std::uint8_t>> outbox_;

  // The Binding request out.
  ice::stun::TransactionId binding_id_{};
  std::vector<std::uint8_t> binding_bytes_;
  std::optional<ice::Retransmission> binding_retransmission_;
  ice::TimePoint binding_sent_{};
  int samples_done_ = 0;

  std::optional<ice::TurnClient> turn_;
  bool turn_heard_ = false;  // the server answered the allocation at all
  ice::TimePoint release_until_{};
  std::optional<ice::TimePoint> connect_until_;
};

}  // namespace parlox::connect::netcheck
