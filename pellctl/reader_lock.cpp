#include "reader_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config.hpp"
#include "object.hpp"
#include "quiet_fd.hpp"

namespace pellctl {

namespace {

constexpr int kFirstSleepMs = 5;

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep leaves the remaining time in `ts`, so an interrupted sleep goes on instead of
  // starting over.
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

// Creates the file exclusively with our pid: 1 held, 0 busy, -1 failed.
int try_create(const std::string& path) {
  OwnedFd fd =
      quiet_openat(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
  if (!fd.valid()) return errno == EEXIST ? 0 : -1;
  char holder[16];
  int len = snprintf(holder, sizeof(holder), "%d\n", static_cast<int>(getpid()));
  ssize_t n;
  do {
    n = write(fd.get(), holder, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  (void)fd.close();
  if (n != len) {
    // A lock file without its holder must not stay behind.
    unlink(path.c_str());
    return -1;
  }
  return 1;
}

}  // namespace

std::optional<std::string> lock_path(LockKind kind, const std::string& name) {
  char path[kLockNameSize];
  if (lock_file_name(path, sizeof(path), kind, name.c_str()) < 0) return std::nullopt;
  return path;
}

ReaderLock::ReaderLock(LockKind kind, const std::string& name, int timeout_ms) {
  std::optional<std::string> path = lock_path(kind, name);
  if (!path) return;
  // The writers would take our file for a foreign one and remove it at
  // once: a uid they do not trust reads without a lock, as it can.
  if (!lock_uid_trusted(geteuid())) {
    held_ = true;
    return;
  }
  path_ = *path;
  int slept = 0;
  for (int next = kFirstSleepMs;; next *= 2) {
    int rc = try_create(path_);
    if (rc != 0) {
      held_ = created_ = rc > 0;
      return;
    }
    // Another user's file, FIFO or directory there holds nothing: read as if
    // the lock were free, without a file of our own.
    if (foreign_lock_entry(path_)) {
      held_ = true;
      return;
    }
    if (slept >= timeout_ms) return;
    int nap = next < timeout_ms - slept ? next : timeout_ms - slept;
    sleep_ms(nap);
    slept += nap;
  }
}

ReaderLock::~ReaderLock() {
  if (created_) unlink(path_.c_str());
}

std::optional<pid_t> lock_holder(const std::string& path) {
  OwnedFd fd = quiet_openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd.valid()) return std::nullopt;
  char buf[17];
  ssize_t n;
  do {
    n = read(fd.get(), buf, sizeof(buf) - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 2 || buf[n - 1] != '\n') return std::nullopt;
  buf[n - 1] = '\0';
  char* end = nullptr;
  errno = 0;
  long pid = strtol(buf, &end, 10);
  if (errno != 0 || *end != '\0' || end == buf || pid <= 0 || pid > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool foreign_lock_entry(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && !lock_uid_trusted(st.st_uid);
}

// Signal 0 only checks. An error other than ESRCH, such as EPERM for another user's process, means
// that the pid exists.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace pellctl
