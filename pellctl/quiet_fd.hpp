#pragma once

// pellctl holds what it opens in the core library's owner and closes it
// quietly: a failed close has nothing to tell an operator, and nothing of
// pellctl's own reaches a log sink it installs.

#include <sys/types.h>

#include "owned_fd.hpp"

namespace pellctl {

// openat(2), again while a signal interrupts it: held, or not valid with
// errno set.
OwnedFd quiet_openat(int dirfd, const char* path, int flags, mode_t mode = 0);

}  // namespace pellctl
