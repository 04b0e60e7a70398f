/*
 * Runs up to three ways of getting one UDP port mapped as a state machine that does no I/O and is
 * handed the time. Input comes in through handle_datagram, handle_upnp and handle_timeout and
 * mostly ends in granted, refused, lapse or router_restarted, which change one Way and append to
 * the transmit, UPnP and event queues that the caller drains by polling. In a Way, `chosen` marks
 * the grant that is the mapping, `wanted` says whether the way is still worth keeping up, and
 * TimePoint::max() in a timer field means that timer is not running. Once close has set
 * closing_since_, a grant that still arrives is turned into a delete.
 */
#include "portmap/mapper.hpp"

#include <algorithm>

#include "portmap/natpmp.hpp"

namespace parlox::portmap {
namespace {

// Indexed by the numeric value of Mapper::Step, so the names must stay in the enum's order: 2
// gives "granted". A new step needs its name at the same position.
std::string_view to_string_step(int step) {
  static constexpr std::string_view kNames[] = {"off", "asking", "granted", "ended", "deleting", "deleted"};
  return kNames[step];
}

seconds as_seconds(std::uint32_t s) { return seconds(s); }

}  // namespace

std::string_view to_string(Protocol protocol) {
  switch (protocol) {
    case Protocol::pcp: return "PCP";
    case Protocol::natpmp: return "NAT-PMP";
    case Protocol::upnp: return "UPnP IGD";
  }
  return "?";
}

bool is_public(const net::IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.family == net::Family::v4) {
    if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224) return false;  // this net, private, loopback, multicast
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;                       // 100.64.0.0/10, shared (CGN)
    if (b[0] == 169 && b[1] == 254) return false;                               // link-local
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;                       // 172.16.0.0/12
    if (b[0] == 192 && b[1] == 168) return false;                               // 192.168.0.0/16
    return true;
  }
  // The unspecified address, all zeros.
  if (ip == net::IpAddress::v6({})) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;                // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xff) return false;                          // multicast
  const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b != loopback;
}

Mapper::Mapper(MapperConfig config) : config_(std::move(config)) {
  // NAT-PMP and UPnP IGD map IPv4 only; PCP maps either family (and opens an IPv6 pinhole).
  if (config_.base.ip.family == net::Family::v6) config_.natpmp = config_.upnp = false;
}

// The reason is stored even when the step stays the same, and an empty one leaves the earlier
// reason in place for why_none. Timers that have no meaning in the new step are stopped here, so
// next_deadline does not wake the caller for them.
void Mapper::set_step(Way& w, Step next, std::string why) {
  if (!why.empty()) w.why = std::move(why);
  if (w.step == next) return;
  config_.log.debug("portmap: step", {{"way", to_string(w.protocol)},
                                      {"from", to_string_step(static_cast<int>(w.step))},
                                      {"to", to_string_step(static_cast<int>(next))},
                                      {"base", config_.base.to_string()}});
  w.step = next;
  if (next == Step::ended || next == Step::deleted) w.next_send = TimePoint::max();
  if (next == Step::deleted) w.renew_at = w.expires_at = TimePoint::max();
}

// Only the first call counts. The nonce is drawn before anything is sent because send_request puts
// it into the PCP request and handle_pcp matches answers against it. If drawing fails, PCP alone
// is switched off; its step stays `off`, but the stored reason still makes it show up in why_none.
void Mapper::start(TimePoint now) {
  if (started_) return;
  started_ = now;
  if (config_.pcp) {
    if (!config_.random || !config_.random(nonce_)) {
      config_.pcp = false;
      way(Protocol::pcp).why = "no nonce";
    }
  }
  ask_all(now);
}

void Mapper::ask_all(TimePoint now) {
  // A new round may report `none` again if it fails too.
  none_reported_ = false;
  for (auto& w : ways_) {
    const bool enabled = (w.protocol == Protocol::pcp && config_.pcp) ||
                         (w.protocol == Protocol::natpmp && config_.natpmp) ||
                         (w.protocol == Protocol::upnp && config_.upnp);
    if (!enabled) continue;
    w.wanted = true;
    ask(now, w, false);
  }
}

