// UTF-8 and the UTF-16 of Windows' wide-character calls. Windows builds only.
#pragma once

#include <string>
#include <string_view>

namespace parlox::text {

// Invalid sequences become U+FFFD, as Windows converts them.
std::string utf8_from_wide(std::wstring_view wide);
std::wstring wide_from_utf8(std::string_view utf8);

}  // namespace parlox::text
