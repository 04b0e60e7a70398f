/*
 * Decodes base64 in one pass, gathering four characters into a 24-bit group that yields one to
 * three bytes. Error positions count every input byte, skipped line breaks included.
 */
#include "base/base64.hpp"

#include <cstdint>

namespace parlox {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error corrupt_base64(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;     // characters of the current quantum
  int padding = 0;  // "=" seen in the current quantum
  size_t quantum_start = 0;
  bool ended = false;  // a padded quantum closed the data
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return fail_with(corrupt_base64(i));
    if (have == 0) quantum_start = i;
    if (c == '=') {
      // One character carries only 6 bits, less than a byte, so padding cannot start before the
      // third place.
      if (have < 2) return fail_with(corrupt_base64(i));
      ++padding;
      ++have;
    } else {
      const int v = base64_value(c);
      if (v < 0 || padding > 0) return fail_with(corrupt_base64(i));
      quantum = quantum << 6 | static_cast<uint32_t>(v);
      ++have;
    }
    if (have == 4) {
      // Moves the bits to where a full group has them: "TQ==" gives 19 and 16, together 0x4D0,
      // shifted by 12 to 0x4D0000, whose top byte is "M".
      quantum <<= 6 * padding;
      out += static_cast<char>(quantum >> 16 & 0xFF);
      if (padding < 2) out += static_cast<char>(quantum >> 8 & 0xFF);
      if (padding < 1) out += static_cast<char>(quantum & 0xFF);
      ended = padding > 0;
      quantum = 0;
      have = 0;
      padding = 0;
    }
  }
  // An unfinished group is reported at its first character: "TWFuTQ" fails at byte 4.
  if (have != 0) return fail_with(corrupt_base64(quantum_start));
  return out;
}

}  // namespace parlox
