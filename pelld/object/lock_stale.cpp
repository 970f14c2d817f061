// Breaking lock files left behind by processes that died holding them.
//
// A lock file holds its holder's pid ("%d\n"). When that process no longer
// exists the lock is stale, and so is a file still empty long after it was
// created (its creator died before writing its pid). Several processes may
// find the same stale file at once, and a live process may take the lock the
// moment it is gone, so:
//  - breakers are serialised by flock on a breaker file beside the lock;
//  - under that flock the breaker re-opens the lock file and proceeds only if
//    it is still the same file (device and inode; the first descriptor stays
//    open, so the inode cannot be reused meanwhile) with the same dead pid.
// A file is only created by O_EXCL and only removed by its holder or by a
// breaker; no holder of a stale file is alive, and breakers take turns, so
// the file removed is the stale one and never a lock just taken.
//
// /tmp is writable by every user, so anyone can create a file of a lock's
// name. One owned by a uid outside lock_trusted_uids is foreign: honouring it
// would let any user stall the daemon, so it is moved out of the way at once
// by the same steps, whatever it is or holds (lock_aside.cpp). Breaker files
// are created exclusively for the same reason, and a foreign entry at a
// breaker's name is moved aside first.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config.hpp"
#include "metrics.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

// Every descriptor opened here is closed quietly: a failed close of a lock
// entry looked at has nothing to tell.

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The pid a lock file holds in the format PathLock writes: decimal digits
// and one newline, at most 15 characters. 0 for anything else, including a
// file whose holder has created it but not yet written its pid.
pid_t holder_pid(int fd) {
  char text[16];
  ssize_t n = pread(fd, text, sizeof(text), 0);
  if (n < 2 || n > 15 || text[n - 1] != '\n') return 0;
  long pid = 0;
  for (ssize_t i = 0; i < n - 1; i++) {
    if (text[i] < '0' || text[i] > '9') return 0;
    pid = pid * 10 + (text[i] - '0');
    if (pid > INT_MAX) return 0;
  }
  return static_cast<pid_t>(pid);
}

// The entry at a lock's name opened without following a link, with its
// identity and owner: readable when it is a regular file, any other type
// only for its identity. The descriptor keeps the inode from being reused.
OwnedFd open_lock_entry(const char* path, struct stat* st) {
  OwnedFd fd = quiet_fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) fd = quiet_fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() && fstat(fd.get(), st) < 0) fd.close();
  return fd;
}

bool foreign(const struct stat& st) { return !lock_uid_trusted(st.st_uid); }

void removed_foreign(const char* path, const struct stat& st) {
  count_lock_removed(lock_kind(path), LockRemoval::kForeign);
  log_notice_as("PathLock", "Removed foreign lock %s of uid %u", path,
                static_cast<unsigned>(st.st_uid));
}

// Frees the name `path` of the entry `st`: a stale lock file is unlinked, a
// foreign entry of any kind moved aside at once; false when it cannot.
bool remove_entry(const char* path, const struct stat& st) {
  if (foreign(st)) return move_lock_entry_aside(path, st);
  return unlink(path) == 0;
}

// A holder writes its pid right after it created the file. One that is
// still empty this long after was left by a process that died in between,
// and no pid tells who: it is stale by its age.
constexpr time_t kPidWriteGraceS = 10;

// Seconds since an empty lock file was last written; -1 when it holds anything.
long long empty_for_s(int fd, const struct stat& st) {
  char byte;
  if (st.st_size != 0 || pread(fd, &byte, 1, 0) != 0) return -1;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec - st.st_mtim.tv_sec);
}

bool left_without_pid(int fd, const struct stat& st) {
  return empty_for_s(fd, st) >= kPidWriteGraceS;
}

// Only "no such process" is dead; EPERM means a process of another user.
bool process_gone(pid_t pid) { return pid > 0 && kill(pid, 0) < 0 && errno == ESRCH; }

// "<dir>/.<name>.break" for "<dir>/<name>": the leading dot keeps it apart
// from every lock name (they start with NODE-, DS- or VDISK-).
int breaker_name(PathBuf& name, const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return format_fitting(name, sizeof(name), ".%s.break", path);
  int dirlen = static_cast<int>(slash - path);
  return format_fitting(name, sizeof(name), "%.*s/.%s.break", dirlen, path, slash + 1);
}