// A renewal leaves the step at `granted` and expires_at running, so the mapping stays in force
// while the request is out. A fresh ask moves to `asking` and drops the expiry. `sends` starts at
// 1 to count the request sent below.
void Mapper::ask(TimePoint now, Way& w, bool renewal) {
  w.renewing = renewal;
  w.sends = 1;
  w.rto = config_.timing.first_retransmit;
  w.renew_at = TimePoint::max();
  if (!renewal) {
    set_step(w, Step::asking);
    w.expires_at = TimePoint::max();
  }
  if (w.protocol == Protocol::upnp) {
    // A new id for this request also makes handle_upnp ignore an answer to an earlier one.
    w.upnp_id = next_upnp_id_++;
    emit_upnp({.kind = renewal ? UpnpRequest::Kind::renew : UpnpRequest::Kind::map,
               .id = w.upnp_id,
               .internal_port = config_.base.port,
               .external_port = w.external ? w.external->port : config_.base.port,
               .lease_seconds = config_.timing.lifetime_seconds});
    // The UPnP client does its own waiting, so nothing is sent again from here.
    w.next_send = TimePoint::max();
    return;
  }
  // Both halves must be answered anew, or a renewal would be completed with an address or port
  // from the round before.
  w.natpmp_ip.reset();
  w.natpmp_port.reset();
  send_request(w);
  w.next_send = now + w.rto;
}

void Mapper::send_request(Way& w) {
  const auto& base = config_.base;
  if (w.protocol == Protocol::pcp) {
    pcp::MapRequest request{
        .lifetime = config_.timing.lifetime_seconds,
        .client = base.ip,
        .nonce = nonce_,
        .internal_port = base.port,
        .suggested_external_port = w.external ? w.external->port : base.port,
        .suggested_external = w.external ? w.external->ip : pcp::any_address(base.ip.family),
    };
    transmits_.push_back({{config_.gateway, pcp::kServerPort}, request.emit()});
    return;
  }
  // On a retransmit only the half still unanswered is sent: if the address has come but the port
  // has not, just the mapping request goes out again.
  if (!w.natpmp_ip) transmits_.push_back({{config_.gateway, natpmp::kServerPort}, natpmp::external_address_request()});
  if (!w.natpmp_port) {
    natpmp::MapRequest request{.internal_port = base.port,
                               .suggested_external_port = w.external ? w.external->port : base.port,
                               .lifetime = config_.timing.lifetime_seconds};
    transmits_.push_back({{config_.gateway, natpmp::kServerPort}, request.emit()});
  }
}

// "The nonce, protocol and internal port must match the mapping's" (RFC 6887 §15); a NAT-PMP
// delete sets "the Suggested External Port to zero" (RFC 6886 §3.4).
void Mapper::send_delete(Way& w) {
  const auto& base = config_.base;
  if (w.protocol == Protocol::pcp) {
    pcp::MapRequest request{.lifetime = 0,
                            .client = base.ip,
                            .nonce = nonce_,
                            .internal_port = base.port,
                            .suggested_external = pcp::any_address(base.ip.family)};
    transmits_.push_back({{config_.gateway, pcp::kServerPort}, request.emit()});
  } else if (w.protocol == Protocol::natpmp) {
    natpmp::MapRequest request{.internal_port = base.port, .suggested_external_port = 0, .lifetime = 0};
    transmits_.push_back({{config_.gateway, natpmp::kServerPort}, request.emit()});
  }
}

void Mapper::emit_upnp(UpnpRequest request) { upnp_.push_back(request); }

