#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string instance_lock_path(const std::string& pid_file) { return pid_file + ".lock"; }

namespace {

int fail(int fd, std::string& error, const std::string& what) {
  if (fd >= 0) close(fd);
  error = what;
  return -2;
}

}  // namespace

int instance_lock_take(const std::string& pid_file, std::string& error) {
  const std::string path = instance_lock_path(pid_file);
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fd, error, "open(" + path + "): " + strerror(errno));
  struct stat st;
  if (fstat(fd, &st) < 0) return fail(fd, error, "fstat(" + path + "): " + strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
    return fail(fd, error,
                path + " is not a regular file of uid " + std::to_string(geteuid()));
  // Only its owner may open it, whatever the umask or an earlier mode was.
  if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) < 0)
    return fail(fd, error, "fchmod(" + path + "): " + strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno == EWOULDBLOCK) {
    close(fd);
    return -1;
  }
  return fail(fd, error, "flock(" + path + "): " + strerror(errno));
}

InstanceLock instance_lock_probe(const std::string& pid_file) {
  const std::string path = instance_lock_path(pid_file);
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? InstanceLock::kFree : InstanceLock::kUnknown;
  struct stat st;
  InstanceLock state = InstanceLock::kUnknown;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      state = InstanceLock::kFree;
    } else if (errno == EWOULDBLOCK) {
      state = InstanceLock::kHeld;
    }
  }
  close(fd);
  return state;
}
