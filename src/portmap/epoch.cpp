/*
 * Judges each epoch against the previous answer alone, since every call replaces the reference,
 * whatever the verdict.
 */
#include "portmap/epoch.hpp"

namespace parlox::portmap {

bool EpochWatch::lost_state(TimePoint now, std::uint32_t server_seconds) {
  const auto previous = last_;
  last_ = Sample{now, server_seconds};
  if (!previous) return false;
  const double client_delta = std::chrono::duration<double>(now - previous->at).count();
  const double server_delta = static_cast<double>(server_seconds) - static_cast<double>(previous->server_seconds);
  // With 80 s passed here, the limit is 70 - 2 = 68: an advance of 67 means loss, 68 does not.
  if (rule_ == Rule::natpmp) return server_delta < client_delta * 7 / 8 - 2;
  if (server_delta < -1) return true;
  return client_delta + 2 < server_delta - server_delta / 16 || server_delta + 2 < client_delta - client_delta / 16;
}

}  // namespace parlox::portmap