void Mapper::handle_datagram(TimePoint now, const net::Endpoint& from, net::Bytes datagram) {
  // PCP and NAT-PMP answers come from the same port, so one check serves both, and the version in
  // the first byte then tells them apart.
  if (from.ip != config_.gateway || from.port != pcp::kServerPort) {
    ++drops_.not_gateway;
    return;
  }
  if (datagram.empty()) {
    ++drops_.malformed;
    return;
  }
  if (datagram[0] == pcp::kVersion) {
    handle_pcp(now, datagram);
  } else if (datagram[0] == natpmp::kVersion) {
    handle_natpmp(now, datagram);
  } else {
    ++drops_.malformed;
  }
}

void Mapper::handle_pcp(TimePoint now, net::Bytes datagram) {
  auto response = pcp::Response::parse(datagram);
  if (!response) {
    ++drops_.malformed;
    return;
  }
  auto& w = way(Protocol::pcp);
  if (!config_.pcp) {
    ++drops_.unexpected;
    return;
  }
  // An announcement is not tied to a mapping and is handled before the nonce check. It matters
  // only while a grant is held.
  if (response->opcode == pcp::Opcode::announce) {
    // A server that restarted says so; what it granted before is gone.
    const bool restarted = pcp_epoch_.lost_state(now, response->epoch);
    if (restarted && w.step == Step::granted) router_restarted(now, w);
    return;
  }
  if (!response->map) {
    ++drops_.unexpected;
    return;
  }
  const auto& map = *response->map;
  if (map.nonce != nonce_ || map.internal_port != config_.base.port || map.protocol != pcp::kProtocolUdp) {
    ++drops_.wrong_nonce;
    return;
  }
  // Only an answer that is ours counts: for the epoch, and as a router that answered.
  const bool restarted = pcp_epoch_.lost_state(now, response->epoch);
  router_seen(now);
  // An answer that matches ends the delete whatever its result code, as there is nothing more to
  // try.
  if (w.step == Step::deleting) {
    set_step(w, Step::deleted);
    return;
  }
  // Open means a first ask or a renewal is out. After a retransmit the router may answer twice;
  // the first answer closes the request and the second is counted here.
  if (w.step != Step::asking && !(w.step == Step::granted && w.renewing)) {
    ++drops_.unexpected;
    return;
  }
  if (restarted) config_.log.debug("portmap: the router restarted", {{"way", "PCP"}});
  if (response->result != pcp::ResultCode::success) {
    refused(now, w, pcp::to_string(response->result));
    return;
  }
  granted(now, w, map.external, response->lifetime);
}

void Mapper::handle_natpmp(TimePoint now, net::Bytes datagram) {
  auto response = natpmp::Response::parse(datagram);
  if (!response) {
    ++drops_.malformed;
    return;
  }
  // Our NAT-PMP requests are of version 0: only our PCP request can be of a version the
  // router does not speak.
  if (response->result == natpmp::ResultCode::unsupported_version) {
    router_seen(now);
    auto& p = way(Protocol::pcp);
    if (p.step == Step::asking || (p.step == Step::granted && p.renewing)) {
      refused(now, p, "not spoken by the router");
    } else if (p.step == Step::deleting) {
      set_step(p, Step::deleted);
    }
    return;
  }
  auto& w = way(Protocol::natpmp);
  if (!config_.natpmp) {
    ++drops_.unexpected;
    return;
  }
  const bool restarted = natpmp_epoch_.lost_state(now, response->seconds_since_start);
  router_seen(now);
  if (w.step == Step::deleting) {
    // A late address answer says nothing about the delete, so only a mapping answer completes it.
    if (response->opcode == natpmp::Opcode::map_udp) set_step(w, Step::deleted);
    return;
  }
  const bool open = w.step == Step::asking || (w.step == Step::granted && w.renewing);
  if (!open) {
    // An answer between renewals still carries the epoch: a router that restarted has
    // forgotten the mapping.
    if (restarted && w.step == Step::granted) {
      router_restarted(now, w);
    } else {
      ++drops_.unexpected;
    }
    return;
  }
  // The port is compared only on success, because Response::parse does not read it from a refusal.
  if (response->opcode == natpmp::Opcode::map_udp && response->result == natpmp::ResultCode::success &&
      response->internal_port != config_.base.port) {
    ++drops_.unexpected;
    return;
  }
  if (restarted) config_.log.debug("portmap: the router restarted", {{"way", "NAT-PMP"}});
  // A refusal of either request ends the attempt, since an address without a port, or the reverse,
  // is no mapping.
  if (response->result != natpmp::ResultCode::success) {
    refused(now, w, natpmp::to_string(response->result));
    return;
  }
  if (response->opcode == natpmp::Opcode::external_address) {
    w.natpmp_ip = response->external_ip;
  } else if (response->opcode == natpmp::Opcode::map_udp) {
    w.natpmp_port = response->external_port;
    w.natpmp_lifetime = response->lifetime;
  } else {
    ++drops_.unexpected;
    return;
  }
  // The two answers may come in either order; the first is kept in the Way and the second
  // completes the grant. Until then the missing half goes on being sent again.
  if (w.natpmp_ip && w.natpmp_port) granted(now, w, {*w.natpmp_ip, *w.natpmp_port}, w.natpmp_lifetime);
}

