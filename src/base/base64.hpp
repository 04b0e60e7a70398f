// Base64 as the service and WireGuard write it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlox {

// Standard base64 with "=" padding; line feeds and carriage returns are skipped, any other
// stray character is an error ("illegal base64 data at input byte N").
Result<std::string> decode_base64(std::string_view text);

}  // namespace parlox
