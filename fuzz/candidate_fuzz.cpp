// Candidate text: the parser refuses or accepts without crashing, and what it accepts
// survives a round trip through the text form unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ice/candidate.hpp"

using namespace parlox::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto candidate = parse_candidate(text);
  if (!candidate) return 0;
  auto again = parse_candidate(candidate_to_text(*candidate));
  if (!again || !(*again == *candidate)) __builtin_trap();
  return 0;
}
