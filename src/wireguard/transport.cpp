#include "wireguard/transport.hpp"

#include <algorithm>
#include <cstring>

namespace parlox::wireguard {

std::size_t padded_size(std::size_t payload, std::size_t mtu) {
  const std::size_t rounded = (payload + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  return std::max(payload, std::min(rounded, mtu));
}

Keypair::Keypair(const SessionKeys& keys, TimePoint birth, const TimerSettings& settings)
    : sending_(keys.send.bytes()),
      receiving_(keys.receive.bytes()),
      replay_(settings.reject_after_messages),
      birth_(birth),
      initiator_(keys.initiator),
      local_index_(keys.local_index),
      remote_index_(keys.remote_index),
      settings_(&settings) {}

bool Keypair::can_send(TimePoint now) const {
  return next_send_counter_ < settings_->reject_after_messages && now - birth_ < settings_->reject_after_time;
}

bool Keypair::can_receive(TimePoint now) const { return now - birth_ < settings_->reject_after_time; }

std::optional<std::size_t> Keypair::seal(Bytes payload, std::size_t mtu, TimePoint now, MutableBytes out) {
  if (!can_send(now)) return std::nullopt;
  const std::size_t padded = padded_size(payload.size(), mtu);
  const std::size_t total = kTransportHeaderSize + padded + kAeadTagSize;
  if (out.size() < total) return std::nullopt;
  const std::uint64_t counter = next_send_counter_++;
  TransportHeader{.receiver = remote_index_, .counter = counter}.emit(out.first<kTransportHeaderSize>());
  MutableBytes body = out.subspan(kTransportHeaderSize, padded);
  // memmove: the payload may already sit where the body goes. A keepalive's empty payload
  // may have no storage at all, and a null pointer is undefined even for zero bytes.
  if (!payload.empty()) std::memmove(body.data(), payload.data(), payload.size());
  std::fill(body.begin() + static_cast<std::ptrdiff_t>(payload.size()), body.end(), 0);
  if (!sending_.seal(counter, body, Bytes{}, out.subspan(kTransportHeaderSize))) return std::nullopt;
  return total;
}

std::optional<Bytes> Keypair::open(const TransportView& message, TimePoint now, MutableBytes out) {
  const std::uint64_t counter = message.counter();
  if (!can_receive(now) || !replay_.could_accept(counter)) return std::nullopt;
  const Bytes sealed = message.sealed_payload();
  if (!receiving_.open(counter, sealed, Bytes{}, out)) return std::nullopt;
  // Only an authentic packet moves the window.
  if (!replay_.accept(counter)) return std::nullopt;
  return Bytes(out.data(), sealed.size() - kAeadTagSize);
}

}  // namespace parlox::wireguard
