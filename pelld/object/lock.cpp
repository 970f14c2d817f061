#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.hpp"
#include "invariant.hpp"
#include "io.hpp"
#include "metrics.hpp"
#include "misc.hpp"
#include "object.hpp"
#include "owned_fd.hpp"
#include "store_internal.hpp"
#include "syslog.hpp"

namespace {

constexpr int kFirstSleepMs = 50;

// Removes the file of a lock attempt that failed after creating it, so that
// the failure does not leave the object locked.
// Logged as PathLock, the operation that failed.
void abandon_lock_file(const char* path) {
  if (unlink(path) < 0) log_warn_as("PathLock", "unlink(%s): %s", path, strerror(errno));
}

// Writes this process's pid into the lock file just created and syncs it:
// 0, or the lock's failure result. Logged as PathLock.
int write_holder(int fd, const char* path) {
  char holder[16];
  int holder_len = snprintf(holder, sizeof(holder), "%d\n", static_cast<int>(getpid()));
  if (buf_tx(fd, holder, static_cast<size_t>(holder_len), 1) != holder_len) return -3;
  if (fsync(fd) < 0) {
    log_warn_as("PathLock", "fsync(%s): %s", path, strerror(errno));
    return -4;
  }
  return 0;
}

}  // namespace

int PathLock(const char* path, int timeout_ms) {
  if (strnlen(path, kPathSize) >= kPathSize) return -1;
  log_info("Lock %s", path);

  int slept_ms = 0;
  int next_sleep_ms = kFirstSleepMs;
  OwnedFd fd;
  for (;;) {
    fd.reset(open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.valid()) break;
    if (errno == EINTR) continue;
    if (errno != EEXIST) {
      log_error("open(%s): %s", path, strerror(errno));
      return -2;
    }
    // A lock whose holder died is free: try again at once.
    // (A foreign one is counted where it is removed, with the breaker files.)
    if (BrokenLock broken = break_stale_lock(path); broken != BrokenLock::kNone) {
      if (broken == BrokenLock::kStale) count_lock_removed(lock_kind(path), LockRemoval::kStale);
      continue;
    }
    if (timeout_ms <= 0) return -1;
    if (slept_ms >= timeout_ms || next_sleep_ms > timeout_ms) {
      log_notice("Timed out locking %s", path);
      count_lock_timeout(lock_kind(path));
      return -1;
    }
    log_notice("Contention on %s, sleep %dms", path, next_sleep_ms);
    if (slept_ms == 0) count_lock_wait(lock_kind(path));
    msleep(next_sleep_ms);
    slept_ms += next_sleep_ms;
    next_sleep_ms *= 2;
  }

  const int rc = write_holder(fd.get(), path);
  fd.close();
  if (rc < 0) abandon_lock_file(path);
  return rc;
}

void PathUnlock(const char* path) {
  log_info("Unlock %s", path);
  if (unlink(path) < 0) log_warn("unlink(%s): %s", path, strerror(errno));
}

namespace {

// Forms the lock file name of `text`. A text that is not a single safe
// component (logged) or a name that does not fit is refused, so no lock file
// is ever made outside /tmp.
int lock_name(const char* op, PathBuf& name, LockKind kind, const char* text) {
  if (!uuid_usable(op, text)) return -1;
  return lock_file_name(name, sizeof(name), kind, text);
}

int lock_named(const char* op, LockKind kind, const char* text, int timeout_ms) {
  PathBuf name;
  if (lock_name(op, name, kind, text) < 0) return -1;
  return PathLock(name, timeout_ms);
}

void unlock_named(const char* op, LockKind kind, const char* text) {
  PathBuf name;
  if (lock_name(op, name, kind, text) == 0) PathUnlock(name);
}

// A node id and its decimal text name the same lock.
void node_text(uint32_t nodeid, char (&text)[16]) { snprintf(text, sizeof(text), "%u", nodeid); }

}  // namespace

int NodeLock(uint32_t nodeid) {
  char text[16];
  node_text(nodeid, text);
  return lock_named(__func__, LockKind::kNode, text, cfg_node_lock_timeout_ms);
}

void NodeUnlock(uint32_t nodeid) {
  char text[16];
  node_text(nodeid, text);
  unlock_named(__func__, LockKind::kNode, text);
}

int NodeLockStr(const char* nodeuuid) {
  return lock_named(__func__, LockKind::kNode, nodeuuid, cfg_node_lock_timeout_ms);
}

void NodeUnlockStr(const char* nodeuuid) { unlock_named(__func__, LockKind::kNode, nodeuuid); }

// At most the 14 characters of the entry's uuid: the same lock as its text.
int DatastoreLock(const DatastoreEntry* dse) {
  char dsuuid[16];
  dse_uuid_text(dse, dsuuid);
  return lock_named(__func__, LockKind::kDatastore, dsuuid, cfg_datastore_lock_timeout_ms);
}

void DatastoreUnlock(const DatastoreEntry* dse) {
  char dsuuid[16];
  dse_uuid_text(dse, dsuuid);
  unlock_named(__func__, LockKind::kDatastore, dsuuid);
}

int DatastoreLockStr(const char* dsuuid) {
  return lock_named(__func__, LockKind::kDatastore, dsuuid, cfg_datastore_lock_timeout_ms);
}

void DatastoreUnlockStr(const char* dsuuid) {
  unlock_named(__func__, LockKind::kDatastore, dsuuid);
}

int VDiskLock(const VDisk* vdisk) {
  return lock_named(__func__, LockKind::kVDisk, vdisk->vdiskuuid, cfg_vdisk_lock_timeout_ms);
}

void VDiskUnlock(const VDisk* vdisk) { unlock_named(__func__, LockKind::kVDisk, vdisk->vdiskuuid); }

// A snapshot's parent lock is the parent vdisk's own lock.
int ParentLock(const VDisk* vdisk) {
  PELLD_ASSERT(vdisk->vde.snapshot != 0);
  return lock_named(__func__, LockKind::kVDisk, vdisk->parentuuid, cfg_vdisk_lock_timeout_ms);
}

void ParentUnlock(const VDisk* vdisk) {
  PELLD_ASSERT(vdisk->vde.snapshot != 0);
  unlock_named(__func__, LockKind::kVDisk, vdisk->parentuuid);
}
