#include "linkless_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One directory below `at` (closed here), never through a link.
int step(int at, const std::string& name) {
  int fd = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  if (at != AT_FDCWD) close(at);
  errno = err;
  return fd;
}

}  // namespace

int open_parent_without_links(const std::string& path, std::string& base) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const size_t slash = path.rfind('/');
  base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return -1;
  }
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  int fd = step(AT_FDCWD, path[0] == '/' ? "/" : ".");
  for (size_t at = 0; fd >= 0 && at < dir.size();) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    const std::string name = dir.substr(at, end - at);
    if (!name.empty() && name != ".") fd = step(fd, name);
    at = end + 1;
  }
  return fd;
}

bool read_file_without_links(const std::string& path, size_t cap, std::string& content,
                             std::string& error) {
  std::string base;
  int dir = open_parent_without_links(path, base);
  int fd = dir < 0 ? -1 : openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  if (dir >= 0) close(dir);
  if (fd < 0) {
    error = "cannot read " + path + ": " + strerror(err);
    return false;
  }
  std::string why;
  struct stat st;
  if (fstat(fd, &st) < 0)
    why = "cannot read " + path + ": " + strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = path + " is not a regular file";
  content.clear();
  char buf[8192];
  while (why.empty()) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0)
      why = "cannot read " + path + ": " + strerror(errno);
    else if (content.size() + static_cast<size_t>(n) > cap)
      why = path + " is larger than " + std::to_string(cap) + " bytes";
    else
      content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (why.empty()) return true;
  error = why;
  return false;
}
