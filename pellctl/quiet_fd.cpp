/*
 * Retries openat while EINTR interrupts it and hands the descriptor or failure to quiet_fd.
 */
#include "quiet_fd.hpp"

#include <fcntl.h>

#include <cerrno>

namespace pellctl {

OwnedFd quiet_openat(int dirfd, const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = openat(dirfd, path, flags, mode);
    if (fd >= 0 || errno != EINTR) return quiet_fd(fd);
  }
}

}  // namespace pellctl
