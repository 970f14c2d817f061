#pragma once

// The checks between parsing and opening: the range, the Settings line, the device count and
// the cycle count.

#include <cstdio>
#include <optional>

#include "settings.hpp"

namespace mirrorscan {

// Sets settings.max_block (lowered to whole chunks for the chunk order, with mbrange following),
// prints the Settings line and refuses a range, device count, cycle count, queue depth or rate
// limit we cannot run.
// Returns std::nullopt to go on, or the exit status to stop with.
[[nodiscard]] std::optional<int> check_settings(Settings& settings, std::FILE* out, std::FILE* err);

}  // namespace mirrorscan