void Mapper::handle_upnp(TimePoint now, std::uint64_t id, const Result<UpnpGrant>& answer) {
  auto& w = way(Protocol::upnp);
  // An id of 0 means no request is out. Clearing it below makes a second answer to the same
  // request fall out here.
  if (id == 0 || id != w.upnp_id) return;
  w.upnp_id = 0;
  if (w.step == Step::deleting) {
    set_step(w, Step::deleted);
    return;
  }
  if (w.step != Step::asking && !(w.step == Step::granted && w.renewing)) return;
  if (!answer) {
    refused(now, w, answer.error().message());
    return;
  }
  // Reached only on success: a failure may just mean that no router was found, and must not extend
  // the budget.
  router_seen(now);
  granted(now, w, answer->external, answer->lease_seconds);
}

void Mapper::router_seen(TimePoint now) {
  if (!first_answer_) first_answer_ = now;
}

// Needs started_ to be set; callers check it first. With the default timing, a first answer 40 ms
// after start moves the end from 100 ms to 1 s, while one at 150 ms leaves it at 100 ms, so a
// budget that has run out is not reopened.
TimePoint Mapper::budget_end() const {
  const auto quiet_end = *started_ + config_.timing.quiet_budget;
  return first_answer_ && *first_answer_ <= quiet_end ? *started_ + config_.timing.answering_budget : quiet_end;
}