// Holds the breaker file's flock while it lives. The holder removes the file
// before releasing it; a process that flocked a file no longer at that name
// sees the mismatch and backs off, so nothing is left behind in /tmp.
class BreakerTurn {
 public:
  explicit BreakerTurn(const char* name) : name_(name), fd_(try_take(name)) {}
  ~BreakerTurn() {
    if (fd_.valid()) unlink(name_);
  }
  BreakerTurn(const BreakerTurn&) = delete;
  BreakerTurn& operator=(const BreakerTurn&) = delete;
  bool held() const { return fd_.valid(); }

 private:
  static OwnedFd create(const char* name) {
    return quiet_fd(open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  }

  // A breaker file that is already there: left by a breaker that died (taken
  // over below once its flock is free), held by one at work, or planted by
  // another user (removed, then created afresh).
  static OwnedFd open_existing(const char* name) {
    struct stat st;
    if (lstat(name, &st) < 0) return errno == ENOENT ? create(name) : quiet_fd(-1);
    if (!foreign(st)) return quiet_fd(open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!remove_entry(name, st)) return quiet_fd(-1);
    removed_foreign(name, st);
    return create(name);
  }

  // Never waits: another breaker at work means contention for this round.
  static OwnedFd try_take(const char* name) {
    OwnedFd fd = create(name);
    if (!fd.valid() && errno == EEXIST) fd = open_existing(name);
    if (!fd.valid()) return fd;
    struct stat held, named;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) < 0 || fstat(fd.get(), &held) < 0 ||
        lstat(name, &named) < 0 || !same_file(held, named) || foreign(held))
      fd.close();
    return fd;
  }

  const char* name_;
  OwnedFd fd_;
};

// Takes the breakers' turn for the lock at `path` and, if the entry there
// is still the one first seen as `first` and `still` holds for it, removes it.
template <typename Still>
bool remove_under_turn(const char* path, const struct stat& first, Still still) {
  PathBuf name;
  if (breaker_name(name, path) < 0) return false;
  BreakerTurn turn(name);
  if (!turn.held()) return false;
  struct stat now;
  OwnedFd again = open_lock_entry(path, &now);
  return again.valid() && same_file(first, now) && still(again.get(), now) &&
         remove_entry(path, now);
}

}  // namespace

pid_t lock_file_holder(const char* path) {
  struct stat st;
  OwnedFd fd = open_lock_entry(path, &st);
  return fd.valid() && S_ISREG(st.st_mode) && !foreign(st) ? holder_pid(fd.get()) : 0;
}

BrokenLock break_stale_lock(const char* path) {
  struct stat first;
  OwnedFd seen = open_lock_entry(path, &first);
  if (!seen.valid()) return BrokenLock::kNone;
  if (foreign(first)) {
    // Whatever it holds: still the same entry of the same owner.
    if (!remove_under_turn(path, first, [&](int, const struct stat& now) {
          return now.st_uid == first.st_uid;
        }))
      return BrokenLock::kNone;
    removed_foreign(path, first);
    return BrokenLock::kForeign;
  }
  if (!S_ISREG(first.st_mode)) return BrokenLock::kNone;
  if (long long empty_s = empty_for_s(seen.get(), first); empty_s >= kPidWriteGraceS) {
    if (!remove_under_turn(path, first, left_without_pid)) return BrokenLock::kNone;
    log_notice_as("PathLock", "Removed stale lock %s that held no pid for %lld s", path, empty_s);
    return BrokenLock::kStale;
  }
  pid_t pid = holder_pid(seen.get());
  if (!process_gone(pid)) return BrokenLock::kNone;
  // Still the same file with the same dead holder? Another breaker may have
  // removed it, and a live taker created a new one, since it was read.
  if (!remove_under_turn(path, first, [&](int fd, const struct stat&) {
        return holder_pid(fd) == pid && process_gone(pid);
      }))
    return BrokenLock::kNone;
  log_notice_as("PathLock", "Removed stale lock %s of process %d", path, static_cast<int>(pid));
  return BrokenLock::kStale;
}

uint64_t foreign_locks_removed() {
  uint64_t total = 0;
  for (const auto& by_reason : daemon_counters().locks_removed)
    total += by_reason[static_cast<size_t>(LockRemoval::kForeign)];
  return total;
}
