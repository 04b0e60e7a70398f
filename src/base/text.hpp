// Small text helpers shared by the codecs and the front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace parlox::text {

// Length of the valid UTF-8 sequence that starts `s`, or 0 when it does not start with one
// (overlong forms, surrogates and values past U+10FFFF are not valid).
size_t utf8_sequence_length(std::string_view s);

// Number of characters in `s`, counting each invalid byte as one character.
size_t utf8_width(std::string_view s);

// `s` left-aligned in a field of at least `width` characters (never cut).
std::string pad_right(std::string_view s, size_t width);

// ASCII letters only: for protocol words (schemes, header names, methods).
std::string to_lower_ascii(std::string_view s);
// Text for people, UTF-8 in and out: letters of the Latin, Greek, Cyrillic and Armenian
// scripts take their lower-case form (Unicode's simple mapping, a word-final capital sigma
// its final form), the same on every system whatever its locale. Bytes that are not UTF-8
// pass through unchanged.
std::string to_lower(std::string_view s);
std::string_view trim_space(std::string_view s);

// Which line breaks `for_terminal` keeps: none for one field of a line (a host name from the
// network), line feeds for whole lines of our own that may hold such fields.
enum class LineBreaks { replace, keep };

// Text from the network made safe to print on a terminal: every control character (C0, DEL,
// C1, so no escape sequence reaches the terminal) and every byte that is not UTF-8 becomes
// U+FFFD. Tabs and, with `LineBreaks::keep`, line feeds stay.
std::string for_terminal(std::string_view s, LineBreaks breaks = LineBreaks::replace);

// `word` as one word of a command line the user may copy: as it is when it holds only
// letters, digits and "-_.,:/@+%=" ('=' not first); else in single quotes (a quote inside
// as '\'').
std::string shell_word(std::string_view word);

// Each byte as two lower-case hexadecimal digits, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);
// The same digits written to `out`, which holds 2 * bytes.size() characters: for text kept
// out of std::string because it is secret (a private key).
void write_hex(std::span<const std::uint8_t> bytes, char* out);

}  // namespace parlox::text
