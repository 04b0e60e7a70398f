// Whole-line writes to the standard streams.
//
// Events and log lines come from several tasks (and the standard-input reader's thread);
// each line goes out in one write under one lock, so lines never interleave.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parlox::console {

enum class Stream { out = 1, err = 2 };

// Writes `line` as it is (the caller includes the line feed). Failures are ignored: a closed
// pipe must not end the command.
void write(Stream stream, std::string_view line);

// A status line at the bottom of a terminal on standard output, rewritten in place: a
// carriage return, the text, and "erase to the end of the line", with no line feed. Lines
// written meanwhile (to either stream: both show on the same terminal) go above it: the
// status is erased, the line written, and the status drawn again. Only for a terminal
// that understands the erase sequence; the caller decides that. Each drawing fits the
// terminal's width as it is then, one column short of it: a line that filled it or wrapped
// would leave the cursor on the next line, and the next drawing a copy above it.
void show_status(std::string_view text);
// Erases the status line and forgets it; the next line starts where it was.
void clear_status();

// `text` cut to `columns` characters, its last one "…" when it was cut (one character per
// code point: the status line holds no wide characters).
std::string fit_line(std::string_view text, std::size_t columns);

}  // namespace parlox::console
