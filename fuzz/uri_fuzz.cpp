// STUN and TURN server URIs: any text is refused or accepted without crashing, and an
// accepted URI written out again reads back as the same server.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ice/uri.hpp"

using namespace parlox::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = parse_server_uri(text);
  if (!uri) return 0;
  const auto written = uri->text();
  auto again = parse_server_uri(written);
  if (!again || again->scheme != uri->scheme || again->host != uri->host || again->port != uri->port ||
      again->transport != uri->transport) {
    std::fprintf(stderr, "accepted URI does not read back: %s\n", written.c_str());
    std::abort();
  }
  return 0;
}
