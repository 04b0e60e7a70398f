// Hex text to bytes for test vectors written as in the RFCs ("00 01 00 58 ...").
#pragma once

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace parlox::ice::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

}  // namespace parlox::ice::testing
