// The ICE agent (RFC 8445) without I/O: a full agent for one component, in either role.
//
// The caller owns the sockets, the streams and the clock. It tells the agent which local
// UDP addresses it has bound (`start_gathering`), hands in every datagram with the
// transport it arrived on and the time (`handle_datagram`), calls `handle_timeout` at
// `next_deadline(now)`, sends what `poll_transmit` gives on the transport each transmit
// names, and opens or closes the streams `poll_stream_request` asks for. Events
// (candidates, end of gathering, state changes) come out of `poll_event` in the order they
// happened.
//
// What it owns:
// - candidate sources (ice/source.hpp): host (one per bound address), STUN (a Binding
//   request to each STUN server from each host address of the server's family), TURN (one
//   allocation per TURN server; its answer also names the base's mapping), and any the
//   caller adds; peer-reflexive candidates are learned from checks, both sides;
// - the check list, the checks, the path (nomination, following the peer, leaving the
//   relay: one decision, `decide_path`), the selected pair and its liveness;
// - the data path on the selected pair, directly or through a relay.
//
// Timers (all in `AgentTiming`, each a field that tests shorten; `Timer` lists them, and
// `timers` says when each is due: `handle_timeout` fires what it says, `next_deadline` is
// its earliest):
//   sources             each source's own: STUN retransmissions, TURN refreshes
//   gathering           the sources' answers awaited for gather_timeout at most, and
//                       for gather_grace once a relayed candidate is in
//   check tick          every check_interval while checking: one Binding request per
//                       unfinished pair, at most max_requests_per_pair; a pair that used
//                       them all without an answer has failed
//   nomination          the controlling side nominates the best succeeded pair once
//                       checking has lasted the acceptance wait of both its candidates'
//                       types (host, srflx, prflx, relay)
//   keepalive tick      every keepalive_interval once selected: a Binding request on the
//                       selected pair (from the controlling side with USE-CANDIDATE, so
//                       that the peer follows it to a new address); its answer is the
//                       liveness verdict (connected again)
//   keepalive retry     a keepalive still unanswered keepalive_retry after it went out is
//                       followed by another (a new transaction, as consent checks never
//                       retransmit), and so on until one is answered or the next tick:
//                       a link that loses a datagram in ten is not taken for a lost
//                       path, and a path that comes back is seen within a retry
//   completion          once selected, the last unanswered check is given up answer_wait
//                       after it was sent; the check list is then completed
//   disconnected        nothing received on the selected pair for more than
//                       disconnected_timeout, and the sources are then asked whether
//                       this side's mapping moved (AgentEvent::moved); what counts is the
//                       peer's answers to our checks, which prove the way there and
//                       back, never bare data (anyone can send it from the peer's
//                       address) nor the peer's own checks and indications (they prove
//                       one way only)
//                       A relay whose allocation is gone (a refused refresh, an
//                       allocation mismatch) ends its pairs at once, and a path through
//                       it is disconnected at once, never connected again.
//   failed              disconnected, and nothing for more than disconnected_timeout +
//                       failed_timeout; or nothing selected that long after checking began
//   direct recheck      every direct_recheck_interval while the relay carries the path:
//                       a check on each direct pair; the controlling side nominates the
//                       first that is answered, and the path leaves the relay
//
// The path follows the peer: the controlling side nominates a pair that the peer's
// authenticated checks now come from (when the selected pair has gone a keepalive round
// without an answer, or to leave the relay), and the controlled side checks, then takes,
// a pair the controlling side nominates after the selection. Either way the move is
// reported as a path_changed event, and the datagrams still in flight on the old pair are
// taken for path_change_grace.
//
// Every check and every answer carries MESSAGE-INTEGRITY under the short-term credential;
// a check message that fails it is dropped as if never received, so nothing from the
// network changes the agent's state without the peer's password.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <limits>
#include <list>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "ice/address.hpp"
#include "ice/candidate.hpp"
#include "ice/check_message.hpp"
#include "ice/checklist.hpp"
#include "ice/credentials.hpp"
#include "ice/random.hpp"
#include "ice/source.hpp"
#include "ice/sources.hpp"
#include "ice/stun.hpp"
#include "ice/time.hpp"
#include "ice/transport.hpp"
#include "ice/turn_client.hpp"