// Takes a grant from any of the three ways and decides whether it becomes the mapping, refreshes
// it, or is merely held until close. The address is stored in every case, because the delete at
// close depends on it.
void Mapper::granted(TimePoint now, Way& w, const net::Endpoint& external, std::uint32_t lifetime) {
  if (closing_since_) {
    // An ask that was out at close: what it made is deleted at once.
    w.external = external;
    set_step(w, Step::deleting);
    if (w.protocol == Protocol::upnp) {
      w.upnp_id = next_upnp_id_++;
      emit_upnp({.kind = UpnpRequest::Kind::remove, .id = w.upnp_id, .internal_port = config_.base.port,
                 .external_port = external.port});
    } else {
      send_delete(w);
      w.sends = 1;
      w.next_send = now + config_.timing.first_retransmit;
    }
    return;
  }
  // Read before the fields are overwritten; needed below to tell a renewal and a moved address.
  const bool was_renewal = w.renewing;
  const auto previous = w.external;
  w.external = external;
  w.renewing = false;
  w.next_send = TimePoint::max();
  set_step(w, Step::granted);
  // A permanent UPnP lease has no expiry but is still renewed now and then, which shows whether
  // the router has kept it.
  if (lifetime == 0 && w.protocol == Protocol::upnp) {
    w.expires_at = TimePoint::max();
    w.renew_at = now + config_.timing.permanent_check;
  } else {
    w.expires_at = now + as_seconds(lifetime);
    // A lifetime of 7200 s is renewed after 3600 s. The minimum keeps a very short lifetime from
    // causing a stream of requests.
    w.renew_at = now + std::max<Duration>(as_seconds(lifetime) / 2, config_.timing.min_renewal);
  }
  if (!is_public(external.ip)) {
    // A NAT behind the NAT: the mapping reaches only the next NAT's inside. It is deleted
    // at close like any other grant, and never renewed.
    w.renew_at = TimePoint::max();
    // With `wanted` off the way no longer counts as open, so check_none_left can report `none`,
    // although the step stays `granted` for the delete at close.
    w.wanted = false;
    w.why = "the outside address " + external.ip.to_string() + " is not public (a NAT behind the NAT)";
    config_.log.debug("portmap: no mapping", {{"way", to_string(w.protocol)}, {"why", w.why}});
    if (w.chosen) {
      w.chosen = false;
      events_.push_back({MapperEvent::Kind::lost, {w.protocol, external}, w.why});
    }
    check_none_left(now);
    return;
  }
  if (!w.wanted) {
    // Another way mapped first; this grant only waits to be deleted.
    w.renew_at = TimePoint::max();
    return;
  }
  // The mapping was kept up, so the caller hears of it only if the outside address differs from
  // the one before.
  if (w.chosen) {
    if (previous != external) events_.push_back({MapperEvent::Kind::changed, {w.protocol, external}, {}});
    if (was_renewal) config_.log.debug("portmap: renewed", {{"way", to_string(w.protocol)}});
    return;
  }
  // At most one way may be chosen, as mapping() returns the first one it finds.
  const bool someone_chosen = std::any_of(ways_.begin(), ways_.end(), [](const Way& o) { return o.chosen; });
  if (someone_chosen) {
    w.wanted = false;
    w.renew_at = TimePoint::max();
    return;
  }
  w.chosen = true;
  events_.push_back({MapperEvent::Kind::mapped, {w.protocol, external}, {}});
  // The losers stay in `asking` so that the handlers still accept a late answer; it then meets the
  // `wanted` check above. For UPnP the id is kept after the cancel for the same reason.
  for (auto& other : ways_) {
    if (&other == &w || other.step != Step::asking) continue;
    other.wanted = false;
    // An answer may still come, and what it grants is deleted at close.
    other.next_send = TimePoint::max();
    if (other.protocol == Protocol::upnp && other.upnp_id != 0) {
      emit_upnp({.kind = UpnpRequest::Kind::cancel, .id = other.upnp_id});
    }
  }
}

// Ends a way, with one second chance for a renewal. The fresh ask clears `renewing`, so another
// refusal goes through to `ended`. Meanwhile `chosen` stays set and mapping() still returns the
// old address; it is reported lost only if the fresh ask fails as well.
void Mapper::refused(TimePoint now, Way& w, std::string why) {
  config_.log.debug("portmap: refused", {{"way", to_string(w.protocol)}, {"why", why}});
  if (w.renewing && w.step == Step::granted) {
    // The router may have lost the mapping: ask for it afresh, once.
    w.why = why;
    ask(now, w, false);
    return;
  }
  set_step(w, Step::ended, std::move(why));
  w.next_send = TimePoint::max();
  if (w.chosen) {
    w.chosen = false;
    events_.push_back({MapperEvent::Kind::lost, {w.protocol, w.external.value_or(net::Endpoint{})}, w.why});
    // The mapping is gone, so the ways that had stopped in its favour get another try.
    ask_all(now);
    return;
  }
  check_none_left(now);
}

void Mapper::router_restarted(TimePoint now, Way& w) {
  config_.log.debug("portmap: the router restarted; asking again", {{"way", to_string(w.protocol)}});
  // Asked as a renewal, so the mapping stays in force and is not reported lost while the router is
  // asked. A grant that was only held for deletion is not worth asking for again.
  if (w.wanted) {
    ask(now, w, true);
  } else {
    set_step(w, Step::ended, "the router restarted");
  }
}

