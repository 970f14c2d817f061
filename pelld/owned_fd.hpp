#pragma once

// The one owner of a descriptor in the daemon and in pellctl: whoever opens a
// descriptor holds it here, and this object is its only closer, on every path.
// Movable, so that a function may open a descriptor and hand it on.

#include <dirent.h>

#include <cstdio>
#include <memory>

class OwnedFd {
 public:
  // How the descriptor is closed: through fd_close, whose failure is logged
  // as its own line, or quietly, where a failed close has nothing to tell.
  enum class Close { kLogged, kQuiet };

  OwnedFd() = default;
  explicit OwnedFd(int fd, Close how = Close::kLogged) : fd_(fd), how_(how) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()), how_(other.how_) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and takes `fd` (closed the same way).
  void reset(int fd = -1);
  // Closes the descriptor now: close's result (0, or -1 with errno set), 0
  // when none was held.
  int close();
  // Hands the descriptor to a caller that owns it from now on.
  int release();

 private:
  int fd_ = -1;
  Close how_ = Close::kLogged;
};

// A descriptor held to be closed quietly.
inline OwnedFd quiet_fd(int fd) { return OwnedFd(fd, OwnedFd::Close::kQuiet); }

// Streams and directory streams own their descriptor too: held the same way.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using OwnedDir = std::unique_ptr<DIR, DirCloser>;

// The directory stream over `fd`, which owns the descriptor from then on;
// when fdopendir fails, null with its errno, and `fd`'s owner has closed it.
OwnedDir dir_stream(OwnedFd fd);
