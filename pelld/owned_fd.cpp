/*
 * Moves, closes and hands over descriptors, with every close going through release().
 */
#include "owned_fd.hpp"

#include <unistd.h>

#include <cerrno>

#include <utility>

#include "io.hpp"

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    // Only after reset(), which must still close the old descriptor in its own way.
    how_ = other.how_;
    fd_ = other.release();
  }
  return *this;
}

void OwnedFd::reset(int fd) {
  (void)close();
  fd_ = fd;
}

int OwnedFd::close() {
  // Emptied before closing, so a failed close is never tried twice.
  int fd = release();
  if (fd < 0) return 0;
  if (how_ == Close::kLogged) return fd_close(fd);
  return ::close(fd);
}

int OwnedFd::release() { return std::exchange(fd_, -1); }

OwnedDir dir_stream(OwnedFd fd) {
  OwnedDir dir(fdopendir(fd.get()));
  if (dir) {
    (void)fd.release();
    return dir;
  }
  const int saved = errno;
  fd.reset();
  errno = saved;
  return dir;
}
