// Byte buffers as the protocol code passes them around: views, never owners.
#pragma once

#include <cstdint>
#include <span>

namespace parlox::net {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

}  // namespace parlox::net
