#pragma once

// The command line: options, commands and exit statuses.

namespace pellctl {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // check: problems found
constexpr int kExitUsage = 2;   // also a bad configuration; check: store unreadable

int pellctl_main(int argc, char** argv);

}  // namespace pellctl
