// Atomic replacement of a metrics file, through a directory reached without
// following a link (linkless_path.hpp): the temporary file is created and
// renamed relative to that directory's descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exposition.hpp"
#include "linkless_path.hpp"
#include "misc.hpp"

namespace {

// Every byte, repeating after a signal; false on an error (errno set).
bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Creates a hidden temporary file "." + base + ".<12 hex digits>" in `dir`,
// never through a link and never over an existing entry; its name in `tmp`.
OwnedFd create_temporary(int dir, const std::string& base, std::string& tmp) {
  for (int tries = 0; tries < 16; tries++) {
    char suffix[13];
    unpredictable_suffix(suffix);
    tmp = "." + base + "." + suffix;
    OwnedFd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
               OwnedFd::Close::kQuiet);
    if (fd.valid() || errno != EEXIST) return fd;
  }
  return OwnedFd();
}

}  // namespace

bool write_textfile(const std::string& path, const std::string& text, bool sync,
                    std::string& error) {
  // Hidden and without the collector's suffix while it is being written.
  std::string base, tmp;
  OwnedFd dir = open_parent_without_links(path, base);
  OwnedFd fd = dir.valid() ? create_temporary(dir.get(), base, tmp) : OwnedFd();
  if (!fd.valid()) {
    error = "cannot create a temporary file next to " + path + ": " + strerror(errno);
    return false;
  }
  bool ok =
      fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), text) && (!sync || fsync(fd.get()) == 0);
  int err = errno;
  if (fd.close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && renameat(dir.get(), tmp.c_str(), dir.get(), base.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlinkat(dir.get(), tmp.c_str(), 0);
    error = "cannot write " + path + ": " + strerror(err);
  }
  return ok;
}
