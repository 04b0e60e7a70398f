// Whole-line writes to the standard streams.
//
// Events and log lines come from several tasks (and the standard-input reader's thread);
// each line goes out in one write under one lock, so lines never interleave.
#pragma once

#include <string_view>

namespace parlox::console {

enum class Stream { out = 1, err = 2 };

// Writes `line` as it is (the caller includes the line feed). Failures are ignored: a closed
// pipe must not end the command.
void write(Stream stream, std::string_view line);

}  // namespace parlox::console
