#pragma once

// One whole run of the tool, from the command line to the exit status.

#include <cstdio>

#include "scan.hpp"

namespace mirrorscan {

// Parses argv, checks the settings, opens the devices and runs the cycles, writing progress and
// the result line to out and diagnostics to err. Returns the exit status. argv is permuted.
[[nodiscard]] int run_mirrorscan(int argc, char* argv[], const Pause& pause, std::FILE* out,
                                 std::FILE* err);

}  // namespace mirrorscan
