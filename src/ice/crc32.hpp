// CRC-32 as ISO/IEC 13239 and ITU V.42 define it (polynomial 0x04C11DB7, reflected,
// initial and final value 0xFFFFFFFF), the checksum under STUN's FINGERPRINT attribute.
#pragma once

#include <cstdint>
#include <span>

namespace parlox::ice {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace parlox::ice