namespace parlox::ice {

// Named after the last step reached, in the order the agent reports them:
//   new -> checking -> connected (a pair is selected) -> completed (no check left out)
//   connected or completed -> disconnected (silence) -> connected (traffic again)
//   checking or disconnected -> failed; any -> closed
enum class ConnectionState : std::uint8_t { new_, checking, connected, completed, failed, disconnected, closed };
std::string_view to_string(ConnectionState state);

struct AgentTiming {
  // Pace of the checks while checking: the service's timing contract ("every 200 ms"; RFC
  // 8445 §14.2's Ta, slowed to one round per pair).
  Duration check_interval = milliseconds(200);
  // Binding requests per candidate pair: the service's timing contract ("at most 7"; RFC
  // 8489 §6.2.1's Rc).
  int max_requests_per_pair = 7;
  // Keepalive checks on the selected pair: the service's timing contract ("every 2 s").
  Duration keepalive_interval = seconds(2);
  // An unanswered keepalive is followed by another this soon (never later than the next
  // tick): RFC 8489's initial RTO. Five more chances inside the 5 s of silence that make a
  // path lost, at two checks a second, far below RFC 8445's pace for checks (one every Ta
  // of 50 ms).
  Duration keepalive_retry = milliseconds(500);
  // Silence on the selected pair before disconnected: the service's timing contract
  // ("more than 5 s").
  Duration disconnected_timeout = seconds(5);
  // Further silence before failed: the service's timing contract ("5 s plus a failed
  // timeout of 25 s"; also the longest checking may last without a selected pair).
  Duration failed_timeout = seconds(25);
  // How long checking must have lasted before a pair with a candidate of this type may be
  // nominated, so that direct pairs win over relayed ones: the service's timing contract
  // (host 0, server-reflexive 0.5 s, peer-reflexive 1 s, relay 2 s).
  Duration host_acceptance = milliseconds(0);
  Duration srflx_acceptance = milliseconds(500);
  Duration prflx_acceptance = seconds(1);
  Duration relay_acceptance = seconds(2);
  // STUN and TURN answers during gathering: the service's timing contract ("awaited for up
  // to 5 s").
  Duration gather_timeout = seconds(5);
  // Once a relay has answered, the sources still out get this long, then gathering ends: a
  // server that is dead (UDP blocked on the way, a STUN server gone) must not hold the
  // offer for gather_timeout when a path through the relay is there already. Our choice:
  // a few round trips of a distant server.
  Duration gather_grace = milliseconds(300);
  RetransmitTiming stun_retransmit;
  TurnTiming turn;
  // How long an answer to one of our checks is still taken: our choice, well past a slow
  // path's round trip, and short enough that the check list completes soon after selection.
  Duration answer_wait = seconds(8);
  // While the relay carries the path, the direct pairs are checked again this often (at
  // most kMaxDirectRechecks a round): a direct path that opens later replaces the relay.
  Duration direct_recheck_interval = seconds(5);
  // Data still arriving on the pair the path just left is taken this long.
  Duration path_change_grace = seconds(1);
};

// Direct pairs checked per round while on the relay, highest priority first: a few
// datagrams every few seconds, far below a consent check's rate limit.
inline constexpr std::size_t kMaxDirectRechecks = 8;

struct AgentConfig {
  std::vector<Address> stun_servers;
  std::vector<TurnServer> turn_servers;
  bool gather_host = true;
  bool gather_srflx = true;
  bool gather_relay = true;
  AgentTiming timing;
  RandomFill random = crypto_random_fill;
  // Debug lines: state changes, candidates, pairs. Never credentials.
  Logger log{Level::warning};
};

struct AgentEvent {
  // path_changed: the selected pair moved to another one (the peer moved, or a direct
  // path replaced the relay); the state stays as it was.
  // moved: while the path is lost, this side found that it cannot come back as it was:
  // a server now sees another mapping of its base, or the relay that carried it is gone.
  // A new tunnel is what helps.
  enum class Kind { candidate, gathering_done, state, path_changed, moved };
  Kind kind = Kind::state;
  Candidate candidate;  // kind == candidate
  ConnectionState state = ConnectionState::new_;
  std::string reason;  // kind == moved
};

struct SelectedPair {
  Candidate local;
  Candidate remote;
  // How a local relayed candidate's relay reaches its server (UDP, TCP, TLS), where the
  // caller that holds the streams says; empty otherwise.
  std::optional<ServerTransport> relay_transport;
};

// Where gathering stands: not begun, waiting for the STUN and TURN answers, done (and
// reported).
enum class GatherPhase : std::uint8_t { idle, gathering, done };
// Where the checks stand: not begun; running (checks, nomination, then keepalives on the
// selected pair); completed, the check list of RFC 8445 §6.1.2.1: a pair is selected and
// no check is left out; stopped by failure or close.
enum class CheckPhase : std::uint8_t { idle, running, completed, stopped };

class Agent {
 public:
  static Result<Agent> create(AgentConfig config);

