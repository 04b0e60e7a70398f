// "--help" (or -h) of the lab's programs: the program's usage on standard output.
#pragma once

#include <cstdio>
#include <string_view>

namespace parlox::lab {

// True, with `usage` written to standard output, when a word of the command line asks for
// help: the program then exits 0.
inline bool help_asked(int argc, char** argv, std::string_view usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "-h" || word == "-help" || word == "--help") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return true;
    }
  }
  return false;
}

}  // namespace parlox::lab
