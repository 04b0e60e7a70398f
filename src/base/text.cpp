#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace parlox::text {

size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) return 0;
  return len;
}

namespace {

constexpr std::string_view kReplacement = "\uFFFD";

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The code point of the valid sequence of `len` bytes at the start of `s`.
uint32_t decode(std::string_view s, size_t len) {
  if (len == 1) return static_cast<unsigned char>(s[0]);
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<unsigned char>(s[0]) & kLeadMask[len];
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Characters no POSIX shell gives a meaning to inside a word, so that flags, addresses and
// URLs read as typed. '=' only past the first character: zsh expands a word that starts with it.
bool is_plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.,:/@+%=").find(c) != std::string_view::npos;
}

}  // namespace

std::string for_terminal(std::string_view s, LineBreaks breaks) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t len = utf8_sequence_length(s);
    const uint32_t cp = len == 0 ? 0 : decode(s, len);
    const bool kept = cp == '\t' || (cp == '\n' && breaks == LineBreaks::keep);
    if (len == 0 || (is_control(cp) && !kept)) {
      out += kReplacement;
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len == 0 ? 1 : len);
  }
  return out;
}

std::string shell_word(std::string_view word) {
  if (!word.empty() && word[0] != '=' && std::ranges::all_of(word, is_plain_word_char)) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void write_hex(std::span<const std::uint8_t> bytes, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0xF];
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(2 * bytes.size(), '\0');
  write_hex(bytes, out.data());
  return out;
}

size_t utf8_width(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    const size_t len = utf8_sequence_length(s);
    s.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  const size_t have = utf8_width(s);
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Decodes the valid sequence of `len` bytes at the start of `s`.
uint32_t decode_utf8(std::string_view s, size_t len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3Fu);
  return cp;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool in(uint32_t cp, uint32_t first, uint32_t last) { return cp >= first && cp <= last; }

// In blocks where capitals and small letters alternate, the capital is the even (or, with
// `odd_upper`, the odd) code point of each pair.
uint32_t pair_lower(uint32_t cp, bool odd_upper = false) { return (cp % 2 == 1) == odd_upper ? cp + 1 : cp; }

// The simple lower-case mapping of Unicode's character database for the Latin, Greek,
// Cyrillic and Armenian letters that carry case; other code points map to themselves.
uint32_t lower_code_point(uint32_t cp) {
  if (in(cp, 'A', 'Z')) return cp + 0x20;
  if (cp < 0xC0) return cp;
  // Latin-1 Supplement, Latin Extended-A
  if (in(cp, 0xC0, 0xDE) && cp != 0xD7) return cp + 0x20;
  if (cp == 0x130) return 'i';
  if (cp == 0x178) return 0xFF;
  if (in(cp, 0x100, 0x137) || in(cp, 0x14A, 0x177)) return pair_lower(cp);
  if (in(cp, 0x139, 0x148) || in(cp, 0x179, 0x17E)) return pair_lower(cp, true);
  // Greek and Coptic
  if (in(cp, 0x370, 0x373) || cp == 0x376 || in(cp, 0x3D8, 0x3EF)) return pair_lower(cp);
  if (cp == 0x37F) return 0x3F3;
  if (cp == 0x386) return 0x3AC;
  if (in(cp, 0x388, 0x38A)) return cp + 0x25;
  if (cp == 0x38C) return 0x3CC;
  if (in(cp, 0x38E, 0x38F)) return cp + 0x3F;
  if (in(cp, 0x391, 0x3A1) || in(cp, 0x3A3, 0x3AB)) return cp + 0x20;
  if (cp == 0x3CF) return 0x3D7;
  if (cp == 0x3F4) return 0x3B8;
  if (cp == 0x3F7 || cp == 0x3FA) return cp + 1;
  if (cp == 0x3F9) return 0x3F2;
  if (in(cp, 0x3FD, 0x3FF)) return cp - 0x82;
  // Cyrillic, Cyrillic Supplement
  if (in(cp, 0x400, 0x40F)) return cp + 0x50;
  if (in(cp, 0x410, 0x42F)) return cp + 0x20;
  if (in(cp, 0x460, 0x481) || in(cp, 0x48A, 0x4BF) || in(cp, 0x4D0, 0x52F)) return pair_lower(cp);
  if (cp == 0x4C0) return 0x4CF;
  if (in(cp, 0x4C1, 0x4CE)) return pair_lower(cp, true);
  // Armenian
  if (in(cp, 0x531, 0x556)) return cp + 0x30;
  // Latin Extended Additional (Vietnamese among others); capital sharp s
  if (in(cp, 0x1E00, 0x1E95) || in(cp, 0x1EA0, 0x1EFF)) return pair_lower(cp);
  if (cp == 0x1E9E) return 0xDF;
  // Fullwidth Latin
  if (in(cp, 0xFF21, 0xFF3A)) return cp + 0x20;
  return cp;
}

constexpr uint32_t kCapitalSigma = 0x3A3, kSmallSigma = 0x3C3, kFinalSigma = 0x3C2;

// Whether `cp` is a letter with case, as far as the sigma rule needs to know: the capitals
// above and the small letters of the same blocks.
bool has_case(uint32_t cp) {
  if (lower_code_point(cp) != cp) return true;
  return in(cp, 'a', 'z') || (in(cp, 0xDF, 0xFF) && cp != 0xF7) || in(cp, 0x101, 0x17F) || in(cp, 0x3AC, 0x3CE) ||
         in(cp, 0x430, 0x45F) || in(cp, 0x461, 0x52F) || in(cp, 0x561, 0x587) || in(cp, 0x1E01, 0x1EFF);
}

// The code point at the start of `s` (invalid bytes count as one and as no letter).
std::pair<uint32_t, size_t> next_code_point(std::string_view s) {
  const size_t len = text::utf8_sequence_length(s);
  if (len == 0) return {0xFFFD, 1};
  return {decode_utf8(s, len), len};
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool after_letter = false;
  while (!s.empty()) {
    const size_t len = utf8_sequence_length(s);
    if (len == 0) {  // not UTF-8: the byte goes through as it is
      out += s[0];
      s.remove_prefix(1);
      after_letter = false;
      continue;
    }
    const uint32_t cp = decode_utf8(s, len);
    s.remove_prefix(len);
    uint32_t lower = lower_code_point(cp);
    // A capital sigma that ends a word becomes the final form.
    if (cp == kCapitalSigma && after_letter && (s.empty() || !has_case(next_code_point(s).first))) lower = kFinalSigma;
    else if (cp == kCapitalSigma) lower = kSmallSigma;
    append_utf8(out, lower);
    after_letter = has_case(cp);
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

}  // namespace parlox::text