  const Credentials& local_credentials() const { return credentials_; }
  // Candidates found so far, in the order found.
  const std::vector<Candidate>& local_candidates() const { return locals_; }
  const std::vector<std::string>& gather_errors() const { return gather_errors_; }

  // A source beyond those the configuration makes (added after them, in this order);
  // before `start_gathering`. The agent owns it; the reference stays good for the agent's
  // life, for a caller that feeds the source from outside (under the same lock as the
  // agent).
  CandidateSource& add_source(std::unique_ptr<CandidateSource> source);

  // `bases`: the local addresses bound for the agent, IPv4 first. Host candidates come at
  // once, server-reflexive and relay work starts for the configured servers. With
  // `more_servers`, gathering also waits (within gather_timeout) for servers handed in
  // later by `add_servers`, until `servers_complete`.
  Result<void> start_gathering(TimePoint now, const std::vector<Address>& bases, bool more_servers = false);
  // Servers whose names were resolved while gathering: their work starts at once. Ignored
  // once gathering is over.
  void add_servers(TimePoint now, const std::vector<Address>& stun, const std::vector<TurnServer>& turn);
  // No more servers will be added.
  void servers_complete();
  // A remote candidate named by a host name (multicast DNS) or carried over TCP is kept
  // out of the check list.
  Result<void> add_remote_candidate(TimePoint now, const Candidate& candidate);
  // Begins the checks in `role` with the peer's credentials (dial: controlling; accept:
  // controlled).
  Result<void> start_checks(TimePoint now, Role role, std::string remote_ufrag, std::string remote_password);
  // Releases what the sources hold on servers (the requests wait in `poll_transmit`) and
  // ends in closed. Idempotent.
  void close(TimePoint now);

  // A datagram (or, on a stream, a whole message) that arrived on `via` from `from`.
  // Gives the application data it carried (pointing into `datagram`), if any: only data
  // from the selected pair's remote candidate counts.
  std::optional<wire::Bytes> handle_datagram(TimePoint now, const TransportHandle& via, const Address& from,
                                             wire::Bytes datagram);
  // The same, for the UDP socket bound at `local`.
  std::optional<wire::Bytes> handle_datagram(TimePoint now, const Address& local, const Address& from,
                                             wire::Bytes datagram) {
    return handle_datagram(now, TransportHandle::udp(local), from, datagram);
  }
  // What became of a stream that `poll_stream_request` asked for.
  void handle_stream_event(TimePoint now, std::uint32_t stream, const StreamEvent& event);
  void handle_timeout(TimePoint now);
  std::optional<TimePoint> next_deadline(TimePoint now) const;

  std::optional<Transmit> poll_transmit();
  std::optional<StreamRequest> poll_stream_request();
  std::optional<AgentEvent> poll_event();
  bool has_output() const { return !outbox_.empty() || !events_.empty() || !stream_requests_.empty(); }

  // The way to the peer for one application datagram.
  Result<Route> route(wire::Bytes payload, std::vector<std::uint8_t>& scratch);

  ConnectionState state() const { return state_; }
  Role role() const { return role_; }
  std::optional<SelectedPair> selected_pair() const;
  // The latest round trip of a check answered on the selected pair (its nomination, then
  // every keepalive): what the path itself takes, measured without a probe of its own.
  std::optional<Duration> round_trip() const { return round_trip_; }
  // The transport that the selected pair's datagrams arrive on: the local candidate's own
  // socket on a direct pair, the relay's transport on a relayed one. Cheap: the data path
  // asks per read.
  std::optional<TransportHandle> selected_transport() const;

 private:
  enum class PairState : std::uint8_t { waiting, in_progress, succeeded, failed };

  struct Pair {
    std::size_t local = 0;   // index into locals_
    std::size_t remote = 0;  // index into remotes_
    std::uint64_t priority = 0;
    PairState state = PairState::waiting;
    int requests = 0;
    // The local candidate the peer saw our check come from (§7.2.5.3.2): the pair's own,
    // its server-reflexive twin, or a peer-reflexive one.
    std::optional<Candidate> valid_local;
    bool nominating = false;         // controlling: our USE-CANDIDATE check is out
    int nomination_requests = 0;
    bool nominated_by_peer = false;  // controlled: the peer's USE-CANDIDATE arrived
    // Place in the check list, highest priority first; kPruned once the cap on the list
    // left it out.
    std::size_t rank = 0;
    static constexpr std::size_t kPruned = std::numeric_limits<std::size_t>::max();
    bool pruned() const { return rank == kPruned; }
  };

