#pragma once

// The command line: usage text, option parsing and the collection of device paths.

#include <cstdio>
#include <optional>

#include "settings.hpp"

namespace mirrorscan {

void usage(std::FILE* out, const char* prog);

// "sequential access", "reverse sequential" or "random chunks".
const char* read_order_name(int order);

// Fills settings from argv (options and paths may be mixed). Returns std::nullopt to go on, or
// the exit status to stop with after the failure has been reported. getopt itself reports an
// unknown option or a missing value on the process's standard error. argv is permuted.
[[nodiscard]] std::optional<int> parse_command_line(int argc, char* argv[], Settings& settings,
                                                    std::FILE* out, std::FILE* err);

}  // namespace mirrorscan
