#pragma once

// What the daemon would find wrong only once it runs, checked with the
// settings in force (cfg_*, loaded by the daemon's own configuration code).

#include <string>
#include <vector>

namespace pellctl {

struct Finding {
  bool error;        // else a warning
  std::string text;  // without the "error: " or "warning: " prefix
};

std::vector<Finding> check_configuration();

// 0 without findings, 1 with warnings only, 2 with an error.
int findings_status(const std::vector<Finding>& findings);

}  // namespace pellctl