// The lifetime has run out. Only the chosen way reports a loss and starts a new round; a grant
// merely held ends without an event.
void Mapper::lapse(TimePoint now, Way& w) {
  w.renewing = false;
  w.next_send = TimePoint::max();
  if (!w.chosen) {
    set_step(w, Step::ended, "lapsed");
    return;
  }
  w.chosen = false;
  set_step(w, Step::ended, "lapsed unrenewed");
  events_.push_back({MapperEvent::Kind::lost, {w.protocol, w.external.value_or(net::Endpoint{})}, w.why});
  ask_all(now);
}

void Mapper::retransmit_due(TimePoint now, Way& w) {
  if (w.next_send > now) return;
  if (w.step == Step::deleting) {
    // A delete is sent at most twice. With the default timing it goes out at 0 and 250 ms and
    // counts as done at 500 ms, answered or not.
    if (w.sends >= 2) {
      set_step(w, Step::deleted);
      w.next_send = TimePoint::max();
      return;
    }
    send_delete(w);
    ++w.sends;
    w.next_send = now + config_.timing.first_retransmit;
    return;
  }
  // With the default timing a first ask goes out at 0, 250, 750 and 1750 ms and is given up at
  // 3750 ms. A renewal has no such limit: it goes on, at most max_retransmit apart, until the
  // lifetime ends and lapse takes over.
  if (!w.renewing && w.sends >= config_.timing.max_sends) {
    refused(now, w, "no answer");
    return;
  }
  send_request(w);
  ++w.sends;
  w.rto = std::min(w.rto * 2, config_.timing.max_retransmit);
  w.next_send = now + w.rto;
}

void Mapper::handle_timeout(TimePoint now) {
  for (auto& w : ways_) {
    // Expiry is tested before renewal, so a caller that wakes very late gets a lapse, not a
    // renewal of something already gone. A lapse or refusal may ask all ways again in the middle
    // of this loop; their next_send then lies ahead, so ways visited later do not send twice.
    if (w.step == Step::granted && w.expires_at <= now) {
      lapse(now, w);
      continue;
    }
    if (w.step == Step::granted && !w.renewing && w.renew_at <= now) {
      ask(now, w, true);
      continue;
    }
    const bool out = w.step == Step::asking || w.step == Step::deleting || (w.step == Step::granted && w.renewing);
    if (w.protocol != Protocol::upnp && out) retransmit_due(now, w);
  }
  // Latched, so that a later round of asking does not make `settled` false again, and so that
  // next_deadline stops offering a time already past.
  if (started_ && now >= budget_end()) budget_over_ = true;
  // Whatever is still unanswered counts as deleted, and with the timers stopped next_deadline has
  // nothing left to wait for.
  if (closing_since_ && now >= *closing_since_ + config_.timing.close_budget) {
    for (auto& w : ways_) {
      if (w.step == Step::deleting || w.step == Step::asking) set_step(w, Step::deleted);
      w.next_send = TimePoint::max();
    }
  }
  check_none_left(now);
}

void Mapper::close(TimePoint now) {
  if (closing_since_) return;
  closing_since_ = now;
  for (auto& w : ways_) {
    w.renew_at = w.expires_at = TimePoint::max();
    w.renewing = false;
    // An ended way that once had an outside address is deleted too, since the router may still
    // hold that mapping. A way that ended without one has nothing to delete.
    const bool made_or_asked = w.step == Step::asking || w.step == Step::granted || (w.step == Step::ended && w.external);
    if (!made_or_asked) {
      if (w.step != Step::off) set_step(w, Step::deleted);
      continue;
    }
    if (w.protocol == Protocol::upnp) {
      if (w.step == Step::asking && w.upnp_id != 0) {
        // The answer decides: a grant is deleted when it comes, a failure ends it.
        emit_upnp({.kind = UpnpRequest::Kind::cancel, .id = w.upnp_id});
        continue;
      }
      set_step(w, Step::deleting);
      // The new id replaces that of a renewal still out, whose answer is then ignored.
      w.upnp_id = next_upnp_id_++;
      emit_upnp({.kind = UpnpRequest::Kind::remove, .id = w.upnp_id, .internal_port = config_.base.port,
                 .external_port = w.external ? w.external->port : config_.base.port});
      continue;
    }
    set_step(w, Step::deleting);
    send_delete(w);
    w.sends = 1;
    w.next_send = now + config_.timing.first_retransmit;
  }
}