  // recheck: a direct pair checked again while the relay carries the path.
  enum class CheckKind : std::uint8_t { check, nomination, keepalive, recheck };
  struct CheckTransaction {
    stun::TransactionId id{};
    std::size_t local = 0;
    std::size_t remote = 0;
    CheckKind kind = CheckKind::check;
    TimePoint sent{};
    Role role = Role::controlling;  // the role the check claimed
  };

  // What may move the path, as `decide_path` hears it.
  enum class PathCue : std::uint8_t {
    time,                 // a wait may have ended (the acceptance of the best pair)
    pair_succeeded,       // a check of ours on the pair was answered
    nomination_answered,  // our nomination of the pair was answered
    peer_checked,         // an authenticated check of the peer's arrived on the pair
    peer_nominated,       // the same, carrying USE-CANDIDATE to this controlled side
  };

  // The timers of the list above, in the order `handle_timeout` fires those due together.
  enum class Timer : std::uint8_t {
    gather_limit,
    gather_grace,     // the sources still out after the first relayed candidate
    sources,
    checks_failed,    // nothing selected failed_after into checking
    check_tick,
    nomination,       // the first nomination, once its pair's acceptance wait is over
    completion,       // the last check of the list given up
    path_failed,      // disconnected, and silent for failed_after
    path_lost,        // silent for disconnected_timeout
    keepalive,        // the regular tick on the selected pair
    keepalive_retry,  // an unanswered keepalive followed by another
    direct_recheck,
  };
  static constexpr std::size_t kTimerCount = static_cast<std::size_t>(Timer::direct_recheck) + 1;
  using TimerTable = std::array<std::optional<TimePoint>, kTimerCount>;

  explicit Agent(AgentConfig config);

  void set_state(ConnectionState next);
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  bool state_is_final() const;
  // Checks go out and answers are taken: from start_checks until failure or close.
  bool checking() const { return check_phase_ == CheckPhase::running || check_phase_ == CheckPhase::completed; }
  bool path_up() const { return state_ == ConnectionState::connected || state_ == ConnectionState::completed; }
  Duration failed_after() const { return config_.timing.disconnected_timeout + config_.timing.failed_timeout; }

  // Gathering (agent.cpp).
  SourceSettings source_settings() const;
  Result<void> start_source(TimePoint now, std::size_t index);
  // Takes what a source queued: its transmits into the outbox, its events into the agent.
  void pump(TimePoint now, CandidateSource& source);
  // The same for the source whose relay this is.
  void pump_relay(TimePoint now, const Relay& relay);
  void on_source_event(TimePoint now, CandidateSource& source, SourceEvent event);
  void add_local(Candidate candidate, Relay* relay);
  void end_relay_pairs(TimePoint now, const Relay& relay);
  // The selected pair has gone silent: reported lost, and the sources asked whether this
  // side's mapping moved.
  void lose_path(TimePoint now);
  void report_moved(std::string reason);
  void finish_gathering_if_done();
  void stop_gathering(TimePoint now);

  // Check list and checks (checks.cpp).
  void rebuild_pairs();
  void forget_pruned_pairs();
  auto listed_pairs() { return pairs_ | std::views::take_while([](const Pair& p) { return !p.pruned(); }); }
  auto listed_pairs() const { return pairs_ | std::views::take_while([](const Pair& p) { return !p.pruned(); }); }
  Pair* find_pair(std::size_t local, std::size_t remote);
  std::optional<std::size_t> local_for_base(const Address& base) const;
  std::optional<std::size_t> remote_at(const Address& address) const;
  std::size_t add_remote(Candidate candidate);
  std::size_t learn_remote_prflx(TimePoint now, const Address& from, std::uint32_t priority);
  void permit_remote(TimePoint now, const Address& remote);
  void send_check(TimePoint now, Pair& pair, CheckKind kind);
  void queue_to_peer(std::size_t local, const Address& to, std::vector<std::uint8_t> bytes);
  void check_tick(TimePoint now);
  bool check_outstanding(TimePoint now, const Pair& pair) const;
  void note_valid_local(Pair& pair, const Address& local, const Address& mapped);
  std::optional<TimePoint> last_check_expiry() const;
  void complete_check_list_if_done(TimePoint now);
  void handle_check_request(TimePoint now, const stun::MessageView& view, const Address& local,
                            const Address& from);
  void handle_check_response(TimePoint now, const stun::MessageView& view, const Address& local,
                             const Address& from);
  void switch_role(Role role);

