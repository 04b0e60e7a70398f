// The random source of the protocol cores: transaction ids, tie-breakers, credentials.
//
// Production uses the cryptographic generator; simulations inject a seeded one so that
// a run can be replayed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace parlox::ice {

// Fills the span entirely or fails.
using RandomFill = std::function<Result<void>(std::span<std::uint8_t>)>;

Result<void> crypto_random_fill(std::span<std::uint8_t> out);

}  // namespace parlox::ice