bool Mapper::deletes_pending() const {
  return std::any_of(ways_.begin(), ways_.end(), [](const Way& w) {
    // A UPnP ask still out counts, because its answer may be a grant that has to be removed.
    return w.step == Step::deleting || (w.step == Step::asking && w.upnp_id != 0);
  });
}

bool Mapper::any_way_open() const {
  return std::any_of(ways_.begin(), ways_.end(), [](const Way& w) {
    return (w.step == Step::asking && w.wanted) || (w.step == Step::granted && w.wanted);
  });
}

void Mapper::check_none_left(TimePoint) {
  // Reports `none` once per round, and not before start or during close. An ask that has lost to
  // another way does not count as open; the chosen one does, so no report is made while a mapping
  // is kept.
  if (!started_ || none_reported_ || closing_since_ || any_way_open()) return;
  none_reported_ = true;
  events_.push_back({MapperEvent::Kind::none, {}, why_none()});
}

std::optional<TimePoint> Mapper::next_deadline() const {
  std::optional<TimePoint> next;
  // Skips stopped timers, so the result is empty when nothing is running.
  auto consider = [&next](TimePoint t) {
    if (t != TimePoint::max() && (!next || t < *next)) next = t;
  };
  for (const auto& w : ways_) {
    consider(w.next_send);
    if (w.step == Step::granted) {
      if (!w.renewing) consider(w.renew_at);
      consider(w.expires_at);
    }
  }
  if (started_ && !closing_since_ && !budget_over_) consider(budget_end());
  if (closing_since_ && deletes_pending()) consider(*closing_since_ + config_.timing.close_budget);
  return next;
}

std::optional<Transmit> Mapper::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<UpnpRequest> Mapper::poll_upnp() {
  if (upnp_.empty()) return std::nullopt;
  auto r = upnp_.front();
  upnp_.pop_front();
  return r;
}

std::optional<MapperEvent> Mapper::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Mapping> Mapper::mapping() const {
  for (const auto& w : ways_) {
    if (w.chosen && w.external) return Mapping{w.protocol, *w.external};
  }
  return std::nullopt;
}

bool Mapper::settled(TimePoint now) const {
  // Before start and after close there is nothing to wait for. The clock is compared as well, so
  // the answer is right even if handle_timeout has not run since the budget ended.
  if (!started_ || closing_since_ || budget_over_ || mapping() || !any_way_open()) return true;
  return now >= budget_end();
}

bool Mapper::closed(TimePoint now) const {
  if (!closing_since_) return false;
  // Holds by the clock alone once the budget is spent, without a call to handle_timeout.
  return now >= *closing_since_ + config_.timing.close_budget || !deletes_pending();
}

std::string Mapper::why_none() const {
  std::string out;
  for (const auto& w : ways_) {
    // A disabled way is left out, but one switched off for a reason is named, as in "PCP: no
    // nonce; NAT-PMP: no answer".
    if (w.step == Step::off && w.why.empty()) continue;
    if (!out.empty()) out += "; ";
    out += std::string(to_string(w.protocol)) + ": " + (w.why.empty() ? "no answer yet" : w.why);
  }
  return out.empty() ? "not asked" : out;
}

}  // namespace parlox::portmap