  // The path (path_choice.cpp): the one place that decides which pair to nominate, take,
  // follow or leave the relay for, and when its waits end.
  void decide_path(TimePoint now, PathCue cue, Pair* pair);
  // The pair the first nomination goes to, and from when; none while a nomination is out
  // or a pair is selected.
  struct FirstNomination {
    const Pair* pair;
    TimePoint at;
  };
  std::optional<FirstNomination> first_nomination() const;
  const Pair* best_valid_pair() const;
  std::uint64_t valid_priority(const Pair& pair) const;
  Duration acceptance(CandidateType type) const;
  Duration pair_acceptance(const Pair& pair) const;
  bool is_relayed(const Pair& pair) const;
  bool leaves_relay(const Pair& pair) const;
  void nominate(TimePoint now, Pair& pair);
  // Nominations made after the selection, sent again at the keepalive pace.
  void renominate(TimePoint now);
  void recheck_direct_pairs(TimePoint now);
  void select(TimePoint now, Pair& pair);

  // Timers (timers.cpp).
  TimerTable timers() const;
  void fire(Timer timer, TimePoint now);
  void keepalive_tick(TimePoint now);
  void send_keepalive(TimePoint now);
  void restore_relay_path(TimePoint now);
  void fail(TimePoint now, std::string_view why);

  // Packets that reached a local candidate (a bound address or a relayed one).
  std::optional<wire::Bytes> handle_packet(TimePoint now, const Address& local, const Address& from,
                                           wire::Bytes datagram);
  bool on_left_path(TimePoint now, const Address& local, const Address& from) const;
  void note_path_alive(TimePoint now);

  AgentConfig config_;
  Credentials credentials_;
  std::uint64_t tie_breaker_ = 0;
  std::optional<IntegrityKey> local_key_;
  std::optional<IntegrityKey> remote_key_;
  std::string remote_ufrag_;
  Role role_ = Role::controlled;
  ConnectionState state_ = ConnectionState::new_;

  std::vector<Address> bases_;
  // Owned here, in order; a source's stream is numbered by its place (one more than its
  // index).
  std::vector<std::unique_ptr<CandidateSource>> sources_;
  std::vector<std::unique_ptr<CandidateSource>> extra_sources_;  // added before gathering
  std::vector<Candidate> locals_;
  // Beside each local candidate: the relay that carries it, or null when its datagrams
  // leave from its base.
  std::vector<Relay*> local_relays_;
  std::vector<Candidate> remotes_;
  // Where each remote address sits in remotes_: a duplicate is found without a walk over
  // the list, however long the peer made it.
  std::unordered_map<Address, std::size_t, AddressHash> remote_index_;
  // The check list, highest priority first. A list, so that a pair never moves: a Pair&
  // taken before add_local, learn_remote_prflx or switch_role (which re-rank the list)
  // names the same pair after them. A pair that the cap leaves out is only marked pruned
  // there, and leaves the list at the start of the next datagram or timeout, when no
  // caller holds one.
  std::list<Pair> pairs_;
  std::vector<CheckTransaction> transactions_;
  std::vector<std::string> gather_errors_;
  GatherPhase gather_phase_ = GatherPhase::idle;
  bool more_servers_ = false;  // server names still being resolved
  TimePoint gather_started_{};
  std::optional<TimePoint> first_relay_at_;  // when gathering found its first relayed candidate

  CheckPhase check_phase_ = CheckPhase::idle;
  TimePoint checks_started_{};
  TimePoint next_check_{};
  Pair* selected_ = nullptr;  // one of pairs_, never pruned
  TimePoint last_received_{};
  TimePoint next_keepalive_{};  // the next regular tick
  TimePoint last_keepalive_{};  // the latest keepalive sent, tick or retry
  std::optional<Duration> round_trip_;
  TimePoint next_direct_recheck_{};
  bool moved_reported_ = false;  // in this loss of the path
  // The pair the path left last, by address: its datagrams in flight are still taken.
  struct LeftPath {
    Address local;
    Address remote;
    TimePoint until;
  };
  std::optional<LeftPath> left_path_;

  std::deque<Transmit> outbox_;
  std::deque<StreamRequest> stream_requests_;
  std::deque<AgentEvent> events_;
};

}  // namespace parlox::ice
