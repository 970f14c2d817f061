/*
 * Walks a path one directory at a time, each opened relative to the one before with O_NOFOLLOW, so
 * that a link at any step fails the open instead of being followed. The reader then opens the last
 * component below the directory reached and checks the type on the open descriptor, so a later
 * rename cannot change what was checked.
 */
#include "linkless_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The directory `name` below `at`, never through a link.
OwnedFd open_below(int at, const std::string& name) {
  return OwnedFd(openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                 OwnedFd::Close::kQuiet);
}

// Takes `fd` one directory down to `name`, closing the one it held; errno
// keeps the open's.
void step(OwnedFd& fd, const std::string& name) {
  OwnedFd below = open_below(fd.get(), name);
  // The assignment closes the directory held before, which may change errno. A failed open leaves
  // fd empty, which ends the caller's walk.
  const int err = errno;
  fd = std::move(below);
  errno = err;
}

}  // namespace

OwnedFd open_parent_without_links(const std::string& path, std::string& base) {
  if (path.empty()) {
    errno = ENOENT;
    return OwnedFd();
  }
  const size_t slash = path.rfind('/');
  base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return OwnedFd();
  }
  // "/a//b/c" gives base "c" and dir "/a//b", walked as "a", then "b". For "/c" dir is empty, and
  // "/" itself is returned.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  OwnedFd fd = open_below(AT_FDCWD, path[0] == '/' ? "/" : ".");
  for (size_t at = 0; fd.valid() && at < dir.size();) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    const std::string name = dir.substr(at, end - at);
    if (!name.empty() && name != ".") step(fd, name);
    at = end + 1;
  }
  return fd;
}

bool read_file_without_links(const std::string& path, size_t cap, std::string& content,
                             std::string& error) {
  std::string base;
  OwnedFd dir = open_parent_without_links(path, base);
  OwnedFd fd(-1, OwnedFd::Close::kQuiet);
  if (dir.valid())
    fd.reset(openat(dir.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Taken before dir is closed; it holds the failure of the walk or of the open, whichever came.
  int err = errno;
  dir.reset();
  if (!fd.valid()) {
    error = "cannot read " + path + ": " + strerror(err);
    return false;
  }
  std::string why;
  struct stat st;
  if (fstat(fd.get(), &st) < 0)
    why = "cannot read " + path + ": " + strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = path + " is not a regular file";
  // Untouched if the open failed; after a later failure it may hold the part read so far.
  content.clear();
  char buf[8192];
  while (why.empty()) {
    ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    // Counts the bytes really read, so a file that grows meanwhile is still stopped. With a cap of
    // 10000, a first read of 8192 is kept and a next one of 1809 is refused.
    if (n < 0)
      why = "cannot read " + path + ": " + strerror(errno);
    else if (content.size() + static_cast<size_t>(n) > cap)
      why = path + " is larger than " + std::to_string(cap) + " bytes";
    else
      content.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  if (why.empty()) return true;
  error = why;
  return false;
}
