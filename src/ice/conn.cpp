#include "ice/conn.hpp"

namespace parlox::ice {

const Error ErrConnClosed("ice: connection closed");
const Error ErrReadTimeout("ice: read deadline exceeded");

}  // namespace parlox::ice
