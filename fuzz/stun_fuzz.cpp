// STUN and ChannelData parsing: whatever the bytes, the checked views refuse or accept
// without reading out of bounds, and an accepted message decodes and encodes again.
#include <cstddef>
#include <cstdint>

#include "ice/channel_data.hpp"
#include "ice/stun.hpp"

using namespace parlox::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wire::Bytes bytes(data, size);
  static const auto key = IntegrityKey::short_term("VOkJxbRl1RmTxUk/WvJxBt");
  if (auto view = stun::MessageView::check(bytes)) {
    std::size_t total = 0;
    view->for_each_attribute([&](const stun::RawAttribute& a) { total += a.value.size(); });
    (void)view->verify_integrity(key);
    if (auto message = stun::Message::decode(*view)) (void)stun::emit(*message, {.integrity = &key, .fingerprint = true});
  }
  if (auto channel = ChannelDataView::check(bytes)) (void)channel->payload();
  return 0;
}
