/*
 * Lets one process claim a pid file through an flock on a file beside it, and lets others ask
 * whether it is claimed. Taking the lock hands its open descriptor to the caller, and the claim
 * lasts as long as that stays open; probing opens the same path, tries a lock and lets go at once.
 */
#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "owned_fd.hpp"

std::string instance_lock_path(const std::string& pid_file) { return pid_file + ".lock"; }

namespace {

int fail(std::string& error, const std::string& what) {
  error = what;
  return -2;
}

}  // namespace

int instance_lock_take(const std::string& pid_file, std::string& error) {
  const std::string path = instance_lock_path(pid_file);
  OwnedFd fd(-1, OwnedFd::Close::kQuiet);
  do {
    // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps the open from
    // hanging on a special file before fstat can reject it.
    fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return fail(error, "open(" + path + "): " + strerror(errno));
  struct stat st;
  if (fstat(fd.get(), &st) < 0) return fail(error, "fstat(" + path + "): " + strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
    return fail(error, path + " is not a regular file of uid " + std::to_string(geteuid()));
  // Only its owner may open it, whatever the umask or an earlier mode was.
  if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) < 0)
    return fail(error, "fchmod(" + path + "): " + strerror(errno));
  // release() keeps the descriptor from being closed on return, which would drop the lock.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd.release();
  if (errno == EWOULDBLOCK) return -1;
  return fail(error, "flock(" + path + "): " + strerror(errno));
}

InstanceLock instance_lock_probe(const std::string& pid_file) {
  const std::string path = instance_lock_path(pid_file);
  OwnedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
             OwnedFd::Close::kQuiet);
  if (!fd.valid()) return errno == ENOENT ? InstanceLock::kFree : InstanceLock::kUnknown;
  struct stat st;
  InstanceLock state = InstanceLock::kUnknown;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A shared lock lets several probes run side by side, yet fails against the exclusive lock a
    // daemon holds.
    if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
      flock(fd.get(), LOCK_UN);
      state = InstanceLock::kFree;
    } else if (errno == EWOULDBLOCK) {
      state = InstanceLock::kHeld;
    }
  }
  return state;
}
