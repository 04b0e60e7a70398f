// Small text helpers shared by the codecs and the front end.
#pragma once

#include <cstddef>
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

std::string to_lower_ascii(std::string_view s);
std::string_view trim_space(std::string_view s);

}  // namespace parlox::text
